#include "core/src/upload.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/exif.h"
#include "core/src/mime.h"
#include "core/src/text.h"
#include "core/src/transfer_urls.h"
#include "platform/file_stream.h"

namespace sarvo::core {
namespace {

namespace fs = std::filesystem;

// Both lists are lower-case and without the dot, because the lookups compare them with a lowered
// extension.
constexpr std::array<std::string_view, 4> kPictureExtensions = {"jpg", "jpeg", "png", "webp"};
constexpr std::array<std::string_view, 21> kThumbnailExtensions = {
    "jpg", "jpeg", "png", "gif", "bmp", "webp", "tif", "tiff", "heic", "heif", "avif",
    "mp4", "m4v", "mov", "avi", "mkv", "wmv", "webm", "mpg", "mpeg", "3gp"};

// Holds one record per upload key. std::less<> lets a string_view be looked up without building a
// string.
struct Registry {
  std::mutex mu;
  std::map<std::string, PendingUpload, std::less<>> records;  // guarded by mu
};

Registry& registry() {
  static Registry* r = new Registry;  // lives as long as the process, never destroyed
  return *r;
}

std::string display(const fs::path& path) { return path.string(); }

// Bytes outside A to Z, UTF-8 sequences included, pass through unchanged, and the result does not
// depend on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text after the last "." of a name (any "." counts), lower-cased in ASCII.
bool is_picture_name(std::string_view name) {
  // ".JPG" counts as a picture, since a leading "." is accepted here; "a.jpg." does not, as its
  // extension is empty.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  return std::find(kPictureExtensions.begin(), kPictureExtensions.end(), ext) !=
         kPictureExtensions.end();
}

// The extension after the last "." when that "." is not the name's first
// character, lower-cased with full Unicode rules.
bool has_thumbnail_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = to_lower_full(std::string_view(name).substr(dot + 1));
  return std::find(kThumbnailExtensions.begin(), kThumbnailExtensions.end(), ext) !=
         kThumbnailExtensions.end();
}

// A given name is used as it stands. The file's own name is repaired first because JSON text must
// be UTF-8, and a path without a last part, such as one ending in a slash, becomes "file".
std::string meta_name(const fs::path& path, const std::optional<std::string>& name) {
  if (name) return *name;
  const std::string own = to_valid_utf8(path.filename().string());
  return own.empty() ? std::string("file") : own;
}

std::string node_path(std::string_view id, std::string_view action) {
  return fmt::format("/api/v1/nodes/{}/{}", id, action);
}

SessionError from_retry(std::variant<ApiError, RetryCancelled> error) {
  if (std::holds_alternative<RetryCancelled>(error)) return SessionError::cancelled();
  return SessionError::from_api(std::move(std::get<ApiError>(error)));
}

// A null flag means the operation cannot be cancelled.
bool cancelled(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_acquire);
}

// What becomes of a pending node after a failure: purged on cancel and on
// errors that another attempt would not mend, else remembered for that attempt.
SessionError settle_failure(const UserSession& session, const std::string& key,
                            PendingUpload record, SessionError error,
                            const std::atomic<bool>* cancel) {
  if (cancelled(cancel)) {
    forget_pending(key);
    (void)purge_nodes(session.client, record.node_id);
    return SessionError::cancelled();
  }
  if (error.api() != nullptr && is_retryable(*error.api())) {
    remember_pending(key, std::move(record));
    return error;
  }
  forget_pending(key);
  (void)purge_nodes(session.client, record.node_id);
  return error;
}

