// Local changes the pass and the moves make inside the synced folder, done so
// that none of them goes through a link: a link planted where a folder of the
// relative path should be would otherwise carry a write, rename or removal to
// a place outside the synced folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/src/sync_engine/types.h"

namespace sarvo::core::sync {

// resolve_local_path, then every folder of the relative path below `root`
// that exists (all segments but the last) looked at without following links:
// a link or anything but a folder is refused with State "refusing to sync
// {path}: {segment} is not a folder of the synced folder (a link is never
// followed)". The last segment itself may be anything.
[[nodiscard]] std::expected<std::filesystem::path, SyncError> resolve_unlinked(
    const std::filesystem::path& root, std::string_view relative_path);

// Creates the folder at `relative_folder` under `root` and the folders above
// it, one level at a time, each checked as above; an empty path is the synced
// folder itself. Failures to create are Io.
[[nodiscard]] std::expected<void, SyncError> make_folders_unlinked(
    const std::filesystem::path& root, std::string_view relative_folder);

// Renames one item inside the synced folder from one relative path to
// another, never replacing what is at the target (Io file_exists), after the
// checks of resolve_unlinked on both and the creation of the target's folders.
[[nodiscard]] std::expected<void, SyncError> rename_unlinked(const std::filesystem::path& root,
                                                             std::string_view from,
                                                             std::string_view to);

}  // namespace sarvo::core::sync
