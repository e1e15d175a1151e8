#include "core/src/download.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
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

// Opens fetched chunks and appends them to the part file in order: each on a
// helper thread of its own, several at once, while the caller fetches the next
// one into a ring of buffers whose room is kept from chunk to chunk. Each
// chunk's plain size goes to `stored`, in order, on the caller's thread.
class ChunkWriter {
 public:
  using Stored = std::function<std::expected<void, SessionError>(std::size_t plain_bytes)>;

  ChunkWriter(const SecretKey& key, std::uint32_t count, platform::OutputFile& part,
              const fs::path& part_path, Stored stored)
      : key_(key),
        count_(count),
        part_(part),
        part_path_(part_path),
        stored_(std::move(stored)),
        ring_(std::min(kOpenBehind + 1, std::max<std::uint32_t>(count, 1))) {}
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  // A helper still waiting for its turn gives up; storing_ then waits for every helper.
  ~ChunkWriter() { turn_.stop(); }

  // The buffer chunk i is to be fetched into, free once the chunk that used it
  // last is written; chunks stored meanwhile go to `stored` on the way.
  [[nodiscard]] std::expected<std::string*, SessionError> buffer_for(std::uint32_t i) {
    while (!storing_.empty() && (storing_.size() >= ring_.size() ||
                                 storing_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready))
      if (auto before = collect(); !before) return std::unexpected(std::move(before.error()));
    return &ring_[i % ring_.size()];
  }
  // Opens and writes chunk i, fetched into buffer_for(i), on a helper thread.
  void store(std::uint32_t i) {
    storing_.push_back(std::async(std::launch::async, [this, i] { return open_and_write(i); }));
  }
  // Every chunk still being stored, in order: the first failure among them, if any.
  [[nodiscard]] std::expected<void, SessionError> finish() {
    while (!storing_.empty())
      if (auto done = collect(); !done) return done;
    return {};
  }

 private:
  // On a helper thread: gives the chunk's plain size.
  std::expected<std::size_t, SessionError> open_and_write(std::uint32_t i) {
    std::string& sealed = ring_[i % ring_.size()];
    auto plain = open_in_place(
        key_, std::span(reinterpret_cast<std::uint8_t*>(sealed.data()), sealed.size()), chunk_aad(i, count_));
    if (!turn_.wait_for(i)) return std::unexpected(SessionError::cancelled());  // never looked at
    if (!plain) {
      turn_.pass(i, false);
      return std::unexpected(SessionError::from_crypto(std::move(plain.error())));
    }
    auto put = part_.write_all(*plain);
    turn_.pass(i, put.has_value());
    if (!put) return std::unexpected(SessionError::io(put.error(), "writing " + part_path_.string()));
    return plain->size();
  }
  // The outcome of the oldest chunk still being stored.
  std::expected<void, SessionError> collect() {
    auto stored = storing_.front().get();
    storing_.pop_front();
    if (!stored) return std::unexpected(std::move(stored.error()));
    return stored_(*stored);
  }

  // The helpers use every member above storing_, which is declared last so
  // that it goes first: its futures wait for the helpers still running
  // (released by the destructor's stop) before anything they use is gone.
  const SecretKey& key_;
  const std::uint32_t count_;
  platform::OutputFile& part_;
  const fs::path& part_path_;
  Stored stored_;
  std::vector<std::string> ring_;
  WriteTurn turn_;
  std::deque<std::future<std::expected<std::size_t, SessionError>>> storing_;  // chunks in order
};

SessionError fetch_failure(std::variant<ApiError, RetryCancelled> error) {
  if (std::holds_alternative<RetryCancelled>(error)) return SessionError::cancelled();
  return SessionError::from_api(std::move(std::get<ApiError>(error)));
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
    return std::unexpected(SessionError::io(part.error(), "creating " + part_path.string()));
  created = true;

  const std::uint64_t total = plain_size.value_or(node.size);
  const bool checked = plain_size && *plain_size > 0;
  const auto count = static_cast<std::uint32_t>(node.chunk_count);
  std::uint64_t written = 0;
  // Chunks are fetched one at a time and in order; their bytes are reported
  // from this thread, whose transfer they belong to.
  ChunkWriter writer(*key, count, *part, part_path, [&](std::size_t bytes) -> std::expected<void, SessionError> {
    written += bytes;
    if (checked && written > *plain_size)
      return std::unexpected(shape_error(
          fmt::format("the server sent more than the file's {} bytes", *plain_size)));
    report_transfer_bytes(session, written, total);
    return {};
  });
  for (std::uint32_t i = 0; i < count; ++i) {
    if (cancelled(cancel)) {
      if (auto before = writer.finish(); !before) return before;
      return std::unexpected(SessionError::cancelled());
    }
    auto buffer = writer.buffer_for(i);
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    auto fetched = fetch_chunk(session, cache, node, i, **buffer, cancel);
    if (!fetched) {
      if (auto before = writer.finish(); !before) return before;
      return std::unexpected(fetch_failure(std::move(fetched.error())));
    }
    writer.store(i);
  }
  if (auto last = writer.finish(); !last) return last;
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
  if (auto fetched = fetch_chunk(session, cache, node, index, chunk, cancel); !fetched)
    return std::unexpected(fetch_failure(std::move(fetched.error())));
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
