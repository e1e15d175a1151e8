// Whole-file reads and crash-safe replacement of small files (state files,
// caches, settings). A replaced file holds either its old or its new content
// after a crash or power cut, never a torn mix.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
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

}  // namespace sarvo::platform
