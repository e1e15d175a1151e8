// The desktop trash as a synced folder's Recycler, shared by the service and
// the console client, and what a pass does with the user's local version when
// the web copy wins over it: to the trash, or, where the trash refuses it (no
// trash on that file system), kept beside under its conflicted-copy name. A
// local version is never deleted for good to make room for the web's.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/sync_engine/conflicts.h"
#include "core/src/sync_engine/types.h"
#include "platform/trash.h"

namespace sarvo::core::sync {

// "{} has too long a path for the trash, so it was left in place; delete it
// yourself if you no longer need it", or "the trash refused {} (code {})"
// with the trash's own error code.
[[nodiscard]] std::string trash_refusal_text(const std::filesystem::path& path,
                                             const platform::TrashFailure& failure);

// Moves the item to the user's trash; on failure it stays in place and the
// error carries trash_refusal_text (and no system code). A Recycler.
[[nodiscard]] std::expected<void, IoError> to_trash(const std::filesystem::path& path);

// Puts the local item at `relative_path` out of the way of the web's version:
// through the recycler (after checking the folders on its way), or, when the
// recycler refuses, renamed to its conflicted-copy name. Gives the copy when it
// was kept aside, none when it went to the trash; fails only when both failed
// (with the recycler's error), leaving the item where it was.
[[nodiscard]] std::expected<std::optional<ConflictedCopy>, SyncError> recycle_or_keep_aside(
    const std::filesystem::path& root, std::string_view relative_path, const Recycler& recycler);

}  // namespace sarvo::core::sync
