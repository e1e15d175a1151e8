#include "syncd/src/sync_runner.h"

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/src/crypto.h"
#include "core/src/paths.h"
#include "syncd/src/daemon_state.h"
#include "syncd/src/log.h"

namespace sarvo::syncd {
namespace {

std::string_view mode_name(SyncMode mode) {
  switch (mode) {
    case SyncMode::sync: return "Sync";
    case SyncMode::download_only: return "DownloadOnly";
    case SyncMode::backup_only: return "BackupOnly";
  }
  return "Sync";
}

struct RunnerContext {
  std::shared_ptr<core::UserSession> session;
  std::string local_path;
  SyncMode mode = SyncMode::sync;
  std::vector<std::string> excluded;
  std::shared_ptr<RunnerShared> shared;
  std::shared_ptr<RunnerFlags> flags;
  SessionLostCallback on_session_lost;
};

void runner_main(RunnerContext context) {
  while (!context.flags->stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  write_log("sync stopped");
}

}  // namespace

std::mutex& pass_lock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path state_file_path(std::string_view local_path) {
  return state_file_path(core::data_dir(), local_path);
}

std::filesystem::path state_file_path(const std::filesystem::path& data_folder, std::string_view local_path) {
  const auto base = data_folder / "state";
  std::error_code ignored;
  std::filesystem::create_directories(base, ignored);
  std::string key(local_path);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  const auto digest = core::sha256(key);
  return base / fmt::format("pair-{}.json", core::to_hex(std::span(digest).first(8)));
}

void publish_progress(RunnerShared& shared) {
  auto taken = shared.progress->take_events();
  if (taken.empty()) return;
  std::lock_guard lock(shared.recent_mu);
  std::vector<ActivityEvent> merged;
  merged.reserve(std::min(kRecentKept, taken.size() + shared.recent.size()));
  for (auto it = taken.rbegin(); it != taken.rend() && merged.size() < kRecentKept; ++it) merged.push_back(std::move(*it));
  for (auto& e : shared.recent) {
    if (merged.size() >= kRecentKept) break;
    merged.push_back(std::move(e));
  }
  shared.recent = std::move(merged);
}

void set_status(RunnerShared& shared, SyncStatus status, std::optional<std::string> note) {
  std::lock_guard lock(shared.status_mu);
  shared.status = status;
  if (note) shared.note = std::move(note);
}

RunnerView read_runner(const RunnerHandle& handle, std::size_t recent_max) {
  RunnerView view;
  view.local_path = handle.local_path;
  view.mode = handle.mode;
  view.excluded = handle.excluded;
  view.upload_new_only = handle.upload_new_only;
  auto& shared = *handle.shared;
  publish_progress(shared);
  {
    std::lock_guard lock(shared.status_mu);
    view.status = shared.status;
    view.note = shared.note;
  }
  {
    std::lock_guard lock(shared.recent_mu);
    const auto n = std::min(recent_max, shared.recent.size());
    view.recent.assign(shared.recent.begin(), shared.recent.begin() + static_cast<std::ptrdiff_t>(n));
  }
  {
    std::lock_guard lock(shared.problems_mu);
    view.problems = shared.problems;
  }
  view.progress = shared.progress->info();
  if (const auto at = shared.last_check.load(std::memory_order_acquire); at != 0) view.last_check = at;
  view.paused = handle.flags->paused.load();
  view.guard_held = shared.guard_held.load();
  return view;
}

void wake_runner(const RunnerHandle& handle, bool run_now) {
  if (run_now) handle.flags->run_now = true;
  handle.flags->wake = true;
}

void join_stopped_runner(RunnerHandle handle, std::shared_ptr<std::atomic<std::uint32_t>> stopping) {
  handle.flags->stop = true;
  if (handle.thread.joinable()) handle.thread.join();
  handle = RunnerHandle{};
  stopping->fetch_sub(1);
}

void stop_runner(DaemonState& state) {
  std::lock_guard lock(state.runner_slot_mu);
  if (!state.runner_slot) return;
  RunnerHandle handle = std::move(*state.runner_slot);
  state.runner_slot.reset();
  handle.flags->stop = true;
  state.stopping->fetch_add(1);
  std::thread(join_stopped_runner, std::move(handle), state.stopping).detach();
}

void start_runner(DaemonState& state, std::shared_ptr<core::UserSession> session, std::string local_path,
                  SyncMode mode, std::vector<std::string> excluded, bool upload_new_only, bool paused,
                  SessionLostCallback on_session_lost) {
  stop_runner(state);
  {
    std::lock_guard lock(state.note_mu);
    state.note.reset();
  }
  RunnerHandle handle;
  handle.local_path = local_path;
  handle.excluded = excluded;
  handle.mode = mode;
  handle.upload_new_only = mode == SyncMode::backup_only && upload_new_only;
  handle.shared = std::make_shared<RunnerShared>();
  handle.flags = std::make_shared<RunnerFlags>();
  handle.flags->paused = paused;
  RunnerContext context{std::move(session), local_path, mode, std::move(excluded), handle.shared,
                        handle.flags, std::move(on_session_lost)};
  handle.thread = std::thread(runner_main, std::move(context));
  write_log(fmt::format("syncing {} (mode {}{})", log_escape(local_path), mode_name(mode), paused ? ", paused" : ""));
  // A racing start may have filled the slot meanwhile: that runner is stopped
  // like any other (counted and joined elsewhere), never joined under the lock.
  std::lock_guard lock(state.runner_slot_mu);
  if (state.runner_slot) {
    RunnerHandle other = std::move(*state.runner_slot);
    other.flags->stop = true;
    state.stopping->fetch_add(1);
    std::thread(join_stopped_runner, std::move(other), state.stopping).detach();
  }
  state.runner_slot = std::move(handle);
}

}  // namespace sarvo::syncd
