/*
 * Hands out the address a chunk is sent to or fetched from, keeping batches of them in a
 * per-transfer cache. A lookup is answered from the cache while the entry is young enough;
 * otherwise one POST asks for a run of chunks, and the parsed answer refills the map and resets
 * the shared lifetime. An empty optional is no error: put_chunk then requests that chunk's address
 * alone. After a failed transfer the caller reports back through forget_transfer_url, so that its
 * next attempt doesn't reuse the same entry.
 */
#include "core/src/transfer_urls.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace sarvo::core {
namespace {

constexpr std::uint64_t kLifetimeMargin = 120;
constexpr std::uint64_t kMinLifetime = 30;

struct BatchAnswer {
  std::map<std::uint64_t, UploadTarget> targets;
  std::uint64_t expires_in = 0;
};

std::expected<BatchAnswer, ApiError> read_batch(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::unexpected(ApiError::bad_shape("missing urls"));
  const auto urls = answer.find("urls");
  if (urls == answer.end() || !urls->is_array())
    return std::unexpected(ApiError::bad_shape("missing urls"));
  BatchAnswer out;
  for (const auto& entry : *urls) {
    // A non-object entry gets its own end() here, and the object test below runs before index is
    // compared or dereferenced. A negative or fractional index is rejected along with the whole
    // answer.
    const auto index = entry.is_object() ? entry.find("index") : entry.end();
    if (!entry.is_object() || index == entry.end() || !index->is_number_unsigned())
      return std::unexpected(ApiError::bad_shape("missing index"));
    auto target = read_upload_target(entry);
    if (!target) return std::unexpected(std::move(target.error()));
    // If an index occurs twice, the later entry wins.
    out.targets.insert_or_assign(index->get<std::uint64_t>(), std::move(*target));
  }
  if (const auto expires = answer.find("expires_in");
      expires != answer.end() && expires->is_number_unsigned())
    out.expires_in = expires->get<std::uint64_t>();
  return out;
}

}  // namespace

TransferUrlCache new_transfer_url_cache(const ApiClient& client, std::string node_id, bool upload,
                                        std::uint64_t chunk_count) {
  TransferUrlCache cache;
  cache.node_id = std::move(node_id);
  cache.client = client;
  cache.chunk_count = chunk_count;
  cache.upload = upload;
  return cache;
}

std::chrono::seconds address_lifetime(std::chrono::seconds current, std::uint64_t expires_in) {
  if (expires_in == 0) return current;
  // The comparison keeps the unsigned subtraction from wrapping: 100 gives 0 and is raised to 30,
  // 200 gives 80, and 3600 gives 3480, cut to 300.
  const std::uint64_t usable = expires_in > kLifetimeMargin ? expires_in - kLifetimeMargin : 0;
  const auto max = static_cast<std::uint64_t>(kMaxAddressLifetime.count());
  return std::chrono::seconds(std::min(std::max(usable, kMinLifetime), max));
}

std::expected<std::optional<UploadTarget>, ApiError> transfer_urls(TransferUrlCache& cache,
                                                                   std::uint64_t index) {
  const auto now = std::chrono::steady_clock::now();
  if (const auto it = cache.addresses.find(index);
      it != cache.addresses.end() && now - it->second.fetched_at < cache.lifetime)
    return UploadTarget{it->second.url, it->second.auth};
  if (cache.batch_unsupported || cache.chunk_count == 0) return std::optional<UploadTarget>{};

  // Both ends are chunk indexes the file has; an index past the end asks for itself alone.
  const std::uint64_t last = cache.chunk_count - 1;
  // With 100 chunks, index 0 asks for 0 to 31 and index 90 for 90 to 99.
  const std::uint64_t to = index >= last ? index : std::min(index + (kTransferBatch - 1), last);
  nlohmann::json body = nlohmann::json::object();
  body["from"] = index;
  body["to"] = to;
  auto answer = post_json(
      cache.client,
      fmt::format("/api/v1/nodes/{}/{}", cache.node_id, cache.upload ? "upload-url" : "download-urls"),
      body);
  if (!answer) {
    const ApiError::Server* e = answer.error().reply();
    // These replies switch batches off for the rest of this cache. A not_pending reply concerns
    // the node, so it goes to the caller as an error, as do other failures, and batches stay
    // enabled.
    if (e != nullptr && (e->status == 400 || e->status == 404 || e->status == 405) && e->code != "not_pending") {
      cache.batch_unsupported = true;
      return std::optional<UploadTarget>{};
    }
    return std::unexpected(std::move(answer.error()));
  }
  auto batch = read_batch(*answer);
  if (!batch) return std::unexpected(std::move(batch.error()));
  // The lifetime belongs to the cache, so it also governs entries kept from earlier batches.
  cache.lifetime = address_lifetime(cache.lifetime, batch->expires_in);
  const auto fetched_at = std::chrono::steady_clock::now();
  for (auto& [i, target] : batch->targets)
    cache.addresses.insert_or_assign(i, CachedAddress{std::move(target.url), target.auth, fetched_at});
  if (const auto it = cache.addresses.find(index); it != cache.addresses.end())
    return UploadTarget{it->second.url, it->second.auth};
  return std::optional<UploadTarget>{};
}

ApiError forget_transfer_url(TransferUrlCache& cache, std::uint64_t index, bool auth,
                             ApiError error) {
  // Erasing comes first, whatever the error, so a retry can't pick up the failed address again. An
  // index that was never cached is simply ignored.
  cache.addresses.erase(index);
  if (error.reply() != nullptr && error.reply()->status == 403 && !auth)
    return ApiError::transport("the transfer address expired");
  return error;
}

}  // namespace sarvo::core
