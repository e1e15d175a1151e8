#include "core/src/download.h"

#include <future>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/src/crypto.h"
#include "core/src/transfer_urls.h"
#include "platform/file_stream.h"

namespace sarvo::core {
namespace {

namespace fs = std::filesystem;

SessionError shape_error(std::string text) {
  return SessionError::from_api(ApiError::bad_shape(std::move(text)));
}

bool cancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_acquire);
}

// Checks that need no request: the additional data holds the index and the
// count in 32 bits, a chunk is held whole in memory, and the metadata's size
// must fit in the chunks the node has.
std::expected<void, SessionError> check_node(const Node& node, std::optional<std::uint64_t> plain_size) {
  if (node.chunk_count > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(shape_error(fmt::format(
        "the file has {} chunks, more than {}", node.chunk_count,
        std::numeric_limits<std::uint32_t>::max())));
  if (node.chunk_count > 0 && node.chunk_size > kMaxChunkSize)
    return std::unexpected(shape_error(
        fmt::format("the file's chunk size {} is above {}", node.chunk_size, kMaxChunkSize)));
  if (plain_size && *plain_size > 0) {
    // Both factors are bounded above, so the product cannot overflow.
    const std::uint64_t room = node.chunk_count * node.chunk_size;
    if (*plain_size > room)
      return std::unexpected(shape_error(fmt::format(
          "the file's metadata says {} bytes but its {} chunks hold at most {}", *plain_size,
          node.chunk_count, room)));
  }
  return {};
}

// One sealed chunk: from its cached address, or the single-chunk request.
RetryResult<std::string> fetch_chunk(const UserSession& session, TransferUrlCache& cache,
                                     const Node& node, std::uint64_t index,
                                     const std::atomic<bool>* cancel) {
  const std::uint64_t max_bytes = node.chunk_size + kSealOverhead;
  return retry_transfer<std::string>(
      [&]() -> std::expected<std::string, ApiError> {
        auto cached = transfer_urls(cache, index);
        if (!cached) return std::unexpected(std::move(cached.error()));
        if (!*cached) return fetch_blob(session.client, node.id, std::to_string(index), max_bytes, cancel);
        const UploadTarget& target = **cached;
        auto body = get_blob(session.client, target.url, target.auth, max_bytes, cancel);
        if (!body) return std::unexpected(forget_transfer_url(cache, index, target.auth, body.error()));
        return body;
      },
      cancel, true);
}

std::expected<void, SessionError> write_part(const UserSession& session, const Node& node,
                                             const fs::path& part_path,
                                             std::optional<std::uint64_t> plain_size,
                                             const std::atomic<bool>* cancel, bool& created) {
  auto key = file_key(session, node);
  if (!key) return std::unexpected(std::move(key.error()));
  TransferUrlCache cache = new_transfer_url_cache(session.client, node.id, false, node.chunk_count);

  auto part = platform::OutputFile::create(part_path);
  if (!part)
    return std::unexpected(SessionError::io(
        fmt::format("creating {}: {}", part_path.string(), part.error().message())));
  created = true;

  const std::uint64_t total = plain_size.value_or(node.size);
  const bool checked = plain_size && *plain_size > 0;
  const auto count = static_cast<std::uint32_t>(node.chunk_count);
  // Opens chunk i and appends it to the part file. It runs on a helper thread
  // while the next chunk is being fetched, one call at a time.
  const auto store = [&](std::uint32_t i, std::string sealed) -> std::expected<std::size_t, SessionError> {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size());
    auto plain = open(*key, bytes, chunk_aad(i, count));
    if (!plain) return std::unexpected(SessionError::from_crypto(std::move(plain.error())));
    if (auto put = part->write_all(*plain); !put)
      return std::unexpected(SessionError::io(
          fmt::format("writing {}: {}", part_path.string(), put.error().message())));
    return plain->size();
  };
  std::uint64_t written = 0;
  // Declared after everything `store` uses, so that leaving early waits for it.
  std::future<std::expected<std::size_t, SessionError>> storing;
  // The outcome of the chunk stored last; its bytes are reported from this
  // thread, whose transfer they belong to.
  const auto collect = [&]() -> std::expected<void, SessionError> {
    if (!storing.valid()) return {};
    auto stored = storing.get();
    if (!stored) return std::unexpected(std::move(stored.error()));
    written += *stored;
    if (checked && written > *plain_size)
      return std::unexpected(shape_error(
          fmt::format("the server sent more than the file's {} bytes", *plain_size)));
    report_transfer_bytes(session, written, total);
    return {};
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    if (cancelled(cancel)) {
      if (auto before = collect(); !before) return before;
      return std::unexpected(SessionError::cancelled());
    }
    auto sealed = fetch_chunk(session, cache, node, i, cancel);
    if (auto before = collect(); !before) return before;
    if (!sealed) {
      if (std::holds_alternative<RetryCancelled>(sealed.error()))
        return std::unexpected(SessionError::cancelled());
      return std::unexpected(SessionError::from_api(std::move(std::get<ApiError>(sealed.error()))));
    }
    storing = std::async(std::launch::async, store, i, std::move(*sealed));
  }
  if (auto last = collect(); !last) return last;
  if (auto closed = part->close(); !closed)
    return std::unexpected(SessionError::io(
        fmt::format("writing {}: {}", part_path.string(), closed.error().message())));
  if (checked && written != *plain_size)
    return std::unexpected(shape_error(
        fmt::format("the server sent {} bytes of the file's {}", written, *plain_size)));
  return {};
}

}  // namespace

fs::path part_file_path(const fs::path& target) {
  return target.parent_path() / (target.filename().string() + std::string(kPartSuffix));
}

std::expected<void, SessionError> download_content(const UserSession& session, const Node& node,
                                                   const fs::path& part_path,
                                                   const std::atomic<bool>* cancel) {
  // Metadata that does not open leaves the size unknown: the stored size is
  // then only the progress total.
  std::optional<std::uint64_t> plain_size;
  if (auto meta = node_metadata(session, node.meta)) plain_size = meta->size;
  if (auto ok = check_node(node, plain_size); !ok) return ok;

  bool created = false;
  auto result = write_part(session, node, part_path, plain_size, cancel, created);
  if (!result && created) {
    std::error_code ignored;
    fs::remove(part_path, ignored);
  }
  return result;
}

std::expected<fs::path, SessionError> fetch_file_content(const UserSession& session, const Node& node,
                                                         const fs::path& destination,
                                                         const std::atomic<bool>* cancel) {
  fs::path part = part_file_path(destination);
  if (auto done = download_content(session, node, part, cancel); !done)
    return std::unexpected(std::move(done.error()));
  return part;
}

}  // namespace sarvo::core
