// Moving one item between the synced folder and the web: a web file (or a web
// folder's local twin) brought down through a part file, a new local item sent
// up under the right web folder, a changed local file sent as a new version of
// its web file. Each gives the base entry the pass stores for the item.
// Called by the sync pass, the conflict handling and the transfer workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "core/src/api.h"
#include "core/src/session.h"
#include "core/src/upload.h"
#include "core/src/sync_engine/state.h"
#include "core/src/sync_engine/types.h"
#include "core/src/sync_engine/web_tree.h"
#include "platform/dir.h"
#include "platform/safe_fs.h"

namespace sarvo::core::sync {

// Web folder path ("/" between names) → web node id: the pass's map of the
// folders it knows, as web_folder_ids gives it and the plan extends it.
using WebFolderIds = std::unordered_map<std::string, std::string>;

// 200 MiB kept free beyond a download's own size.
inline constexpr std::uint64_t kFreeSpaceMargin = 209'715'200;

// The local file a caller saw unchanged and means to overwrite.
struct ExpectedLocal {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;  // Unix milliseconds
  bool operator==(const ExpectedLocal&) const = default;
};

// A finished download: the item's new entry, and where the user's own changed
// copy of the target was kept (relative path), when it was.
struct DownloadOutcome {
  BaseEntry entry;
  std::optional<std::string> kept_as;
  bool operator==(const DownloadOutcome&) const = default;
};

// Brings the web item to its place under the folder: a folder is created; a
// file is written to its part file (part_file_name) beside the target (made
// afresh, never through a link) and renamed onto it. A target that changed
// meanwhile (not as `expected` says) is renamed to its conflicted-copy name
// first, or in download-only mode with a recycler goes to the trash. No
// segment below the synced folder may be a link. Refused before any byte is
// fetched when the probe answers with less room than the size plus
// kFreeSpaceMargin (DiskFull).
// Leaves no part file behind on failure; Session Cancelled when cancelled.
[[nodiscard]] std::expected<DownloadOutcome, SyncError> download_file(
    const UserSession& session, const SyncFolder& folder, const FreeSpaceProbe& free_space,
    std::string_view relative_path, const WebItem& item, const std::atomic<bool>* cancel,
    std::optional<ExpectedLocal> expected);

// Counts and records a kept copy as a conflict ("Changed here during the
// download; your copy is kept as {}"); gives the outcome's entry.
[[nodiscard]] BaseEntry record_download(SyncReport& report, std::string_view relative_path,
                                        DownloadOutcome outcome);

// Finds, and makes where missing, the web folders that new items go into, for
// the transfer workers of one pass. Each folder is looked for by the first
// worker that needs it; a worker needing a folder another one is looking for
// waits for that one's result, and different folders are looked for at the
// same time. No lock is held across a request. Thread-safe.
class WebFolderMaker {
 public:
  explicit WebFolderMaker(const UserSession& session) : session_(session) {}
  WebFolderMaker(const WebFolderMaker&) = delete;
  WebFolderMaker& operator=(const WebFolderMaker&) = delete;

  // The id of the web folder holding the relative path's item, walking down
  // from the top folder and creating what is missing; none for an item at the
  // top. Session Cancelled when `cancel` is set before a request or while
  // waiting for another worker's (checked every 100 ms).
  [[nodiscard]] std::expected<std::optional<std::string>, SyncError> folder_of(
      std::string_view relative_path, const std::atomic<bool>* cancel);

 private:
  // The folder's id when it is known; nothing when it is not and this worker
  // is now the one to look for it (it must then settle `path` in folders_).
  // Waits while another worker looks for it.
  [[nodiscard]] std::expected<std::optional<std::string>, SyncError> known_or_claim(
      const std::string& path, const std::atomic<bool>* cancel);
  // The folder named `name` in the parent (the top folder when none), found
  // or made.
  [[nodiscard]] std::expected<std::string, SyncError> find_or_make(
      const std::optional<std::string>& parent, const std::string& name);

  const UserSession& session_;
  std::mutex mu_;
  std::condition_variable settled_;  // a folder's search has ended
  // Web folder path → its id, or nothing while a worker is looking for it. A
  // search that fails leaves no entry, so the next worker tries again itself.
  std::unordered_map<std::string, std::optional<std::string>> folders_;  // guarded by mu_
};

// Creates the web folder, or uploads the file as a new node, under the folder
// of the relative path's parent (from `known`, else found or created through
// `folders`, or on its own when that is null). `ahead` is read_ahead_new_item's
// reading of the same file.
[[nodiscard]] std::expected<BaseEntry, SyncError> upload_new_item(
    const UserSession& session, std::string_view relative_path,
    const std::filesystem::path& local_path, std::int64_t local_mtime_ms, bool is_dir,
    const WebFolderIds& known, const std::atomic<bool>* cancel,
    std::optional<ReadAhead> ahead = std::nullopt, WebFolderMaker* folders = nullptr);

// A small new file read for upload_new_item ahead of its turn; nothing when its
// parent folder is not in `known` yet or the file is not one to read ahead.
[[nodiscard]] std::optional<ReadAhead> read_ahead_new_item(const UserSession& session,
                                                           std::string_view relative_path,
                                                           const std::filesystem::path& local_path,
                                                           const WebFolderIds& known);

// WebFolderMaker::folder_of for a caller that looks for folders on its own.
[[nodiscard]] std::expected<std::optional<std::string>, SyncError> ensure_web_folder(
    const UserSession& session, std::string_view relative_path);

// Sends the local file as a new version of the web node (same id, same web
// name, same file key). When the web node is gone (404) the file is uploaded
// as a new node under the same parent and the old one is trashed.
[[nodiscard]] std::expected<BaseEntry, SyncError> replace_file(
    const UserSession& session, const std::optional<std::string>& parent_id, const Node& web,
    const std::filesystem::path& local_path, const std::atomic<bool>* cancel);

// The folder holding the relative path's item (the synced folder for an item
// at the top), reached from the synced folder one name at a time: a name on
// the way that is a link is refused with State "refusing to sync {path}:
// {folder} is a link, which is never followed"; with `create` missing folders
// are made; other failures are Io. Act on the item through the handle, so a
// name swapped for a link afterwards cannot redirect the action.
[[nodiscard]] std::expected<platform::FolderHandle, SyncError> open_item_folder(
    const std::filesystem::path& root, std::string_view relative_path, bool create);

// "1.1 GB", "12 MB", "3 KB": decimal units; below 1 MB at least "1 KB".
[[nodiscard]] std::string human_size(std::uint64_t bytes);

// The entry is still what the caller saw: not a folder, same size, same time
// in whole milliseconds. False when nothing was expected.
[[nodiscard]] bool local_unchanged(const std::optional<ExpectedLocal>& expected,
                                   const platform::EntryInfo& info);

}  // namespace sarvo::core::sync
