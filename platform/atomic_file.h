// Whole-file reads and crash-safe replacement of small files (state files,
// caches, settings). A replaced file holds either its old or its new content
// after a crash or power cut, never a torn mix.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace sarvo::platform {

// Reads a whole regular file. Anything but a regular file (folder, FIFO,
// device) is refused with EINVAL without blocking; a file longer than
// max_bytes is refused with EFBIG. A missing file gives
// std::errc::no_such_file_or_directory, so callers can tell "not there" apart
// from "there but unreadable".
[[nodiscard]] std::expected<std::string, std::error_code> read_file(
    const std::filesystem::path& path, std::uint64_t max_bytes);

// Writes bytes to temp_path (replacing whatever is there, mode 0600, never
// through a link), flushes it to the disk, renames it over path and flushes
// the folder. On failure path is unchanged; temp_path may remain.
// temp_path must lie in the same folder as path.
[[nodiscard]] std::expected<void, std::error_code> write_file_atomically(
    const std::filesystem::path& path, std::string_view bytes,
    const std::filesystem::path& temp_path);

// Takes the next piece of a file being written; false once a write failed
// (the rest is then not written).
using PieceWriter = std::function<bool(std::string_view piece)>;
// write_file_atomically in two steps and piece by piece, for a caller that
// would rather not hold the whole text, nor keep what it is made from until
// it knows whether to keep the file: stage_file writes what `produce` gives
// to temp_path and flushes it (removing it again on failure);
// commit_staged_file renames it over path and flushes the folder (on failure
// path is unchanged and temp_path removed); discard_staged_file removes it.
[[nodiscard]] std::expected<void, std::error_code> stage_file(const std::function<void(const PieceWriter&)>& produce,
                                                              const std::filesystem::path& temp_path);
[[nodiscard]] std::expected<void, std::error_code> commit_staged_file(const std::filesystem::path& temp_path,
                                                                      const std::filesystem::path& path);
void discard_staged_file(const std::filesystem::path& temp_path);

}  // namespace sarvo::platform
