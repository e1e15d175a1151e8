#include "syncd/src/session_restore.h"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/src/api.h"
#include "core/src/crypto.h"
#include "core/src/paths.h"
#include "platform/fs.h"
#include "syncd/src/device_store.h"
#include "syncd/src/log.h"
#include "syncd/src/shell.h"

namespace sarvo::syncd {
namespace {

using namespace std::chrono_literals;

constexpr auto kLookEvery = 100ms;

bool has_session(DaemonState& state) { return current_session(state) != nullptr; }

// Waits `total`, ending early when a login or quit makes the wait moot.
void wait_unless_moot(DaemonState& state, std::chrono::milliseconds total) {
  const auto until = std::chrono::steady_clock::now() + total;
  while (std::chrono::steady_clock::now() < until) {
    if (has_session(state) || quit_requested(state)) return;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kLookEvery, until - std::chrono::steady_clock::now()));
  }
}

// Forgets the device only while no login has published a session since.
void forget_unless_signed_in(DaemonState& state) {
  std::lock_guard device(device_lock());
  if (has_session(state)) return;
  forget_remembered_device(state.data_folder);
}

std::optional<std::uint64_t> non_negative(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto n = it->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::string reason_for_rejection(const core::ApiError& error) {
  if (const auto* reply = error.reply(); reply != nullptr && reply->code == "account_suspended" && !reply->text.empty())
    return reply->text;
  return std::string(kSessionEndedReason);
}

std::optional<std::shared_ptr<core::UserSession>> rebuild_session(DaemonState& state,
                                                                  const RememberedDevice& device) {
  auto raw = core::b64_decode(device.master_b64);
  if (!raw || raw->size() != core::kKeySize) {
    if (raw) core::wipe(*raw);
    write_log("remembered device file is corrupt; forgetting it");
    forget_unless_signed_in(state);
    return std::nullopt;
  }
  core::SecretKey master(std::span<const std::uint8_t, core::kKeySize>(raw->data(), core::kKeySize));
  core::wipe(*raw);
  auto client = core::with_token(core::new_api_client(device.server), device.token);
  auto session = std::make_shared<core::UserSession>(std::move(client), device.email, std::move(master));
  core::set_thumbnailer(*session, &shell_thumbnail);
  return session;
}

}  // namespace

std::mutex& device_lock() {
  static std::mutex mu;
  return mu;
}

AccountInfo account_info_from(const nlohmann::json& me) {
  AccountInfo info;
  info.plan_name = "Free";
  if (!me.is_object()) return info;
  if (const auto plan = me.find("plan"); plan != me.end() && plan->is_object()) {
    if (const auto name = plan->find("name"); name != plan->end() && name->is_string())
      info.plan_name = name->get<std::string>();
  }
  info.quota_bytes = non_negative(me, "quota").value_or(0);
  info.used_bytes = non_negative(me, "used").value_or(0);
  return info;
}

void restore_session(const std::shared_ptr<DaemonState>& state, std::chrono::milliseconds retry) {
  std::optional<RememberedDevice> device;
  for (;;) {
    if (has_session(*state) || quit_requested(*state)) return;
    auto loaded = load_remembered_device(state->data_folder);
    if (loaded) {
      if (!*loaded) return;
      device = std::move(**loaded);
      break;
    }
    // A keyring that is not up yet (right after the desktop sign-in) or
    // locked is waited for like a server that cannot be reached.
    if (!loaded.error().keyring_not_ready()) {
      write_log(fmt::format("could not read remembered device: {}", log_escape(loaded.error().message())));
      return;
    }
    write_log(fmt::format("could not check the remembered session yet ({}); trying again in 30 s",
                          log_escape(loaded.error().message())));
    wait_unless_moot(*state, retry);
  }

  auto restored = rebuild_session(*state, *device);
  if (!restored) return;
  std::shared_ptr<core::UserSession> session = std::move(*restored);
  for (;;) {
    if (has_session(*state) || quit_requested(*state)) return;
    auto account = core::fetch_account(session->client);
    if (account) {
      {
        std::lock_guard device_guard(device_lock());
        std::lock_guard lock(state->session_mu);
        if (state->current_session) return;
        state->current_session = session;
      }
      write_log(fmt::format("restored remembered session for {}", log_escape(device->email)));
      {
        std::lock_guard lock(state->server_url_mu);
        state->server_url = device->server;
      }
      {
        std::lock_guard lock(state->remembered_mu);
        state->remembered = true;
      }
      refresh_account(*state);
      resume_saved_folder(state);
      return;
    }
    if (const auto* reply = account.error().reply(); reply != nullptr && (reply->status == 401 || reply->status == 403)) {
      std::lock_guard device_guard(device_lock());
      if (has_session(*state)) return;
      write_log("remembered session is no longer valid; forgetting it");
      forget_remembered_device(state->data_folder);
      std::lock_guard lock(state->signed_out_reason_mu);
      state->signed_out_reason = reason_for_rejection(account.error());
      return;
    }
    write_log(fmt::format("could not check the remembered session yet ({}); trying again in 30 s",
                          log_escape(account.error().message())));
    wait_unless_moot(*state, retry);
  }
}

