// Renames inside a synced folder that never replace what is at the target, so
// that a file saved there between a check and the rename is never lost.
// Safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace sarvo::platform {

// Renames `from` to `to` (file, link or folder) only while nothing is at `to`;
// file_exists when something is, else the system's error. Atomic where the
// file system supports it; elsewhere a file is linked then unlinked (still
// atomic) and only a folder keeps a short window between check and rename.
[[nodiscard]] std::expected<void, std::error_code> rename_exclusive(
    const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace sarvo::platform
