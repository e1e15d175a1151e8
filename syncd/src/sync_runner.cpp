#include "syncd/src/sync_runner.h"

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/src/account_seq.h"
#include "core/src/crypto.h"
#include "core/src/folder_lock.h"
#include "core/src/paths.h"
#include "core/src/sync_engine/pass.h"
#include "core/src/sync_engine/recycle.h"
#include "platform/fs.h"
#include "platform/watcher.h"
#include "syncd/src/daemon_state.h"
#include "syncd/src/log.h"
#include "syncd/src/notifications.h"
#include "syncd/src/runner_schedule.h"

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

// The folder watcher of a runner: its thread only notes that something
// changed, by setting the runner's pending_change and wake, and that the
// folder itself went away (folder_gone) when watching it ended.
struct WatcherHandle {
  std::shared_ptr<std::atomic<bool>> alive;
  std::shared_ptr<platform::FolderWatcher> watcher;
  std::thread thread;
};

void run_watcher(std::shared_ptr<platform::FolderWatcher> watcher, std::shared_ptr<std::atomic<bool>> alive,
                 std::shared_ptr<std::atomic<bool>> pending_change, std::shared_ptr<std::atomic<bool>> folder_gone,
                 std::shared_ptr<RunnerFlags> flags) {
  platform::set_thread_name("sarvo-watcher");
  for (;;) {
    const auto got = watcher->wait();
    if (got.outcome == platform::FolderWatcher::Outcome::Changed) {
      pending_change->store(true);
      flags->wake.store(true);
      continue;
    }
    if (got.outcome == platform::FolderWatcher::Outcome::Ended) {
      folder_gone->store(true);
      write_log(fmt::format("folder watcher unavailable ({}); timed checks only until the folder is back",
                            log_escape(got.reason)));
    }
    break;
  }
  alive->store(false);
}

std::optional<WatcherHandle> start_watcher(const std::string& folder, std::shared_ptr<std::atomic<bool>> pending_change,
                                           std::shared_ptr<std::atomic<bool>> folder_gone,
                                           std::shared_ptr<RunnerFlags> flags) {
  auto opened = platform::FolderWatcher::open(folder);
  if (!opened) {
    write_log(fmt::format("folder watcher unavailable ({}); timed checks only until the folder is back",
                          log_escape(opened.error().message())));
    return std::nullopt;
  }
  WatcherHandle handle;
  handle.alive = std::make_shared<std::atomic<bool>>(true);
  handle.watcher = std::shared_ptr<platform::FolderWatcher>(std::move(*opened));
  handle.thread = std::thread(run_watcher, handle.watcher, handle.alive, std::move(pending_change),
                              std::move(folder_gone), std::move(flags));
  return handle;
}

void stop_watcher(WatcherHandle& handle) {
  handle.watcher->stop();
  if (handle.thread.joinable()) handle.thread.join();
}

struct RunnerContext {
  std::shared_ptr<core::UserSession> session;
  std::string local_path;
  SyncMode mode = SyncMode::sync;
  core::sync::SyncFolder folder;
  std::shared_ptr<RunnerShared> shared;
  std::shared_ptr<RunnerFlags> flags;
  std::shared_ptr<std::atomic<bool>> pending_change = std::make_shared<std::atomic<bool>>(false);
  // The folder was seen gone (or its watcher saw it go) since the last
  // completed pass: the folder there now is another one.
  std::shared_ptr<std::atomic<bool>> folder_gone = std::make_shared<std::atomic<bool>>(false);
  bool again_soon = false;
  SessionLostCallback on_session_lost;
  std::optional<WatcherHandle> watcher;
};

// A log list: ["a", "b"].
std::string log_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : log_escape(text)) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + log_quoted(items[i]);
  return out + "]";
}

std::string problem_list(const std::vector<core::sync::Problem>& problems) {
  std::string out = "[";
  for (std::size_t i = 0; i < problems.size() && i < 20; ++i)
    out += fmt::format("{}({}, {})", i ? ", " : "", log_quoted(problems[i].path), log_quoted(problems[i].text));
  return out + "]";
}