// Sends one sealed chunk under the retry rule: cached or single address, then PUT.
RetryResult<void> put_chunk(const UserSession& session, TransferUrlCache& cache,
                            const std::string& node_id, std::uint64_t index,
                            std::span<const std::uint8_t> sealed, const std::atomic<bool>* cancel) {
  return retry_transfer<void>(
      [&]() -> std::expected<void, ApiError> {
        // Looked up inside the retried function, so each attempt chooses its address anew. After a
        // failed PUT, forget_transfer_url has dropped the cached entry, and the next attempt does
        // not reuse the address that failed.
        auto cached = transfer_urls(cache, index);
        if (!cached) return std::unexpected(std::move(cached.error()));
        UploadTarget target;
        if (*cached) {
          target = std::move(**cached);
        } else {
          auto single = upload_target(session.client, node_id, std::to_string(index));
          if (!single) return std::unexpected(std::move(single.error()));
          target = std::move(*single);
        }
        auto put = put_blob(session.client, target.url, target.auth, sealed, cancel);
        if (!put) return std::unexpected(forget_transfer_url(cache, index, target.auth, put.error()));
        return {};
      },
      cancel, true);
}

SessionError changed_meanwhile(const fs::path& path, std::string_view why, std::error_code code = {}) {
  return SessionError::io(fmt::format("{} changed while it was being uploaded: {}", display(path), why), code);
}

// Whether the open file, and the file its path names, are still the version
// whose bytes were read: a write in place while the chunks were read would
// otherwise leave a node holding parts of two versions.
bool still_the_version_read(const platform::InputFile& file, const fs::path& path,
                            const platform::FileVersion& read) {
  const auto now = file.facts();
  if (!now || now->version != read) return false;
  const auto named = platform::file_version(path);
  return named && *named == read;
}

constexpr std::string_view kWrittenMeanwhile = "it was written to or replaced meanwhile";

// Threads that seal one full chunk together: one core seals about as fast as
// a chunk travels over loopback, so the next chunk would otherwise be late.
constexpr unsigned kSealWorkers = 4;

// Reads the file's chunks from `first` on and seals each where it lies, one
// chunk ahead of the one being sent: two buffers, each of a chunk and its 28
// bytes, take turns, chunk i + 1 read and sealed into one on a helper thread
// (with more helpers of its own for a full chunk) while chunk i is sent from
// the other. A file with one chunk left has nothing to overlap with: it is read
// and sealed on the caller's thread, which spares a thread start per small file.
class ChunkReader {
 public:
  ChunkReader(platform::InputFile& file, const fs::path& path, const SecretKey& key, std::uint64_t size,
              std::uint64_t chunk_count, std::uint64_t first)
      : file_(file), path_(path), key_(key), size_(size), chunk_count_(chunk_count), first_(first) {
    const auto slot_bytes = static_cast<std::size_t>(std::min(size, kChunkSize)) + kSealOverhead;
    const std::uint64_t left = chunk_count - first;
    const std::size_t slots = left > 1 ? 2 : static_cast<std::size_t>(left);
    for (std::size_t k = 0; k < slots; ++k) ring_[k] = std::make_unique_for_overwrite<std::uint8_t[]>(slot_bytes);
  }
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // Chunk i sealed (each i from `first` on, once and in order), valid until
  // the next take; starts on chunk i + 1 when there is one.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, SessionError> take(std::uint64_t i) {
    auto sealed = ahead_.valid() ? ahead_.get() : prepare(i);
    if (sealed && i + 1 < chunk_count_) ahead_ = std::async(std::launch::async, [this, i] { return prepare(i + 1); });
    return sealed;
  }
  // Waits for the chunk being read ahead, if any: the file and the key are the
  // caller's alone again.
  void stop() {
    if (ahead_.valid()) ahead_.wait();
  }

 private:
  std::expected<std::span<const std::uint8_t>, SessionError> prepare(std::uint64_t i) {
    const std::uint64_t start = i * kChunkSize;
    const auto length = static_cast<std::size_t>(std::min(kChunkSize, size_ - start));
    const std::span<std::uint8_t> sealed(ring_[(i - first_) % 2].get(), length + kSealOverhead);
    auto read = file_.read_full(sealed.subspan(kNonceSize, length));
    if (!read) return std::unexpected(changed_meanwhile(path_, read.error().message(), read.error()));
    if (*read != length) return std::unexpected(changed_meanwhile(path_, "the file ended early"));
    seal_in_place(key_, sealed, chunk_aad(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(chunk_count_)),
                  kSealWorkers);
    return sealed;
  }

  // The helper uses every member above ahead_, which is declared last so that
  // it goes first: its future waits for a helper still reading before the
  // buffers are freed.
  platform::InputFile& file_;
  const fs::path& path_;
  const SecretKey& key_;
  const std::uint64_t size_;
  const std::uint64_t chunk_count_;
  const std::uint64_t first_;
  std::array<std::unique_ptr<std::uint8_t[]>, 2> ring_;
  std::future<std::expected<std::span<const std::uint8_t>, SessionError>> ahead_;
};

}  // namespace

