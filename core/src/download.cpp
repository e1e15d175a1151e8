#include "core/src/download.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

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

// One sealed chunk into `into`: from its cached address, or the single-chunk request.
RetryResult<void> fetch_chunk(const UserSession& session, TransferUrlCache& cache, const Node& node,
                              std::uint64_t index, std::string& into, const std::atomic<bool>* cancel) {
  const std::uint64_t max_bytes = node.chunk_size + kSealOverhead;
  return retry_transfer<void>(
      [&]() -> std::expected<void, ApiError> {
        auto cached = transfer_urls(cache, index);
        if (!cached) return std::unexpected(std::move(cached.error()));
        if (!*cached)
          return fetch_blob_into(session.client, node.id, std::to_string(index), max_bytes, into, cancel);
        const UploadTarget& target = **cached;
        auto body = get_blob_into(session.client, target.url, target.auth, max_bytes, into, cancel);
        if (!body) return std::unexpected(forget_transfer_url(cache, index, target.auth, body.error()));
        return {};
      },
      cancel, true);
}

// How many chunks are opened and written on helper threads while the next one
// is fetched; with the one being fetched, that many + 1 buffers.
constexpr std::uint32_t kOpenBehind = 3;

// Lets the helpers append to the part file one chunk at a time, in order;
// stop() releases every helper still waiting for its turn.
class WriteTurn {
 public:
  // False when writing has stopped before chunk i's turn came.
  bool wait_for(std::uint32_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return next_ == i || stopped_; });
    return !stopped_;
  }
  // Chunk i is done with its turn; a failed chunk stops the ones after it.
  void pass(std::uint32_t i, bool ok) {
    {
      std::lock_guard lock(mu_);
      next_ = i + 1;
      if (!ok) stopped_ = true;
    }
    cv_.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint32_t next_ = 0;  // guarded by mu_
  bool stopped_ = false;    // guarded by mu_
};

struct StopOnExit {
  WriteTurn& turn;
  ~StopOnExit() { turn.stop(); }
};

std::expected<void, SessionError> write_part(const UserSession& session, const Node& node,
                                             const fs::path& part_path,
                                             std::optional<std::uint64_t> plain_size,
                                             const std::atomic<bool>* cancel, bool& created) {
  auto key = file_key(session, node);
  if (!key) return std::unexpected(std::move(key.error()));
  TransferUrlCache cache = new_transfer_url_cache(session.client, node.id, false, node.chunk_count);

  auto part = platform::OutputFile::create(part_path);
  if (!part)
    return std::unexpected(SessionError::io(part.error(), "creating " + part_path.string()));
  created = true;

  const std::uint64_t total = plain_size.value_or(node.size);
  const bool checked = plain_size && *plain_size > 0;
  const auto count = static_cast<std::uint32_t>(node.chunk_count);
  // Chunks are fetched one at a time and in order into a ring of buffers, whose
  // room is kept from chunk to chunk. Each is opened where it lies on a helper
  // thread of its own, several at once, and the helpers append them to the part
  // file in order.
  const std::uint32_t slots = std::min(kOpenBehind + 1, std::max<std::uint32_t>(count, 1));
  std::vector<std::string> ring(slots);
  WriteTurn turn;
  const auto store = [&](std::uint32_t i) -> std::expected<std::size_t, SessionError> {
    std::string& sealed = ring[i % slots];
    auto plain = open_in_place(
        *key, std::span(reinterpret_cast<std::uint8_t*>(sealed.data()), sealed.size()), chunk_aad(i, count));
    if (!turn.wait_for(i)) return std::unexpected(SessionError::cancelled());  // never looked at
    if (!plain) {
      turn.pass(i, false);
      return std::unexpected(SessionError::from_crypto(std::move(plain.error())));
    }
    auto put = part->write_all(*plain);
    turn.pass(i, put.has_value());
    if (!put)
      return std::unexpected(SessionError::io(put.error(), "writing " + part_path.string()));
    return plain->size();
  };
  std::uint64_t written = 0;
  // Declared after everything `store` uses, so that leaving early waits for it.
  std::deque<std::future<std::expected<std::size_t, SessionError>>> storing;  // chunks in order
  const StopOnExit stop_on_exit{turn};  // an early return never leaves a helper waiting for its turn
  // The outcome of the oldest chunk still being stored; its bytes are reported
  // from this thread, whose transfer they belong to.
  const auto collect = [&]() -> std::expected<void, SessionError> {
    auto stored = storing.front().get();
    storing.pop_front();
    if (!stored) return std::unexpected(std::move(stored.error()));
    written += *stored;
    if (checked && written > *plain_size)
      return std::unexpected(shape_error(
          fmt::format("the server sent more than the file's {} bytes", *plain_size)));
    report_transfer_bytes(session, written, total);
    return {};
  };
  // Every chunk still being stored, in order: the first failure among them, if any.
  const auto collect_all = [&]() -> std::expected<void, SessionError> {
    while (!storing.empty())
      if (auto done = collect(); !done) return done;
    return {};
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    if (cancelled(cancel)) {
      if (auto before = collect_all(); !before) return before;
      return std::unexpected(SessionError::cancelled());
    }
    // Chunk i's buffer is free once chunk i - slots is written; chunks already
    // stored are reported on the way.
    while (!storing.empty() &&
           (storing.size() >= slots || storing.front().wait_for(std::chrono::seconds(0)) ==
                                           std::future_status::ready))
      if (auto before = collect(); !before) return before;
    auto fetched = fetch_chunk(session, cache, node, i, ring[i % slots], cancel);
    if (!fetched) {
      if (auto before = collect_all(); !before) return before;
      if (std::holds_alternative<RetryCancelled>(fetched.error()))
        return std::unexpected(SessionError::cancelled());
      return std::unexpected(SessionError::from_api(std::move(std::get<ApiError>(fetched.error()))));
    }
    storing.push_back(std::async(std::launch::async, store, i));
  }
  if (auto last = collect_all(); !last) return last;
  if (auto closed = part->close(); !closed)
    return std::unexpected(SessionError::io(closed.error(), "writing " + part_path.string()));
  if (checked && written != *plain_size)
    return std::unexpected(shape_error(
        fmt::format("the server sent {} bytes of the file's {}", written, *plain_size)));
  return {};
}

}  // namespace