void account_refresh_loop(const std::shared_ptr<DaemonState>& state, std::chrono::milliseconds every) {
  for (;;) {
    std::this_thread::sleep_for(every);
    refresh_account(*state);
  }
}

void refresh_account(DaemonState& state) {
  const auto session = current_session(state);
  if (!session) return;
  auto me = core::fetch_account(session->client);
  if (!me) {
    write_log(fmt::format("could not refresh account info: {}", log_escape(me.error().message())));
    return;
  }
  // A sign-out during the call must not bring the old account's figures back.
  if (current_session(state) != session) return;
  std::lock_guard lock(state.account_info_mu);
  state.account_info = account_info_from(*me);
}

void resume_saved_folder(const std::shared_ptr<DaemonState>& state) {
  const auto session = current_session(*state);
  if (!session) return;
  {
    std::lock_guard lock(state->runner_slot_mu);
    if (state->runner_slot) return;
  }
  Settings saved;
  {
    std::lock_guard lock(state->settings_mu);
    saved = state->settings;
  }
  if (saved.enabled && saved.account && *saved.account != session->email) {
    write_log("a different account signed in: the saved folder is not resumed");
    std::lock_guard lock(state->settings_mu);
    state->settings.enabled = false;
    if (auto written = save_settings(state->data_folder, state->settings); !written)
      write_log(fmt::format("could not save settings: {}", log_escape(written.error().message())));
    return;
  }
  if (!saved.enabled || !saved.local_path || !saved.mode) return;
  core::ProtectedFolders folders = core::protected_folders();
  folders.drive_kind = &platform::drive_kind;
  if (auto problem = core::check_sync_folder(*saved.local_path, folders, /*require_drive=*/false)) {
    write_log(fmt::format("the saved folder {} is not resumed: {}", log_escape(*saved.local_path),
                          log_escape(*problem)));
    std::lock_guard lock(state->note_mu);
    state->note = fmt::format("Syncing did not start: {}", *problem);
    return;
  }
  start_runner(*state, session, *saved.local_path, *saved.mode, saved.excluded, saved.upload_new_only,
               saved.paused, session_lost_callback(state));
}

bool sign_out_locally(DaemonState& state, const std::shared_ptr<core::UserSession>& session,
                      const std::optional<std::string>& reason) {
  std::lock_guard device(device_lock());
  {
    std::lock_guard lock(state.session_mu);
    if (!session || state.current_session != session) return false;
    state.current_session.reset();
  }
  write_log("session lost: signing out locally");
  {
    std::lock_guard lock(state.signed_out_reason_mu);
    state.signed_out_reason = reason && !reason->empty() ? *reason : std::string(kSessionEndedReason);
  }
  {
    std::lock_guard lock(state.remembered_mu);
    state.remembered = false;
  }
  {
    std::lock_guard lock(state.account_info_mu);
    state.account_info.reset();
  }
  forget_remembered_device(state.data_folder);
  stop_runner(state);
  return true;
}

void log_out_remembered_device(const std::filesystem::path& data_folder) {
  if (auto device = load_remembered_device(data_folder); device && *device) {
    const auto client = core::with_token(core::new_api_client((*device)->server), (*device)->token);
    (void)core::post_json_unread(client, "/api/v1/auth/logout", nlohmann::json::object());
  }
  forget_remembered_device(data_folder);
}

SessionLostCallback session_lost_callback(std::shared_ptr<DaemonState> state) {
  return [state = std::move(state)](const std::shared_ptr<core::UserSession>& session,
                                    const std::optional<std::string>& server_message) {
    if (sign_out_locally(*state, session, server_message) || !current_session(*state)) return;
    stop_runner(*state);
    resume_saved_folder(state);
  };
}

}  // namespace sarvo::syncd