// An empty file has 0 chunks, one of exactly kChunkSize has 1, and one byte more makes 2. Dividing
// first avoids the overflow that rounding a huge size up by addition could cause.
std::uint64_t chunk_count_for(std::uint64_t size) {
  return size / kChunkSize + (size % kChunkSize != 0 ? 1 : 0);
}

// Path "a.jpg" under parent "p1" with nothing replaced gives "a.jpg|p1|". A later attempt must
// build the same key to find its pending node.
std::string upload_key(const fs::path& path, const std::optional<std::string>& parent_id,
                       const std::optional<std::string>& replaces) {
  return fmt::format("{}|{}|{}", display(path), parent_id.value_or(""), replaces.value_or(""));
}

// Each call starts the reuse period anew and replaces an older record under the same key.
void remember_pending(const std::string& key, PendingUpload record) {
  record.remembered_at = std::chrono::steady_clock::now();
  PendingUpload old;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto [it, inserted] = r.records.try_emplace(key);
    if (!inserted) old = std::move(it->second);
    it->second = std::move(record);
  }
  // `old` (and its key, wiped by SecretKey) goes here, outside the lock.
}

void forget_pending(std::string_view key) {
  // Declared before the lock, so it is destroyed after the unlock and the record's clean-up does
  // not hold up other threads.
  std::optional<PendingUpload> old;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.records.find(key); it != r.records.end()) {
    old = std::move(it->second);
    r.records.erase(it);
  }
}

// The record leaves the registry whether or not it matches, so two uploads of the same file cannot
// both resume one node. The caller owns it from then on, and it must be remembered again if the
// new attempt fails in a retryable way.
std::optional<PendingUpload> take_pending(std::string_view key, std::uint64_t size,
                                          std::uint64_t mtime,
                                          std::chrono::steady_clock::time_point now) {
  std::optional<PendingUpload> record;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.records.find(key);
    if (it == r.records.end()) return std::nullopt;
    record = std::move(it->second);
    r.records.erase(it);
  }
  // Whole seconds, as the reuse rule counts them.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - record->remembered_at);
  // With another size or modification time, the chunks already sent may belong to other contents,
  // so the record is not resumed.
  if (record->size == size && record->mtime == mtime && age < kPendingReuse) return record;
  return std::nullopt;  // dropped: its key is wiped, its pending node left to the server
}

