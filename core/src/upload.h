// The upload pipeline: sends one local file to the web as a new file node
// (metadata sealed, pending node created, the file sealed and sent in 8 MiB
// chunks, node completed, thumbnail added when the session has a thumbnailer).
// A failed upload is purged on the server at once or remembered in memory so
// that the next attempt at the same file resumes at the chunk that failed.
// Called by the sync pass's transfers, the conflict handling and `sarvo upload`;
// a file's replacement calls send_file_chunks and finishes the node itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/crypto.h"
#include "core/src/session.h"
#include "platform/file_stream.h"

namespace sarvo::core {

inline constexpr std::uint64_t kChunkSize = 8'388'608;
// A remembered pending node is resumed only this long after it was remembered.
inline constexpr std::chrono::seconds kPendingReuse{21'600};
inline constexpr std::size_t kMaxThumbnailBytes = 614'400;

// What is remembered of a pending node between attempts.
struct PendingUpload {
  std::string node_id;
  std::string wrapped_key;
  std::chrono::steady_clock::time_point remembered_at;
  std::uint64_t size = 0;   // the file's plain size when the node was created
  std::uint64_t mtime = 0;  // its last-write time then, Unix milliseconds
  SecretKey file_key;       // wiped whenever the record is dropped
  std::uint64_t chunks_done = 0;  // the next chunk to send
  // The file's version when the node was created: a record is resumed only
  // for that very version, so that no node ends up with chunks of two.
  platform::FileVersion version;
  // When this client created the node: the sealed metadata text it sent, and
  // that metadata's compact text without "taken" (what its signature hashes).
  std::string sent_meta;
  std::string signed_meta;
};

// A pending node whose chunks have all arrived, for whoever finishes it.
struct PreparedUpload {
  std::string upload_key;
  PendingUpload pending;  // chunks_done == chunk_count
  std::uint64_t chunk_count = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};

// A file key to reuse, with its sealed form as the old node carries it.
struct ExistingKey {
  SecretKey file_key;
  std::string wrapped_key;
};

// A new pending node as the file describes it, before any request: its facts,
// a fresh (or reused) key and the sealed request that creates it.
struct NewFileNode {
  std::string upload_key;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  std::uint64_t chunk_count = 0;
  platform::FileVersion version;
  SecretKey file_key;
  std::string wrapped_key;
  std::string signed_meta;  // the metadata's compact text without "taken"
  nlohmann::json create_body;
};

// Files up to this size may be read ahead of their upload's turn.
inline constexpr std::uint64_t kReadAheadMax = 65'536;

// A small file read before its upload's turn, so that the upload itself only
// makes its requests. `chunk` holds the plain bytes after room for the nonce
// and before room for the tag: the chunk is sealed where it lies once the
// node it goes to (and so its key) is known.
struct ReadAhead {
  NewFileNode node;
  std::unique_ptr<std::uint8_t[]> chunk;
};

struct UploadedFile {
  Node node;
  std::uint64_t size = 0;   // the local file as measured when the upload began
  std::uint64_t mtime = 0;
  // The node's opened metadata in compact form without "taken", known without
  // opening it because the answer carries the sealed text this client sent;
  // empty when the answer carries any other text.
  std::string signed_meta;
};

// ceil(size / 8 MiB); 0 for an empty file.
[[nodiscard]] std::uint64_t chunk_count_for(std::uint64_t size);
// "{path}|{parent id}|{replaced id}", absent ids as empty texts.
[[nodiscard]] std::string upload_key(const std::filesystem::path& path,
                                     const std::optional<std::string>& parent_id,
                                     const std::optional<std::string>& replaces);

// The process-wide registry of pending uploads (in memory only; thread-safe).
// remember_pending stamps the record with now and replaces any older one.
void remember_pending(const std::string& key, PendingUpload record);
void forget_pending(std::string_view key);
// Removes the key's record; gives it back only when it is for a file of this
// size and mtime and was remembered less than 6 hours before `now`.
[[nodiscard]] std::optional<PendingUpload> take_pending(
    std::string_view key, std::uint64_t size, std::uint64_t mtime,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Seals and sends the file's chunks to a pending node (a remembered one for an
// unchanged file, else a new one). `name` replaces the file's own name in the
// metadata; `existing_key` is reused instead of a fresh key; `replaces` names
// the node the new one is to replace. A failure after the pending node exists
// has already purged it or remembered it for the next attempt. A file that is
// written to or replaced while it is read fails with Io "{path} changed while
// it was being uploaded: …" and its node is purged, never completed.
[[nodiscard]] std::expected<PreparedUpload, SessionError> send_file_chunks(
    const UserSession& session, const std::optional<std::string>& parent_id,
    const std::filesystem::path& path, const std::optional<std::string>& name,
    std::optional<ExistingKey> existing_key, const std::optional<std::string>& replaces,
    const std::atomic<bool>* cancel);

// Reads a file of at most kReadAheadMax bytes for a later upload_file with the
// same parent; nothing when it is larger or cannot be read as it is (the
// upload then reads it itself and reports what is wrong). No request is made.
[[nodiscard]] std::optional<ReadAhead> read_ahead(const UserSession& session,
                                                  const std::optional<std::string>& parent_id,
                                                  const std::filesystem::path& path);

// Uploads the file as a new node under `parent_id` (the top folder when none)
// and completes it; the thumbnail follows when the session has a thumbnailer.
// With `ahead` (read_ahead of the same file and parent) the file is not read again.
[[nodiscard]] std::expected<UploadedFile, SessionError> upload_file(
    const UserSession& session, const std::optional<std::string>& parent_id,
    const std::filesystem::path& path, const std::atomic<bool>* cancel,
    std::optional<ReadAhead> ahead = std::nullopt);

// After a failed finishing request: with the cancel flag set the pending node
// is purged and Cancelled returned; a retryable server error keeps the record
// (the next attempt only finishes); any other error purges the node. Gives the
// error to report.
[[nodiscard]] SessionError abandon_or_keep_pending(const UserSession& session,
                                                   PreparedUpload prepared, SessionError error,
                                                   const std::atomic<bool>* cancel);

// Sends a thumbnail for a completed node when the session has a thumbnailer and
// the file is a picture or video; 1 to 614,400 bytes of JPEG. Never fails.
void upload_thumbnail(const UserSession& session, std::string_view node_id,
                      const SecretKey& file_key, const std::filesystem::path& path);

}  // namespace sarvo::core
