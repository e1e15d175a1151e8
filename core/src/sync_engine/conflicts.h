// When the two sides disagree about one item in a way copying cannot settle
// (both changed one file; a file here, a folder there), the user's local item
// is renamed to a conflicted-copy name, never copied or overwritten. Also the
// one place that turns an item's failure into the right entry of the pass's
// report. Called by the sync pass, the item transfers and the transfer phase.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/session.h"
#include "core/src/sync_engine/item_transfers.h"
#include "core/src/sync_engine/state.h"
#include "core/src/sync_engine/types.h"
#include "core/src/sync_engine/web_tree.h"

namespace sarvo::core::sync {

inline constexpr std::string_view kOutOfStorageWarning =
    "Out of storage: uploads are paused until you free up space or upgrade your plan.";

struct ConflictedCopy {
  std::string relative_path;          // "/" between names
  std::filesystem::path local_path;   // under the synced folder
  bool operator==(const ConflictedCopy&) const = default;
};

// The first free name "{stem} (conflicted copy {host} {UTC stamp}).{ext}" for
// the item (" 2", " 3", … before the extension when taken), looked at without
// following links. The host name is the computer's, or "device".
[[nodiscard]] std::expected<ConflictedCopy, SyncError> conflicted_copy_name(
    const std::filesystem::path& root, std::string_view relative_path);
// The same with the computer's name (none: "device") and the clock given.
[[nodiscard]] std::expected<ConflictedCopy, SyncError> conflicted_copy_name(
    const std::filesystem::path& root, std::string_view relative_path,
    const std::optional<std::string>& host, std::chrono::system_clock::time_point now);

// Renames the local item (file, link or folder with all inside) to its first
// free conflicted-copy name in the same folder, never replacing anything
// there (a name taken meanwhile makes it look again), and never through a
// link on the way. A failed rename is Io and changes nothing.
[[nodiscard]] std::expected<ConflictedCopy, SyncError> rename_to_conflicted_copy(
    const std::filesystem::path& root, std::string_view relative_path);

// Renames the changed local file to its conflicted-copy name (never replacing
// anything there) and uploads the copy as a new web file into the copy's web
// folder, taken from `known` when the pass knows it. The copy stays when its
// upload fails. Gives the copy's name.
[[nodiscard]] std::expected<ConflictedCopy, SyncError> keep_both(
    const UserSession& session, const std::filesystem::path& root, std::string_view relative_path,
    const std::filesystem::path& local_path, const WebFolderIds& known);

// A file on one side and a folder on the other. backup_only: a warning, and
// nothing (neither side changes). Otherwise the local item is renamed to its
// conflicted-copy name, the conflict is counted and recorded, and the web
// item is brought down in its place; gives its entry.
[[nodiscard]] std::expected<std::optional<BaseEntry>, SyncError> resolve_type_clash(
    const UserSession& session, const SyncFolder& folder, const FreeSpaceProbe& free_space,
    std::string_view relative_path, const WebItem& web, bool local_is_dir, SyncReport& report);

// Records one item's failure: a rejected sign-in (true is returned), an item
// in use (busy), storage full (uploads paused, one warning), a passing failure
// (an error event and "{path}: {text}" in errors), or else a problem.
bool user_message(SyncReport& report, std::string_view relative_path,
                  const SyncError& error);

// A server error (directly or inside a session error) with the code
// "quota_exceeded", whatever its status.
[[nodiscard]] bool is_quota_exceeded(const SyncError& error);

}  // namespace sarvo::core::sync