namespace {

// Everything a new pending node needs that the file itself gives: its facts,
// its sealed metadata and a file key. No request is made.
std::expected<NewFileNode, SessionError> describe_new_node(
    const UserSession& session, const std::optional<std::string>& parent_id, const fs::path& path,
    const platform::FileFacts& facts, const std::optional<std::string>& name,
    std::optional<ExistingKey> existing_key, const std::optional<std::string>& replaces) {
  NewFileNode node;
  node.size = facts.size;
  node.mtime = static_cast<std::uint64_t>(std::max<std::int64_t>(facts.mtime_ms, 0));
  node.chunk_count = chunk_count_for(node.size);
  node.version = facts.version;
  // The chunk's additional data carries its index and the count in 32 bits each.
  if (node.chunk_count > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(
        SessionError::io(fmt::format("reading {}: the file is too large to upload", display(path))));

  const std::string display_name = meta_name(path, name);
  nlohmann::json meta = nlohmann::json::object();
  meta["mime"] = std::string(mime_for_name(display_name));
  meta["mtime"] = node.mtime;
  meta["name"] = display_name;
  meta["size"] = node.size;
  node.signed_meta = json_compact(meta);
  std::string plain;
  if (is_picture_name(display_name))
    if (const auto taken = read_capture_time(path)) {
      meta["taken"] = *taken;
      plain = json_compact(meta);
    }

  node.upload_key = upload_key(path, parent_id, replaces);
  if (existing_key) {
    node.file_key = std::move(existing_key->file_key);
    node.wrapped_key = std::move(existing_key->wrapped_key);
  } else {
    node.file_key = SecretKey::random();
    node.wrapped_key = seal_b64(session.master_key, node.file_key.bytes());
  }
  nlohmann::json& body = node.create_body;
  body = nlohmann::json::object();
  body["chunk_count"] = node.chunk_count;
  body["chunk_size"] = kChunkSize;
  body["has_thumb"] = false;
  body["meta"] = seal_b64(session.master_key, plain.empty() ? node.signed_meta : plain);
  body["parent_id"] = parent_id ? nlohmann::json(*parent_id) : nlohmann::json(nullptr);
  if (replaces) body["replaces"] = *replaces;
  body["size"] = node.size + kSealOverhead * node.chunk_count;
  body["wrapped_key"] = node.wrapped_key;
  return node;
}

// The pending node the chunks go to: the one remembered for this unchanged
// file when there is one, else a new one made from `node`.
std::expected<PendingUpload, SessionError> pending_node(const UserSession& session, NewFileNode& node) {
  if (std::optional<PendingUpload> resumed = take_pending(node.upload_key, node.size, node.mtime);
      resumed && resumed->version == node.version)
    return std::move(*resumed);
  auto answer = post_json(session.client, "/api/v1/nodes/file", node.create_body);
  if (!answer) return std::unexpected(SessionError::from_api(std::move(answer.error())));
  auto id = answer->is_object() && answer->contains("id") ? json_text((*answer)["id"]) : std::nullopt;
  if (!id) return std::unexpected(SessionError::from_api(ApiError::bad_shape("missing id")));
  PendingUpload record;
  record.node_id = std::move(*id);
  record.wrapped_key = std::move(node.wrapped_key);
  record.file_key = std::move(node.file_key);
  record.size = node.size;
  record.mtime = node.mtime;
  record.version = node.version;
  record.chunks_done = 0;
  if (const auto it = node.create_body.find("meta"); it != node.create_body.end() && it->is_string())
    record.sent_meta = it->get<std::string>();
  record.signed_meta = std::move(node.signed_meta);
  return record;
}

// Sends contents already in memory as chunk 0 of 1, so kReadAheadMax must not exceed kChunkSize.
std::expected<PreparedUpload, SessionError> send_read_ahead(const UserSession& session, ReadAhead ahead,
                                                            const std::atomic<bool>* cancel) {
  NewFileNode& node = ahead.node;
  auto pending = pending_node(session, node);
  if (!pending) return std::unexpected(std::move(pending.error()));
  PendingUpload record = std::move(*pending);
  // Skipped for an empty file, which has no chunks, and for a resumed node whose chunk had arrived
  // before completion failed.
  if (record.chunks_done < node.chunk_count) {
    const auto fail = [&](SessionError error) {
      return std::unexpected(settle_failure(session, node.upload_key, std::move(record), std::move(error), cancel));
    };
    if (cancelled(cancel)) return fail(SessionError::cancelled());
    // Sealed only now: a resumed node brings a key of its own.
    const std::span<std::uint8_t> sealed(ahead.chunk.get(), static_cast<std::size_t>(node.size) + kSealOverhead);
    seal_in_place(record.file_key, sealed, chunk_aad(0, 1));
    TransferUrlCache cache = new_transfer_url_cache(session.client, record.node_id, true, node.chunk_count);
    auto sent = put_chunk(session, cache, record.node_id, 0, sealed, cancel);
    if (!sent) return fail(from_retry(std::move(sent.error())));
    report_transfer_bytes(session, node.size, node.size);
  }
  record.chunks_done = node.chunk_count;
  return PreparedUpload{node.upload_key, std::move(record), node.chunk_count, node.size, node.mtime};
}

}  // namespace

std::optional<ReadAhead> read_ahead(const UserSession& session, const std::optional<std::string>& parent_id,
                                    const fs::path& path) {
  auto file = platform::InputFile::open(path);
  if (!file) return std::nullopt;
  auto facts = file->facts();
  if (!facts || facts->size > kReadAheadMax) return std::nullopt;
  auto node = describe_new_node(session, parent_id, path, *facts, std::nullopt, std::nullopt, std::nullopt);
  if (!node) return std::nullopt;
  const auto size = static_cast<std::size_t>(node->size);
  ReadAhead ahead{std::move(*node), std::make_unique_for_overwrite<std::uint8_t[]>(size + kSealOverhead)};
  auto read = file->read_full(std::span(ahead.chunk.get() + kNonceSize, size));
  if (!read || *read != size) return std::nullopt;
  // Written to while it was read: the upload reads it again itself.
  if (const auto after = file->facts(); !after || after->version != facts->version) return std::nullopt;
  return ahead;
}

std::expected<PreparedUpload, SessionError> send_file_chunks(
    const UserSession& session, const std::optional<std::string>& parent_id, const fs::path& path,
    const std::optional<std::string>& name, std::optional<ExistingKey> existing_key,
    const std::optional<std::string>& replaces, const std::atomic<bool>* cancel) {
  auto file = platform::InputFile::open(path);
  if (!file) return std::unexpected(SessionError::io(file.error(), "reading " + display(path)));
  auto facts = file->facts();
  if (!facts) return std::unexpected(SessionError::io(facts.error(), "reading " + display(path)));
  auto node = describe_new_node(session, parent_id, path, *facts, name, std::move(existing_key), replaces);
  if (!node) return std::unexpected(std::move(node.error()));
  const std::uint64_t size = node->size;
  const std::uint64_t mtime = node->mtime;
  const std::uint64_t chunk_count = node->chunk_count;
  const std::string key = node->upload_key;
  auto pending = pending_node(session, *node);
  if (!pending) return std::unexpected(std::move(pending.error()));
  PendingUpload record = std::move(*pending);

  const std::uint64_t first = record.chunks_done;
  ChunkReader chunks(*file, path, record.file_key, size, chunk_count, first);
  // From here on a pending node exists: every failure settles it, once the
  // chunk being read ahead with the record's key is done.
  const auto fail = [&](std::uint64_t at, SessionError error) {
    chunks.stop();
    record.chunks_done = at;
    return std::unexpected(settle_failure(session, key, std::move(record), std::move(error), cancel));
  };
  if (first > 0) {
    if (auto moved = file->seek(first * kChunkSize); !moved)
      return fail(first, changed_meanwhile(path, moved.error().message(), moved.error()));
  }

  TransferUrlCache cache = new_transfer_url_cache(session.client, record.node_id, true, chunk_count);
  for (std::uint64_t i = first; i < chunk_count; ++i) {
    if (cancelled(cancel)) return fail(i, SessionError::cancelled());
    auto sealed = chunks.take(i);
    if (!sealed) return fail(i, std::move(sealed.error()));
    auto sent = put_chunk(session, cache, record.node_id, i, *sealed, cancel);
    if (!sent) return fail(i, from_retry(std::move(sent.error())));
    report_transfer_bytes(session, std::min(size, (i + 1) * kChunkSize), size);
  }
  if (!still_the_version_read(*file, path, node->version))
    return fail(chunk_count, changed_meanwhile(path, kWrittenMeanwhile));
  record.chunks_done = chunk_count;
  return PreparedUpload{key, std::move(record), chunk_count, size, mtime};
}

SessionError abandon_or_keep_pending(const UserSession& session, PreparedUpload prepared,
                                     SessionError error, const std::atomic<bool>* cancel) {
  // The chunks have all been sent by now, so if the node is kept, the next attempt goes straight
  // to completion.
  prepared.pending.chunks_done = prepared.chunk_count;
  return settle_failure(session, prepared.upload_key, std::move(prepared.pending), std::move(error),
                        cancel);
}

std::expected<UploadedFile, SessionError> upload_file(const UserSession& session,
                                                      const std::optional<std::string>& parent_id,
                                                      const fs::path& path,
                                                      const std::atomic<bool>* cancel,
                                                      std::optional<ReadAhead> ahead) {
  // A read-ahead already has its parent in the request body, so parent_id counts only in the other
  // case. `path` must still be the file that was read ahead, since the thumbnail is made from it.
  auto prepared = ahead ? send_read_ahead(session, std::move(*ahead), cancel)
                        : send_file_chunks(session, parent_id, path, std::nullopt, std::nullopt,
                                           std::nullopt, cancel);
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  const std::string complete_path = node_path(prepared->pending.node_id, "complete");
  auto completed = retry_transfer<Node>(
      [&]() -> std::expected<Node, ApiError> {
        auto answer = post_json(session.client, complete_path, nlohmann::json::object());
        if (!answer) return std::unexpected(std::move(answer.error()));
        return node_from_answer(*answer);
      },
      cancel, true);
  if (!completed)
    return std::unexpected(abandon_or_keep_pending(session, std::move(*prepared),
                                                   from_retry(std::move(completed.error())), cancel));

  forget_pending(prepared->upload_key);
  // Comes after completion and returns nothing, so a missing thumbnail does not turn a finished
  // upload into an error.
  upload_thumbnail(session, completed->id, prepared->pending.file_key, path);
  std::string signed_meta;
  // The plain metadata is handed on only if the completed node carries exactly the sealed text
  // that was sent; otherwise the result's field stays empty.
  if (!prepared->pending.sent_meta.empty() && completed->meta == prepared->pending.sent_meta)
    signed_meta = std::move(prepared->pending.signed_meta);
  return UploadedFile{std::move(*completed), prepared->size, prepared->mtime, std::move(signed_meta)};
}

// Each failure simply returns. The extension is checked before the thumbnailer runs, so other
// files cost no decoding, and the null flags mean that these requests cannot be cancelled.
void upload_thumbnail(const UserSession& session, std::string_view node_id,
                      const SecretKey& file_key, const fs::path& path) {
  const Thumbnailer thumbnailer = session.thumbnailer();
  if (!thumbnailer) return;
  if (!has_thumbnail_extension(path)) return;
  const std::optional<Bytes> picture = thumbnailer(path);
  // An empty or oversized picture is dropped before anything is sealed or requested.
  if (!picture || picture->empty() || picture->size() > kMaxThumbnailBytes) return;
  // Sealed under the file's own key, so no further key has to be wrapped or stored for the
  // thumbnail.
  const Bytes sealed = seal(file_key, *picture,
                            std::span(reinterpret_cast<const std::uint8_t*>(kThumbAad.data()),
                                      kThumbAad.size()));
  auto target = retry_transfer<UploadTarget>(
      [&] { return upload_target(session.client, node_id, "thumb"); }, nullptr, false);
  if (!target) return;
  auto put = retry_transfer<void>(
      [&] { return put_blob(session.client, target->url, target->auth, sealed); }, nullptr, false);
  if (!put) return;
  (void)confirm_thumbnail(session.client, node_id, sealed.size());
}

}  // namespace sarvo::core
