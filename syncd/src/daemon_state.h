// The one shared state of the running service: the signed-in session, the
// slot of the current runner, the saved settings, the account's plan and
// usage, the notes and flags the status shows, and the quit flag. Built once
// by the start-up and held (std::shared_ptr) by every service thread for the
// life of the process. Also the bounded wait for stopping runners and the
// orderly exit.
//
// Locking: each part has its own mutex, taken alone and released before the
// next, except that the status reader holds runner_slot_mu while it takes the
// runner record's own locks one at a time. Order: runner_slot_mu before any
// lock of a runner record, never the other way round; nothing that takes the
// runner slot is called while holding it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/session.h"
#include "syncd/src/settings.h"
#include "syncd/src/sync_runner.h"

namespace sarvo::syncd {

// The server the service talks to until a sign-in or a restored device names
// another (the build's one default for every program).
inline constexpr std::string_view kDefaultServer = SARVO_DEFAULT_SERVER;

// How long wait_for_idle waits for stopping runners, and how often it looks.
inline constexpr std::chrono::milliseconds kIdleWait{5000};
inline constexpr std::chrono::milliseconds kIdlePoll{50};

struct AccountInfo {
  std::string plan_name;
  std::uint64_t quota_bytes = 0;
  std::uint64_t used_bytes = 0;
  bool operator==(const AccountInfo&) const = default;
};

class DaemonState {
 public:
  // The service's own: the data folder of this user, the default server,
  // settings from load_settings (which may write settings.json), autostart as
  // the desktop's autostart entry says.
  DaemonState();
  // The same for a given data folder and server, with autostart as given.
  DaemonState(std::filesystem::path data_folder, std::string server_url, bool autostart);
  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;
  ~DaemonState();

  const std::filesystem::path data_folder;

  // Runners told to stop whose thread has not ended yet: stop_runner raises
  // it, the runner's joining thread lowers it. Shared so the joiner can hold
  // it on its own.
  const std::shared_ptr<std::atomic<std::uint32_t>> stopping;
  std::atomic<bool> autostart;

  std::mutex server_url_mu;
  std::string server_url;  // guarded by server_url_mu

  std::mutex session_mu;
  std::shared_ptr<core::UserSession> current_session;  // guarded by session_mu

  std::mutex runner_slot_mu;  // the runner slot
  std::optional<RunnerHandle> runner_slot;  // guarded by runner_slot_mu

  std::mutex account_info_mu;
  std::optional<AccountInfo> account_info;  // guarded by account_info_mu

  std::mutex settings_mu;
  Settings settings;  // guarded by settings_mu

  std::mutex note_mu;
  std::optional<std::string> note;  // guarded by note_mu: shown only while no runner exists

  std::mutex signed_out_reason_mu;
  std::optional<std::string> signed_out_reason;  // guarded by signed_out_reason_mu

  std::mutex remembered_mu;
  bool remembered = false;  // guarded by remembered_mu

  std::mutex quit_mu;
  bool quit = false;  // guarded by quit_mu: set by the shutdown request
};

// True when no stopped runner is still winding down (`stopping` is 0) within
// 5 s, looking every 50 ms; at once, without sleeping, when it already is 0.
[[nodiscard]] bool wait_for_idle(const DaemonState& state);

// The orderly exit: logs "shutting down", stops the runner, waits for idle
// (logging "quitting with a transfer still in flight; it is redone next time"
// when that runs out) and ends the process with code 0 without running static
// destructors under the threads that still run. Never returns.
[[noreturn]] void quit_service(DaemonState& state);

// Small readers and setters of the one-value parts, each under its own lock.
[[nodiscard]] std::shared_ptr<core::UserSession> current_session(DaemonState& state);
[[nodiscard]] bool quit_requested(DaemonState& state);
void request_quit(DaemonState& state);

}  // namespace sarvo::syncd
