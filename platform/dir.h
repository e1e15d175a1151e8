// Folder listings and removals for the sync engine, never following links:
// one entry's own metadata, a folder's entries with their metadata, and the
// removal of a file or a whole folder. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs.h"

namespace sarvo::platform {

struct EntryInfo {
  EntryKind kind = EntryKind::none;  // never none when read
  std::int64_t mtime_ms = 0;         // last modification, Unix ms; 0 for times before 1970
  std::uint64_t size = 0;            // bytes for a file, 0 for anything else
  bool operator==(const EntryInfo&) const = default;
};

// The entry's metadata: of a link itself unless follow_links. The system's
// error otherwise (no_such_file_or_directory when nothing is there).
[[nodiscard]] std::expected<EntryInfo, std::error_code> entry_info(
    const std::filesystem::path& path, bool follow_links);

struct DirEntry {
  std::string name;  // the name's bytes as the system holds them (not always UTF-8)
  std::expected<EntryInfo, std::error_code> info;  // read without following links
};

struct DirListing {
  std::vector<DirEntry> entries;  // in the order the system lists them, without "." and ".."
  std::error_code read_error;     // set when the listing stopped part-way
};

// Opens a folder and reads all its entries with their metadata. With
// follow_link false a link at the end of the path is refused (ELOOP), so a
// folder swapped for a link is not entered. Fails when the folder cannot be
// opened for listing.
[[nodiscard]] std::expected<DirListing, std::error_code> list_dir(
    const std::filesystem::path& folder, bool follow_link);

// Removes a file or link, or a folder with everything in it; links inside are
// removed, never followed, and nothing outside the folder is touched even if
// entries are swapped for links meanwhile. no_such_file_or_directory when
// nothing is there.
[[nodiscard]] std::expected<void, std::error_code> remove_tree(const std::filesystem::path& path);

}  // namespace sarvo::platform
