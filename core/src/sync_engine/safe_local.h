// Local changes the pass and the moves make inside the synced folder, done
// through folders reached one name at a time (open_item_folder), so that none
// of them goes through a link: a link planted where a folder of the relative
// path should be would otherwise carry a rename or removal to a place outside
// the synced folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/src/sync_engine/types.h"
#include "platform/dir.h"

namespace sarvo::core::sync {

// Renames one item from one relative path to another, creating the target's
// folders; never replaces what is at the target (Io file_exists).
[[nodiscard]] std::expected<void, SyncError> rename_unlinked(const std::filesystem::path& root,
                                                             std::string_view from,
                                                             std::string_view to);

struct RemoveOutcome {
  enum class Kind { removed, gone, changed };
  Kind kind = Kind::gone;
  platform::EntryInfo now;  // changed: what is there now
};

// Removes the file only while it is still a file of this size and time
// (through the recycler when one is given); a file changed since is left.
[[nodiscard]] std::expected<RemoveOutcome, SyncError> remove_file_if_unchanged(
    const std::filesystem::path& root, std::string_view relative_path, std::int64_t mtime_ms,
    std::uint64_t size, const Recycler& recycler);

// Removes the folder only when it is empty; false when it is not (or is gone).
[[nodiscard]] std::expected<bool, SyncError> remove_empty_folder(const std::filesystem::path& root,
                                                                 std::string_view relative_path);

// Hands the item to the recycler after checking the folders on its way.
[[nodiscard]] std::expected<void, SyncError> recycle_unlinked(const std::filesystem::path& root,
                                                              std::string_view relative_path,
                                                              const Recycler& recycler);

}  // namespace sarvo::core::sync
