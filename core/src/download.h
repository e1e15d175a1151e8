// The download core: fetches a file node's sealed chunks in order through the
// transfer-address cache, opens each with its index and count, and writes the
// plain bytes to a part file beside the destination. Used by `sarvo download`
// (fetch_file_content) and by the sync pass's downloads (download_content).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/src/api.h"
#include "core/src/session.h"

namespace sarvo::core {

inline constexpr std::string_view kPartSuffix = ".sarvo-part";
// Larger chunks are refused before anything is fetched; a chunk answer is read
// only up to the node's chunk_size + 28 bytes.
inline constexpr std::uint64_t kMaxChunkSize = 64ull << 20;

// The longest name, in bytes, that a file system here takes.
inline constexpr std::size_t kMaxNameBytes = 255;

// The part file's name for a target named `name`: the name followed by
// ".sarvo-part" (only ".sarvo-part" for an empty name). When that would be
// longer than kMaxNameBytes, the name is cut at a character boundary and "~"
// and 16 hex digits of its SHA-256 stand between the cut name and the suffix,
// so the part name still fits, begins like the target and differs for every
// target name.
[[nodiscard]] std::string part_file_name(std::string_view name);

// The part file of a download: part_file_name of the target's file name, in
// the target's folder.
[[nodiscard]] std::filesystem::path part_file_path(const std::filesystem::path& target);

// Writes the node's plain content to `part_path` (created, or truncated when it
// exists). Refused before any request: a chunk_count above 4,294,967,295, a
// chunk_size above 64 MiB, or metadata whose size the chunks cannot hold. When
// the metadata opens and its size is above 0, the bytes written must equal it.
// Byte counts go to the session's progress. On any failure the part file is
// deleted (a failure to delete is ignored).
[[nodiscard]] std::expected<void, SessionError> download_content(
    const UserSession& session, const Node& node, const std::filesystem::path& part_path,
    const std::atomic<bool>* cancel);

// The plain bytes of chunk `index` of a file node, fetched as a download
// fetches its chunks (cached address or the single-chunk request, with the
// transfer retry rule) and opened; nothing is written anywhere. Refused
// before any request like download_content, and for an index the node does
// not have. The byte count goes to the session's progress.
[[nodiscard]] std::expected<std::string, SessionError> fetch_plain_chunk(const UserSession& session,
                                                                       const Node& node, std::uint64_t index,
                                                                       const std::atomic<bool>* cancel);

// download_content into the part file beside `destination`; gives the part
// file's path, which the caller renames onto the destination.
[[nodiscard]] std::expected<std::filesystem::path, SessionError> fetch_file_content(
    const UserSession& session, const Node& node, const std::filesystem::path& destination,
    const std::atomic<bool>* cancel);

}  // namespace sarvo::core
