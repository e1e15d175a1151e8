// The sync runner: one thread per mounted folder that repeats a turn (restart
// a dead folder watcher, poll the account's change sequence, decide whether a
// pass is due, run the sync pass under the process-wide pass lock, turn the
// report into status, note, problems and notices, wait), with a folder watcher
// beside it. The shared state holds at most one runner in its runner slot;
// requests, the session code and the tray steer it only through its flags and
// read it through its shared record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/src/progress.h"
#include "core/src/session.h"
#include "core/src/sync_engine/sync_mode.h"
#include "syncd/src/protocol.h"

namespace sarvo::syncd {

class DaemonState;

// Records kept in a runner's recent list.
inline constexpr std::size_t kRecentKept = 50;

// The runner's flags. Setting one is a store; taking one is an exchange with
// false. All sequentially consistent.
struct RunnerFlags {
  std::atomic<bool> stop{false};              // end the runner; also the pass's cancel flag
  std::atomic<bool> wake{false};              // leave the current wait
  std::atomic<bool> run_now{false};           // the next turn runs a full pass, no quiet wait
  std::atomic<bool> accept_deletions{false};  // the next pass confirms the held deletions
  std::atomic<bool> restore_missing{false};   // the next pass brings missing items back
  std::atomic<bool> paused{false};            // turns skip the poll and the pass
};

// What the runner shares with the status reader and the tray. Each lock is
// taken alone; the runner slot (when held) is taken before any of them.
struct RunnerShared {
  const std::shared_ptr<core::SyncProgress> progress = std::make_shared<core::SyncProgress>();

  mutable std::mutex status_mu;
  SyncStatus status = SyncStatus::idle;  // guarded by status_mu
  std::optional<std::string> note;       // guarded by status_mu

  mutable std::mutex recent_mu;
  std::vector<ActivityEvent> recent;  // guarded by recent_mu: newest first, at most kRecentKept

  // Unix seconds of the last successful sequence poll; 0 until one succeeds.
  std::atomic<std::uint64_t> last_check{0};

  mutable std::mutex problems_mu;
  std::vector<ActivityEvent> problems;  // guarded by problems_mu: the last completed pass's

  // The runner's last pass held the mass-deletion guard.
  std::atomic<bool> guard_held{false};
};

// What the runner slot holds. Move-only (it owns the runner thread).
struct RunnerHandle {
  std::string local_path;  // the folder text as mounted
  std::vector<std::string> excluded;
  SyncMode mode = SyncMode::sync;
  bool upload_new_only = false;
  std::shared_ptr<RunnerShared> shared;
  std::shared_ptr<RunnerFlags> flags;
  std::thread thread;
};

// Called by the runner when the server no longer accepts its session, with
// that session and the server's message when it sent one. It signs out
// locally (only when the session is still the current one) and stops the
// runner; it may take the runner slot. The runner holds the pass lock then.
using SessionLostCallback = std::function<void(const std::shared_ptr<core::UserSession>& session,
                                               const std::optional<std::string>& server_message)>;

// Stops any runner, clears the service note, builds and starts a new runner
// for the folder (its watcher first) and puts it in the runner slot. Logs
// "syncing {} (mode {}{})". Must not be called while holding the runner slot.
void start_runner(DaemonState& state, std::shared_ptr<core::UserSession> session,
                  std::string local_path, SyncMode mode, std::vector<std::string> excluded,
                  bool upload_new_only, bool paused, SessionLostCallback on_session_lost);

// Takes the runner out of the slot, tells it to stop and leaves the waiting
// for its thread to a short-lived joiner; returns at once. `stopping` counts
// the runners not yet ended (wait_for_idle waits for it).
void stop_runner(DaemonState& state);

// The joiner's body: sets `stop` again, waits for the runner thread, then
// lowers `stopping`.
void join_stopped_runner(RunnerHandle handle, std::shared_ptr<std::atomic<std::uint32_t>> stopping);

// The folder's state file, <data folder>/state/pair-<16 hex>.json, keyed by
// the exact folder text (no case folding: two folders differing in case are
// two folders here) without trailing "/". Creates the state folder, ignoring
// a failure.
[[nodiscard]] std::filesystem::path state_file_path(std::string_view local_path);
[[nodiscard]] std::filesystem::path state_file_path(const std::filesystem::path& data_folder,
                                                    std::string_view local_path);

// Moves the pass's new activity records into `recent`, newest first, keeping
// at most kRecentKept. Called after each pass and by the status reader.
void publish_progress(RunnerShared& shared);

// Under the status lock: sets the status and, when given, the note.
void set_status(RunnerShared& shared, SyncStatus status, std::optional<std::string> note);

// What the status snapshot takes from the runner: publish_progress, then each
// lock of the record taken alone. The caller holds the runner slot. `recent`
// holds at most `recent_max` records, newest first.
struct RunnerView {
  std::string local_path;
  SyncMode mode = SyncMode::sync;
  std::vector<std::string> excluded;
  bool upload_new_only = false;
  SyncStatus status = SyncStatus::idle;
  std::optional<std::string> note;
  std::vector<ActivityEvent> recent;
  std::vector<ActivityEvent> problems;
  std::optional<ProgressInfo> progress;
  std::optional<std::uint64_t> last_check;  // none while 0
  bool paused = false;
  bool guard_held = false;
};
[[nodiscard]] RunnerView read_runner(const RunnerHandle& handle, std::size_t recent_max);

// Steering, for requests and the tray (the caller holds the runner slot):
// wake = leave the wait; run_now = the next turn runs a full pass at once.
void wake_runner(const RunnerHandle& handle, bool run_now);

// The process-wide one-pass lock: only its holder runs a sync pass. Taken by
// trying every 100 ms, never by blocking.
[[nodiscard]] std::mutex& pass_lock();

}  // namespace sarvo::syncd