std::string part_file_name(std::string_view name) {
  if (name.size() + kPartSuffix.size() <= kMaxNameBytes) return std::string(name) + std::string(kPartSuffix);
  constexpr std::size_t kMarkBytes = 1 + 16;  // "~" and 8 bytes in hex
  std::size_t cut = kMaxNameBytes - kPartSuffix.size() - kMarkBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;  // not inside a character
  const auto digest = sha256(name);
  return fmt::format("{}~{}{}", name.substr(0, cut), to_hex(std::span<const std::uint8_t>(digest.data(), 8)),
                     kPartSuffix);
}

fs::path part_file_path(const fs::path& target) {
  return target.parent_path() / part_file_name(target.filename().string());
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

std::expected<std::string, SessionError> fetch_plain_chunk(const UserSession& session, const Node& node,
                                                          std::uint64_t index, const std::atomic<bool>* cancel) {
  std::optional<std::uint64_t> plain_size;
  if (auto meta = node_metadata(session, node.meta)) plain_size = meta->size;
  if (auto ok = check_node(node, plain_size); !ok) return std::unexpected(std::move(ok.error()));
  if (index >= node.chunk_count)
    return std::unexpected(shape_error(fmt::format("the file has no chunk {}", index)));
  auto key = file_key(session, node);
  if (!key) return std::unexpected(std::move(key.error()));
  TransferUrlCache cache = new_transfer_url_cache(session.client, node.id, false, node.chunk_count);
  std::string chunk;
  if (auto fetched = fetch_chunk(session, cache, node, index, chunk, cancel); !fetched) {
    if (std::holds_alternative<RetryCancelled>(fetched.error())) return std::unexpected(SessionError::cancelled());
    return std::unexpected(SessionError::from_api(std::move(std::get<ApiError>(fetched.error()))));
  }
  auto plain = open_in_place(*key, std::span(reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size()),
                             chunk_aad(static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(node.chunk_count)));
  if (!plain) return std::unexpected(SessionError::from_crypto(std::move(plain.error())));
  const std::size_t length = plain->size();
  report_transfer_bytes(session, length, plain_size.value_or(node.size));
  chunk.resize(kNonceSize + length);
  chunk.erase(0, kNonceSize);
  return chunk;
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
