// The chunk transfer addresses of one file transfer, fetched from the server 32
// at a time and trusted for a limited time. The upload pipeline and the download
// core each make one cache per file; it belongs to that transfer's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "core/src/api.h"

namespace sarvo::core {

inline constexpr std::uint64_t kTransferBatch = 32;
inline constexpr std::chrono::seconds kMaxAddressLifetime{300};

struct CachedAddress {
  std::string url;
  bool auth = false;  // send the bearer token to this address
  std::chrono::steady_clock::time_point fetched_at;
};

struct TransferUrlCache {
  std::string node_id;
  std::chrono::seconds lifetime = kMaxAddressLifetime;
  ApiClient client;
  std::map<std::uint64_t, CachedAddress> addresses;
  std::uint64_t chunk_count = 0;
  bool upload = false;
  bool batch_unsupported = false;
};

[[nodiscard]] TransferUrlCache new_transfer_url_cache(const ApiClient& client, std::string node_id,
                                                      bool upload, std::uint64_t chunk_count);

// The address of chunk `index`: from the cache while it is younger than the
// lifetime, else from a batch request for up to 32 chunks from `index`. None
// means "ask for this chunk alone": batches are refused by the server (asked
// once per cache), the file has no chunks, or the batch left the index out.
[[nodiscard]] std::expected<std::optional<UploadTarget>, ApiError> transfer_urls(
    TransferUrlCache& cache, std::uint64_t index);

// A transfer to or from chunk `index`'s cached address failed with `error`: the
// entry is dropped, and a 403 from an address used without the bearer token
// becomes the retryable Transport error "the transfer address expired".
[[nodiscard]] ApiError forget_transfer_url(TransferUrlCache& cache, std::uint64_t index, bool auth,
                                           ApiError error);

// How long addresses of a batch answer are trusted, given its "expires_in" (0
// or absent keeps `current`): expires_in − 120 s, within 30 s and 300 s.
[[nodiscard]] std::chrono::seconds address_lifetime(std::chrono::seconds current,
                                                    std::uint64_t expires_in);

}  // namespace sarvo::core
