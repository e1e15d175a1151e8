// The transfer phase of a sync pass: the new files the plan queued (web files
// with no local copy, local files with no web copy) are moved by up to four
// worker threads, and every result comes back to the pass's own thread, the
// only one that writes the report and the base state. Called by the sync pass.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/progress.h"
#include "core/src/session.h"
#include "core/src/sync_engine/item_transfers.h"
#include "core/src/sync_engine/state.h"
#include "core/src/sync_engine/types.h"
#include "core/src/sync_engine/web_tree.h"

namespace sarvo::core::sync {

inline constexpr std::size_t kMaxTransferWorkers = 4;

// One queued transfer. A download's web item is looked up by its path when the
// job runs; an upload carries what the scan saw.
struct TransferJob {
  enum class Kind : std::uint8_t { upload, download };
  Kind kind = Kind::download;
  PathKey relative_path;           // the plan's key: the path is not held again
  std::int64_t local_mtime_ms = 0;  // upload
  std::uint64_t local_size = 0;     // upload
  bool is_dir = false;              // upload; the plan queues files only

  [[nodiscard]] static TransferJob upload(PathKey relative_path, std::int64_t local_mtime_ms,
                                          std::uint64_t local_size, bool is_dir = false);
  [[nodiscard]] static TransferJob download(PathKey relative_path);
  bool operator==(const TransferJob&) const = default;
};

// Not attempted: cancelled, sign-in rejected, or an upload while storage is full.
struct TransferSkipped {
  bool operator==(const TransferSkipped&) const = default;
};
// What a worker sends back for the job at `index`; an upload's outcome has no
// kept copy.
using TransferOutcome = std::variant<TransferSkipped, SyncError, DownloadOutcome>;
struct TransferResult {
  std::size_t index = 0;
  TransferOutcome outcome;
};

// Runs the jobs on min(jobs, 4) workers sharing one next-job index, and
// records every result from the calling thread: counts and events, failures
// through user_message, entries into `base`, and a save of `base` to the
// folder's state file at most once per checkpoint interval (failures
// ignored). After a rejected sign-in or with `cancel` set, jobs not yet taken
// are skipped without a request; with storage full, uploads are. `progress`
// (may be null) gets the phase ("Uploading", "Downloading" or "Syncing") and
// every item's start and finish, so `done` reaches `total` whatever happens.
void run_transfers(const UserSession& session, const SyncFolder& folder,
                   const SyncOptions& options, std::vector<TransferJob> jobs, const WebTree& web,
                   const WebFolderIds& known, BaseState& base, SyncReport& report,
                   SyncProgress* progress, const std::atomic<bool>* cancel);

// Calls `work` once for each index below `count`, on up to four threads (this
// one among them) taking the next index from one shared counter; returns when
// every call has returned. A helper thread that cannot start leaves its share
// to the others.
void for_each_on_workers(std::size_t count, const std::function<void(std::size_t)>& work);

// The checkpoint interval (60 s). Tests may shorten it process-wide.
[[nodiscard]] std::chrono::milliseconds checkpoint_interval();
void set_checkpoint_interval_for_tests(std::chrono::milliseconds interval);

}  // namespace sarvo::core::sync
