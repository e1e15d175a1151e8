// The service's sign-in life outside the requests: the start-up restore of a
// remembered sign-in (retried every 30 s while the server or the keyring is
// not reachable), the account information kept fresh (after every sign-in and
// every 60 s), resuming the saved folder after a sign-in, and the local
// sign-out when the server no longer accepts the session. Called by the
// start-up (the restore and refresh threads), the pipe requests and the tray.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/session.h"
#include "syncd/src/daemon_state.h"
#include "syncd/src/sync_runner.h"

namespace sarvo::syncd {

inline constexpr std::chrono::seconds kRestoreRetry{30};
inline constexpr std::chrono::seconds kAccountRefreshEvery{60};

// The reason shown after the service signed out on its own, when the server
// gave none.
inline constexpr std::string_view kSessionEndedReason =
    "Your Sarvo session ended, so syncing has stopped. Sign in again to carry on.";

// Orders every change of device.dat against the publishing of a session: a
// login holds it from saving its device until its session is published, the
// restore and the local sign-out while they check the session and forget the
// device. So a login always wins: a restore never replaces its session nor
// deletes the file it saved. Taken before session_mu, never while holding a
// DaemonState lock.
[[nodiscard]] std::mutex& device_lock();

// The plan name from "plan"."name" (else "Free"); "quota" and "used" when
// non-negative integers, else 0.
[[nodiscard]] AccountInfo account_info_from(const nlohmann::json& me);

// The restore thread's body: loads device.dat, rebuilds the session and checks
// it with the server until it is accepted (published, then the account is
// refreshed and the saved folder resumed), rejected (the device is forgotten
// and signed_out_reason set) or a login or quit made it moot. Between tries it
// waits `retry`, looking every 100 ms whether a login or quit came.
void restore_session(const std::shared_ptr<DaemonState>& state, std::chrono::milliseconds retry = kRestoreRetry);

// The refresh thread's body: forever, wait `every`, then refresh_account.
[[noreturn]] void account_refresh_loop(const std::shared_ptr<DaemonState>& state,
                                       std::chrono::milliseconds every = kAccountRefreshEvery);

// One refresh: without a session nothing; a failure is logged as "could not
// refresh account info: {}" and the last known information stays.
void refresh_account(DaemonState& state);

// Starts the runner for the saved folder when there is a session, no runner,
// and the settings are enabled for this account; a folder the check refuses
// sets the note "Syncing did not start: {}". Must not be called while holding
// the runner slot.
void resume_saved_folder(const std::shared_ptr<DaemonState>& state);

// Signs out locally when `session` is still the current session (a runner of
// an older session never signs out a newer one): signed_out_reason := reason
// (else kSessionEndedReason), no session, not remembered, no account
// information, device forgotten, runner stopped. Logs "session lost: signing
// out locally". The settings are not touched. True when it signed out.
bool sign_out_locally(DaemonState& state, const std::shared_ptr<core::UserSession>& session,
                      const std::optional<std::string>& reason);

// The clean-up's sign-out: when a remembered device loads, POSTs
// /api/v1/auth/logout with its token (best effort); then forgets the device
// (file and keyring item) in any case.
void log_out_remembered_device(const std::filesystem::path& data_folder);

// What every runner is handed: holds its own reference to the state and calls
// sign_out_locally with the runner's session and the server's message. When
// that session is no longer the current one, the runner would otherwise end
// and stay in the slot while a newer sign-in is valid (a runner keeps the
// session it was started with), so the saved folder is started again under
// the current sign-in.
[[nodiscard]] SessionLostCallback session_lost_callback(std::shared_ptr<DaemonState> state);

}  // namespace sarvo::syncd