// Which folder is there: its device and inode (0, 0 while nothing is).
struct FolderId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  [[nodiscard]] bool there() const { return device != 0 || inode != 0; }
  bool operator==(const FolderId&) const = default;
};

FolderId folder_there(const std::filesystem::path& folder) {
  const auto version = platform::file_version(folder);
  if (!version) return {};
  return FolderId{version->device, version->inode};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The account's sequence for this turn, as the console client reads it too.
SeqPoll poll_sequence(const core::UserSession& session) {
  const auto seq = core::poll_account_seq(session.client);
  if (!seq) return SeqPoll{};
  return SeqPoll{true, seq->seq, seq->locked, seq->wiped_at};
}

std::string pass_note(const core::sync::SyncReport& r) {
  if (r.errors.empty() && r.warnings.empty() && r.downloaded == 0 && r.uploaded == 0 && r.removed_local == 0 &&
      r.trashed_remote == 0 && r.conflicts == 0)
    return "Up to date";
  std::vector<std::string> parts;
  if (r.downloaded) parts.push_back(fmt::format("{} downloaded", r.downloaded));
  if (r.uploaded) parts.push_back(fmt::format("{} uploaded", r.uploaded));
  if (r.removed_local) parts.push_back(fmt::format("{} removed locally", r.removed_local));
  if (r.trashed_remote) parts.push_back(fmt::format("{} trashed on the server", r.trashed_remote));
  if (r.conflicts) parts.push_back(fmt::format("{} conflict(s)", r.conflicts));
  for (const auto* list : {&r.errors, &r.warnings}) {
    if (list->empty()) continue;
    std::string part = list->front();
    if (list->size() > 1) part += fmt::format(" (+{} more)", list->size() - 1);
    parts.push_back(std::move(part));
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

SyncStatus pass_status(const core::sync::SyncReport& r) {
  if (!r.errors.empty()) return SyncStatus::error;
  if (r.uploads_paused) return SyncStatus::storage_full;
  if (!r.warnings.empty()) return SyncStatus::paused;
  return SyncStatus::idle;
}

void offer(ToastThrottle& throttle, const Toast& toast) { (void)offer_toast(throttle, toast, write_log); }

// The toasts after a pass that could not run or failed as a whole.
void count_failed_pass(ToastThrottle& throttle, std::uint32_t failures, const std::string& text) {
  PassOutcome outcome;
  outcome.had_errors = true;
  outcome.error_text = text;
  outcome.failures = failures;
  for (const auto& t : toasts_after_pass(outcome)) offer(throttle, t);
}

void on_session_rejected(RunnerContext& ctx, ToastThrottle& throttle, const std::optional<std::string>& message) {
  write_log(fmt::format("the server no longer accepts this sign-in ({}); stopping sync until the user signs in again",
                        log_escape(message.value_or("session ended"))));
  set_status(*ctx.shared, SyncStatus::error, "Your Sarvo session ended. Open Sarvo and sign in again.");
  offer(throttle, signed_out_toast(message));
  if (ctx.on_session_lost) ctx.on_session_lost(ctx.session, message);
}

// What a pass holds while it runs: the process's one-pass lock and the
// folder's own lock, which the console client's `sarvo sync` takes too, so the
// two never work on one folder at once.
struct PassLocks {
  std::unique_lock<std::mutex> process;
  std::optional<core::FolderLock> folder;
  void reset() {
    folder.reset();
    if (process.owns_lock()) process.unlock();
  }
};

// Waits for both locks, trying every 100 ms; none when told to stop. A folder
// lock that cannot be taken at all fails the pass.
std::optional<std::expected<PassLocks, core::FolderLockError>> take_pass_locks(RunnerContext& ctx) {
  PassLocks locks;
  locks.process = std::unique_lock(pass_lock(), std::try_to_lock);
  bool announced_pass = false;
  bool announced_folder = false;
  const auto announce = [&](bool& announced, const std::string& line) {
    if (std::exchange(announced, true)) return;
    write_log(line);
    set_status(*ctx.shared, SyncStatus::syncing, std::nullopt);
    core::begin_progress(*ctx.shared->progress, "Waiting for the previous sync to stop", 0);
  };
  for (;;) {
    if (ctx.flags->stop.load()) return std::nullopt;
    if (!locks.process.owns_lock()) {
      announce(announced_pass, "waiting for the previous sync pass to stop");
    } else {
      auto folder = core::lock_sync_folder(ctx.folder.local_path);
      if (folder) {
        locks.folder.emplace(std::move(*folder));
        return std::expected<PassLocks, core::FolderLockError>(std::move(locks));
      }
      if (folder.error().kind != core::FolderLockError::Kind::Busy)
        return std::expected<PassLocks, core::FolderLockError>(std::unexpected(std::move(folder.error())));
      announce(announced_folder, fmt::format("waiting for another sync run of {} to finish",
                                             log_escape(ctx.local_path)));
    }
    std::this_thread::sleep_for(kQuietPoll);
    if (!locks.process.owns_lock()) (void)locks.process.try_lock();
  }
}

// The wait at the end of a turn: the back-off or a wake-up, then quiet.
void turn_wait_for(RunnerContext& ctx, std::uint32_t failures) {
  auto& flags = *ctx.flags;
  const auto wait = turn_wait(std::exchange(ctx.again_soon, false), failures);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool woken = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (flags.stop.load()) return;
    if (flags.wake.exchange(false)) {
      woken = true;
      break;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kWaitPoll, deadline - std::chrono::steady_clock::now()));
  }
  if (!woken || flags.run_now.load()) return;
  const auto woke_at = std::chrono::steady_clock::now();
  auto window_end = woke_at + kQuietWindow;
  for (;;) {
    if (quiet_over(woke_at, window_end, std::chrono::steady_clock::now()) || flags.stop.load()) return;
    std::this_thread::sleep_for(kQuietPoll);
    if (flags.wake.exchange(false)) window_end = std::chrono::steady_clock::now() + kQuietWindow;
  }
}

// What a turn that runs a pass takes from the flags and the decision.
struct TurnPlan {
  TurnDecision decision;
  bool confirm_deletions = false;
  bool restore_missing = false;
};

// A pass's result and when it started.
struct PassRun {
  std::expected<core::sync::SyncReport, core::sync::SyncError> result;
  std::chrono::steady_clock::time_point started;
};

// Whether the folder there now is the one the last completed pass synced.
struct FolderCheck {
  bool was_gone = false;  // seen gone since the last completed pass, or gone now
  bool replaced = false;  // there, but not the folder synced before
};

// The runner thread's loop and the state it keeps from turn to turn; only the
// runner thread touches it.
class Runner {
 public:
  explicit Runner(RunnerContext ctx) : ctx_(std::move(ctx)), flags_(*ctx_.flags), shared_(*ctx_.shared) {}

  void run() {
    while (!flags_.stop.load()) {
      if (!turn()) break;
      // 10. The wait.
      turn_wait_for(ctx_, failures_);
    }
    finish();
  }

 private:
  // One turn up to its wait; false when the runner ends.
  bool turn() {
    retry_dead_watcher();
    if (flags_.paused.load()) return true;
    const auto poll = poll_outside_storage_lock();
    if (!poll) return true;
    const TurnPlan plan = plan_turn(*poll);
    if (!plan.decision.run_pass) {
      was_locked_ = false;
      return true;
    }
    return pass_turn(*poll, plan);
  }

  void finish() {
    write_log("sync stopped");
    if (ctx_.watcher) stop_watcher(*ctx_.watcher);
  }

  // 1. A dead watcher is tried again now and then while the folder is there.
  void retry_dead_watcher() {
    const auto now = std::chrono::steady_clock::now();
    if ((ctx_.watcher && ctx_.watcher->alive->load()) || !watcher_retry_due(last_watcher_attempt_, now)) return;
    std::error_code ec;
    if (!std::filesystem::is_directory(ctx_.folder.local_path, ec)) return;
    last_watcher_attempt_ = now;
    auto fresh = start_watcher(ctx_.local_path, ctx_.pending_change, ctx_.folder_gone, ctx_.flags);
    if (ctx_.watcher) stop_watcher(*ctx_.watcher);
    ctx_.watcher = std::move(fresh);
    if (ctx_.watcher) {
      write_log("folder watcher (re)started");
      ctx_.pending_change->store(true);
    }
  }

  // 2-5. The account's sequence and its storage lock: the poll when the turn
  // goes on to decide, none while the account is locked.
  std::optional<SeqPoll> poll_outside_storage_lock() {
    const SeqPoll poll = poll_sequence(*ctx_.session);
    if (poll.polled) shared_.last_check.store(core::now_unix_secs(), std::memory_order_release);
    if (poll.polled && poll.locked) {
      hold_for_storage_lock();
      return std::nullopt;
    }
    if (was_locked_ && !poll.polled) return std::nullopt;  // the lock holds until a poll says otherwise
    if (was_locked_) write_log("the account is within its storage limit again: sync resumes");
    return poll;
  }

  void hold_for_storage_lock() {
    if (!was_locked_) {
      write_log("the account is over its storage limit: sync is locked until that is fixed");
      offer(throttle_, locked_toast());
    }
    set_status(shared_, SyncStatus::over_limit,
               "Your account is over its storage limit, so syncing is paused and nothing on this computer "
               "will change. Free up space on the web or choose a plan; syncing resumes by itself.");
    was_locked_ = true;
  }

  // 6-7. Decide, taking the one-shot flags whether a pass runs or not.
  TurnPlan plan_turn(const SeqPoll& poll) {
    const bool run_now = flags_.run_now.exchange(false);
    TurnPlan plan;
    plan.confirm_deletions = flags_.accept_deletions.exchange(false);
    plan.restore_missing = flags_.restore_missing.exchange(false);
    const bool pending = ctx_.pending_change->exchange(false);
    TurnInput in;
    in.poll = poll;
    in.have_previous_seq = have_previous_seq_;
    in.previous_seq = previous_seq_;
    in.forced = run_now || was_locked_;
    in.pending_change = pending;
    in.last_full_listing = last_full_listing_;
    in.now = std::chrono::steady_clock::now();
    plan.decision = decide_turn(in);
    return plan;
  }

  // 8-9. The pass under its locks and what follows it; false when the runner ends.
  bool pass_turn(const SeqPoll& poll, const TurnPlan& plan) {
    // 8. One pass at a time in the whole process.
    auto taken = take_pass_locks(ctx_);
    if (!taken) return false;
    if (!*taken) {
      count_folder_lock_failure(taken->error());
      return true;
    }
    PassLocks& lock = **taken;
    const FolderCheck folder = check_folder();
    // 9. The pass.
    auto [result, started] = run_pass(poll, plan, folder.replaced);
    note_synced_folder(result, folder.was_gone);
    bool ended = false;
    if (!result) ended = after_failed_pass(result.error());
    else if (result->stopped) after_stopped_pass(*result, started);
    else ended = after_completed_pass(*result, started);
    if (ended || flags_.stop.load()) {
      lock.reset();
      return false;
    }
    if (plan.decision.full_listing) last_full_listing_ = std::chrono::steady_clock::now();
    have_previous_seq_ = failures_ == 0 && poll.polled;
    lock.reset();
    previous_seq_ = poll.seq;
    was_locked_ = false;
    return true;
  }

  void count_folder_lock_failure(const core::FolderLockError& error) {
    const auto causes = error.causes();
    write_log(fmt::format("sync pass failed: {}{}", log_escape(error.message()),
                          causes.empty() ? std::string() : fmt::format(" ({})", log_escape(causes.front()))));
    set_status(shared_, SyncStatus::error, fmt::format("Sync error: {}", error.message()));
    ++failures_;
    count_failed_pass(throttle_, failures_, error.message());
  }

  // A folder deleted and made again holds none of what was synced: its
  // items are brought back from the web, never taken for deletions.
  FolderCheck check_folder() {
    const auto there = folder_there(ctx_.folder.local_path);
    FolderCheck check;
    check.was_gone = ctx_.folder_gone->exchange(false) || !there.there();
    check.replaced = there.there() && (check.was_gone || (synced_folder_.there() && synced_folder_ != there));
    if (check.replaced)
      write_log("the synced folder was removed and made again: what is missing from it comes back from the web");
    return check;
  }

  // A cancelled pass comes back as a stopped report.
  PassRun run_pass(const SeqPoll& poll, const TurnPlan& plan, bool replaced) {
    core::set_progress(*ctx_.session, shared_.progress);
    set_status(shared_, SyncStatus::syncing, std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    core::sync::SyncOptions options;
    if (poll.polled) options.wiped_at = poll.wiped_at;
    options.settle_time = std::chrono::seconds(3);
    options.progress = shared_.progress;
    options.cancel = std::shared_ptr<std::atomic<bool>>(ctx_.flags, &flags_.stop);
    options.free_space = [](const std::filesystem::path& p) { return platform::free_bytes(p); };
    options.full_listing = plan.decision.full_listing;
    options.confirm_deletions = plan.confirm_deletions;
    options.restore_missing = plan.restore_missing || replaced;
    core::begin_progress(*shared_.progress, "Checking for changes", 0);
    auto result = core::sync::sync_pass(*ctx_.session, ctx_.folder, options);
    core::clear_progress(*shared_.progress);
    if (!result && result.error().is_cancelled()) {
      core::sync::SyncReport stopped;
      stopped.stopped = true;
      result = std::move(stopped);
    }
    return PassRun{std::move(result), started};
  }

  void note_synced_folder(const std::expected<core::sync::SyncReport, core::sync::SyncError>& result,
                          bool was_gone) {
    if (result && !result->stopped) synced_folder_ = folder_there(ctx_.folder.local_path);
    else if (was_gone) ctx_.folder_gone->store(true);  // still to be found back
  }

  // True when the server no longer accepts the session: the runner ends.
  bool after_failed_pass(const core::sync::SyncError& error) {
    const auto text = error.message();
    write_log(fmt::format("sync pass failed: {}", log_escape(text)));
    const core::ApiError* api = error.api();
    if (api && core::is_auth_failure(*api) && !flags_.stop.load()) {
      on_session_rejected(ctx_, throttle_, core::sync::server_message(error));
      return true;
    }
    set_status(shared_, SyncStatus::error, fmt::format("Sync error: {}", text));
    ++failures_;
    count_failed_pass(throttle_, failures_, text);
    return false;
  }

  void after_stopped_pass(const core::sync::SyncReport& r, std::chrono::steady_clock::time_point started) {
    publish_progress(shared_);
    write_log(fmt::format("sync pass stopped after {:.1f}s ({} uploaded, {} downloaded before that)",
                          seconds_since(started), r.uploaded, r.downloaded));
    set_status(shared_, SyncStatus::idle, "Stopped");
  }

  // True when the server no longer accepts the session: the runner ends.
  bool after_completed_pass(const core::sync::SyncReport& r, std::chrono::steady_clock::time_point started) {
    if (r.busy > 0) {
      ctx_.pending_change->store(true);
      ctx_.again_soon = true;
    }
    log_completed_pass(r, started);
    auto [new_paths, old_paths] = publish_problems(r);
    publish_progress(shared_);
    shared_.guard_held.store(r.guard_held);
    set_status(shared_, pass_status(r), pass_note(r));
    failures_ = r.errors.empty() ? 0 : failures_ + 1;
    if (r.session_rejected && !flags_.stop.load()) {
      on_session_rejected(ctx_, throttle_, r.rejection_message);
      return true;
    }
    PassOutcome outcome;
    outcome.completed = true;
    outcome.problem_paths = std::move(new_paths);
    outcome.previous_problem_paths = std::move(old_paths);
    outcome.uploads_paused = r.uploads_paused;
    outcome.guard_held = r.guard_held;
    outcome.had_errors = !r.errors.empty();
    if (!r.errors.empty()) outcome.error_text = r.errors.front();
    outcome.failures = failures_;
    for (const auto& t : toasts_after_pass(outcome)) offer(throttle_, t);
    return false;
  }

  static void log_completed_pass(const core::sync::SyncReport& r, std::chrono::steady_clock::time_point started) {
    const bool happened = r.downloaded || r.uploaded || r.removed_local || r.trashed_remote || r.conflicts ||
                          !r.errors.empty() || !r.warnings.empty();
    if (happened) {
      write_log(fmt::format("sync pass finished in {:.1f}s: {} uploaded, {} downloaded, {} error(s)",
                            seconds_since(started), r.uploaded, r.downloaded, r.errors.size()));
      if (!r.errors.empty()) write_log(fmt::format("sync pass had errors: {}", quoted_list(r.errors)));
      if (!r.warnings.empty()) write_log(fmt::format("sync pass had warnings: {}", quoted_list(r.warnings)));
    }
    if (!r.problems.empty())
      write_log(fmt::format("{} item(s) cannot sync: {}", r.problems.size(), problem_list(r.problems)));
  }

  // Replaces the shared problem list with the pass's; gives the paths of the
  // new list and of the one it replaced.
  std::pair<std::vector<std::string>, std::vector<std::string>> publish_problems(const core::sync::SyncReport& r) {
    std::vector<ActivityEvent> problems;
    std::vector<std::string> new_paths, old_paths;
    const auto at = core::now_unix_secs();
    for (const auto& p : r.problems) {
      problems.push_back(ActivityEvent{at, ActivityKind::error, p.path, p.text});
      new_paths.push_back(p.path);
    }
    {
      std::lock_guard problems_lock(shared_.problems_mu);
      for (const auto& p : shared_.problems) old_paths.push_back(p.path);
      shared_.problems = std::move(problems);
    }
    return {std::move(new_paths), std::move(old_paths)};
  }

  RunnerContext ctx_;
  RunnerFlags& flags_;
  RunnerShared& shared_;
  ToastThrottle throttle_;
  std::uint32_t failures_ = 0;
  bool was_locked_ = false;
  bool have_previous_seq_ = false;
  std::uint64_t previous_seq_ = 0;
  std::optional<SteadyTime> last_full_listing_;
  FolderId synced_folder_;  // the folder the last completed pass synced
  SteadyTime last_watcher_attempt_ = std::chrono::steady_clock::now();
};

void runner_main(RunnerContext ctx) {
  write_log(fmt::format("sync started for {} (mode {}, {} folder(s) excluded)", log_escape(ctx.local_path),
                        mode_name(ctx.mode), ctx.folder.excluded.size()));
  Runner(std::move(ctx)).run();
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
  RunnerContext context;
  context.session = std::move(session);
  context.local_path = local_path;
  context.mode = mode;
  context.folder.local_path = local_path;
  context.folder.state_path = state_file_path(state.data_folder, local_path);
  context.folder.excluded = std::move(excluded);
  context.folder.recycle = core::sync::to_trash;
  context.folder.upload_new_only = handle.upload_new_only;
  context.folder.mode = mode;
  context.shared = handle.shared;
  context.flags = handle.flags;
  context.on_session_lost = std::move(on_session_lost);
  context.watcher = start_watcher(local_path, context.pending_change, context.folder_gone, context.flags);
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
