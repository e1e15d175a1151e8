/*
 * Turns requests from the local socket into actions on the shared DaemonState and sends back a
 * response. A listener loop hands each accepted connection to a thread of its own, and
 * answer_request dispatches the request by its type to one command function. Commands therefore
 * run side by side, so they take the state's mutexes in short scopes, one after another; the
 * device lock is the outer one, held around several of them at sign-in. Starting a sync goes
 * through the folder checks, then the saved settings, then the runner. Stopping goes the other
 * way, with the runner first and the settings after it.
 */
#include "syncd/src/pipe_server.h"

#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/crypto.h"
#include "core/src/overloaded.h"
#include "core/src/paths.h"
#include "core/src/sync_engine/state.h"
#include "core/src/sync_engine/web_tree.h"
#include "core/src/text.h"
#include "platform/atomic_file.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/process.h"
#include "syncd/src/device_store.h"
#include "syncd/src/log.h"
#include "syncd/src/pipe_transport.h"
#include "syncd/src/session_restore.h"
#include "syncd/src/sync_runner.h"

namespace sarvo::syncd {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogInFirst = "log in first";
// The answer to both guard commands when the runner slot is empty; trigger_sync_now words the same
// case as a full sentence.
constexpr std::string_view kNothingSyncing = "nothing is syncing right now";
// A state file beyond this is not read for the other-account warning.
constexpr std::uint64_t kMaxStateBytes = 1ull << 30;

Response ok() { return Response{Response::Ok{}}; }
Response error(std::string text) { return Response{Response::Error{std::move(text)}}; }

// A failed save is only logged. The change stays in force in memory and the command that made it
// goes on, so the two differ until a later save succeeds.
void log_save_failure(const std::expected<void, SettingsError>& saved) {
  if (!saved) write_log(fmt::format("could not save settings: {}", log_escape(saved.error().message())));
}

// Changes the settings under their lock and saves them while it is held.
template <typename F>
void change_settings(DaemonState& state, F change) {
  // Held over both the change and the save, so two commands at once cannot write the file in
  // another order than they changed the memory. The callback runs under this lock and should touch
  // nothing but the Settings it is given.
  std::lock_guard lock(state.settings_mu);
  change(state.settings);
  log_save_failure(save_settings(state.data_folder, state.settings));
}

// Returns a copy made under the lock, so callers can go on using the path while another command
// changes the settings.
std::optional<std::string> saved_folder(DaemonState& state) {
  std::lock_guard lock(state.settings_mu);
  return state.settings.local_path;
}

// Adds the platform's drive lookup to the core's list; folder_warnings passes the result on to
// check_sync_folder, which it calls with require_drive set.
core::ProtectedFolders folders_with_drive_kind() {
  core::ProtectedFolders folders = core::protected_folders();
  folders.drive_kind = &platform::drive_kind;
  return folders;
}

// Expects one path component, already in lower case. OneDrive matches by prefix, so "onedrive -
// work" counts; Dropbox needs the exact name or an opening bracket, so "dropbox (personal)" counts
// and "dropbox old" does not. The views returned point at literals and stay valid.
std::optional<std::string_view> sync_app_of_component(const std::string& lower) {
  if (lower.starts_with("onedrive")) return "OneDrive";
  if (lower.starts_with("dropbox (") || lower == "dropbox") return "Dropbox";
  if (lower == "my drive" || lower == "googledrive" || lower == "google drive") return "Google Drive";
  if (lower == "iclouddrive" || lower == "icloud drive") return "iCloud Drive";
  return std::nullopt;
}

// Tries the known OneDrive roots first, then the names in the path. The roots are compared both
// ways: with a root /home/u/OneDrive, the folder /home/u/OneDrive/a lies inside it, and /home/u is
// caught too because it contains the root.
std::optional<std::string_view> other_sync_app(const fs::path& folder, const core::ProtectedFolders& folders) {
  const fs::path canonical = core::canonical_path(folder);
  const std::string key = core::path_key(canonical);
  for (const auto& root : folders.onedrive_roots) {
    const std::string root_key = core::path_key(core::canonical_path(root));
    if (core::is_same_or_inside(key, root_key) || core::is_same_or_inside(root_key, key)) return "OneDrive";
  }
  // Looks at every component below the filesystem root, from the outside in, so
  // /home/u/Dropbox/work/a is recognised by its third component.
  for (const auto& component : canonical.relative_path())
    if (auto app = sync_app_of_component(core::to_lower_full(component.string()))) return app;
  return std::nullopt;
}

struct FileCount {
  std::uint64_t files = 0;
  // Set when the walk ended at a limit; files is then not the full number.
  bool cut_short = false;
};

// Depth first, never through links; unreadable folders and entries are skipped.
FileCount count_files(const fs::path& root) {
  const auto started = Clock::now();
  FileCount count;
  // An explicit stack in place of recursion, so a very deep tree cannot exhaust the thread's call
  // stack.
  std::vector<fs::path> to_visit{root};
  while (!to_visit.empty()) {
    const fs::path folder = std::move(to_visit.back());
    to_visit.pop_back();
    // The chosen folder may itself be a link and is followed. Paths pushed later are longer than
    // root, so this comparison is false for them and links met below are not entered.
    auto listing = platform::list_dir(folder, /*follow_link=*/folder == root);
    if (!listing) continue;
    for (auto& entry : listing->entries) {
      if (!entry.info) continue;
      switch (entry.info->kind) {
        case platform::EntryKind::symlink:
        case platform::EntryKind::none: break;
        case platform::EntryKind::directory: to_visit.push_back(folder / entry.name); break;
        case platform::EntryKind::file:
        case platform::EntryKind::other:
          ++count.files;
          // Tested after counting, so a folder with exactly kFileCountLimit files still gives a
          // full count and the next file cuts it short. The time limit covers slow drives, where
          // few files can take long.
          if (count.files > kFileCountLimit || Clock::now() - started > kFileCountTime) {
            count.cut_short = true;
            return count;
          }
          break;
      }
    }
  }
  return count;
}

std::optional<std::string> existing_files_warning(const fs::path& data_folder, std::string_view path,
                                                  SyncMode mode) {
  std::error_code ec;
  // A state file for this path means the folder was synced before from this data folder, so its
  // files are no surprise and are not counted. An error while looking is treated as no state file.
  if (fs::exists(state_file_path(data_folder, path), ec)) return std::nullopt;
  const fs::path folder(core::trim_unicode_ws(path));
  // A path that is not yet a folder holds nothing to warn about.
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  const FileCount count = count_files(folder);
  if (count.files == 0) return std::nullopt;
  const std::string amount = count.cut_short ? fmt::format("more than {}", core::group_thousands(kFileCountLimit))
                                             : core::group_thousands(count.files);
  // Singular for an exact count of one: 1 gives "1 file", 2 gives "2 files". A count cut short is
  // always plural, since the amount then reads "more than ...".
  const std::string_view noun = !count.cut_short && count.files == 1 ? "file" : "files";
  if (mode == SyncMode::download_only)
    return fmt::format(
        "This folder already has {} {}. They stay on this computer and are not uploaded; your Sarvo files are "
        "added next to them.",
        amount, noun);
  return fmt::format("This folder already has {} {}. They will all be uploaded to your Sarvo drive.", amount, noun);
}

// Folds A to Z only; other bytes must match exactly. "Ab" equals "aB", while an accented letter
// differs from its capital.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// ---- the commands ----

Response do_login(const std::shared_ptr<DaemonState>& state, const Request::Login& r) {
  const std::string label =
      fmt::format("Sarvo Desktop {} ({})", kServiceVersion, platform::host_name().value_or("unknown-host"));
  std::optional<std::string_view> code;
  if (r.code) code = *r.code;
  auto signed_in = core::sign_in(r.server, r.email, r.password, label, code);
  if (!signed_in) {
    // Not treated as a failure: it has its own response type, so the client can send the login
    // again with a code. Nothing has been logged or changed at this point.
    if (signed_in.error().kind == core::SessionError::Kind::TotpRequired) return Response{Response::TotpRequired{}};
    // The log gets the error's own message, escaped; the user gets the friendlier wording from
    // login_error_text.
    write_log(fmt::format("login failed for {}: {}", log_escape(r.email),
                          log_escape(signed_in.error().message())));
    return error(login_error_text(signed_in.error()));
  }
  std::shared_ptr<core::UserSession> session = std::move(*signed_in);
  // Set while the session is still known to this thread alone; once it is published below, other
  // threads may use it.
  core::set_thumbnailer(*session, &shell_thumbnail);

  // Keeps the session that is replaced, so that its e-mail can be compared after the swap. Signing
  // in again to the same account leaves a running sync alone.
  std::shared_ptr<core::UserSession> previous;
  {
    // Saving the device and publishing the session are one step for the restore.
    std::lock_guard device(device_lock());
    // Becomes true only after the device was really saved. When saving fails the sign-in still
    // succeeds, and the status reports the device as not remembered.
    bool remembered = false;
    if (r.remember && session->client.token) {
      RememberedDevice d;
      d.server = r.server;
      d.email = session->email;  // normalised, as the saved folder's account is
      d.token = *session->client.token;
      d.master_b64 = core::b64_encode(session->master_key.bytes());
      if (auto saved = save_remembered_device(state->data_folder, d); saved) {
        remembered = true;
      } else {
        write_log(fmt::format("could not remember device: {}", log_escape(saved.error().message())));
      }
    }
    {
      std::lock_guard lock(state->server_url_mu);
      state->server_url = r.server;
    }
    {
      std::lock_guard lock(state->remembered_mu);
      state->remembered = remembered;
    }
    {
      std::lock_guard lock(state->session_mu);
      // The swap hands the old session out, so it is not destroyed while session_mu is held.
      previous = std::exchange(state->current_session, session);
    }
    {
      std::lock_guard lock(state->signed_out_reason_mu);
      // The reason belonged to the session that ended earlier; left in place, the status would go
      // on showing it beside the new sign-in.
      state->signed_out_reason.reset();
    }
  }
  write_log(fmt::format("logged in as {} (remember={})", log_escape(r.email), r.remember));
  // A runner of another account must not go on syncing under this sign-in.
  if (previous && previous->email != session->email) stop_runner(*state);
  // Runs after the session is published and the device lock released, and after a runner of
  // another account was told to stop.
  refresh_account(*state);
  resume_saved_folder(state);
  return ok();
}

// The order matters: the runner is told to stop before the session is taken away, and the
// remembered device goes last, under its own lock. Signing out with no session is allowed and runs
// the same steps.
Response do_logout(const std::shared_ptr<DaemonState>& state) {
  stop_runner(*state);
  // Keeps the session past the swap, because its token is needed for the server's logout call at
  // the end. The detached thread copies the pointer, so the session lives until that call returns.
  std::shared_ptr<core::UserSession> old;
  {
    std::lock_guard lock(state->session_mu);
    old = std::exchange(state->current_session, nullptr);
  }
  // A pass that does not end in time does not hold up the sign-out; the steps below run either
  // way.
  if (!wait_for_idle(*state)) write_log("sign-out: the sync pass is still finishing a chunk; it stops on its own");
  // Only the enabled flag changes. The folder, mode and exclusions stay saved and still appear in
  // the status.
  change_settings(*state, [](Settings& s) { s.enabled = false; });
  {
    std::lock_guard lock(state->remembered_mu);
    state->remembered = false;
  }
  {
    std::lock_guard lock(state->account_info_mu);
    state->account_info.reset();
  }
  {
    std::lock_guard device(device_lock());
    // Asked again under the device lock, because a login on another connection may have finished
    // since the swap above. It saves its device and publishes its session under this same lock, so
    // a session found here means device.dat is the new one and must stay.
    if (!current_session(*state)) forget_remembered_device(state->data_folder);
  }
  write_log("signed out, forgot device");
  // The token must not stay valid on the server; best effort, off this thread.
  if (old && old->client.token)
    std::thread([old] { (void)core::post_json_unread(old->client, "/api/v1/auth/logout", nlohmann::json::object()); })
        .detach();
  return ok();
}

Response do_mount(const std::shared_ptr<DaemonState>& state, const Request::Mount& r) {
  const auto session = current_session(*state);
  if (!session) return error(std::string(kLogInFirst));
  // The checks are made here too, whether or not the client sent a CheckFolder first, since the
  // folder can have changed in between.
  FolderCheckResult check = folder_warnings(state->data_folder, r.local_path, r.mode);
  if (auto other = other_account_warning(state->data_folder, r.local_path, session->email))
    check.warnings.push_back(std::move(*other));
  // A problem refuses the folder even when the request is confirmed; confirming only gets past
  // warnings.
  if (check.problem) {
    write_log(fmt::format("refused to sync {}: {}", log_escape(r.local_path), log_escape(*check.problem)));
    return error(*check.problem);
  }
  // Nothing has been saved or started yet, so the client can simply repeat the request with
  // confirmed set.
  if (!check.warnings.empty() && !r.confirmed)
    return error(fmt::format("{} Confirm in the Sarvo window to go ahead.", fmt::join(check.warnings, " ")));
  // Must be read before save_mount_settings replaces the saved path, or the pinning would get the
  // new folder as the previous one.
  std::optional<fs::path> previous;
  if (auto saved = saved_folder(*state)) previous = fs::path(*saved);
  // The thread gets its own copies of both paths, as it can outlive the request. Pinning does not
  // delay the sync or change the answer.
  std::thread([folder = fs::path(r.local_path), previous] {
    pin_quick_access(folder, previous, [](std::string_view line) { write_log(line); });
  }).detach();
  // Saved before the runner starts. This also clears a saved pause, in step with the paused=false
  // handed to the runner.
  save_mount_settings(*state, session->email, r.local_path, r.mode, r.excluded, r.upload_new_only);
  start_runner(*state, session, r.local_path, r.mode, r.excluded, r.upload_new_only, /*paused=*/false,
               session_lost_callback(state));
  return ok();
}

// Changes nothing. Problem and warnings go back separately, so the client can tell a refusal from
// something to confirm. Without a session there is no account to compare, and that warning is left
// out.
Response do_check_folder(DaemonState& state, const Request::CheckFolder& r) {
  FolderCheckResult check = folder_warnings(state.data_folder, r.local_path, r.mode);
  if (const auto session = current_session(state)) {
    if (auto other = other_account_warning(state.data_folder, r.local_path, session->email))
      check.warnings.push_back(std::move(*other));
  }
  return Response{Response::FolderCheck{std::move(check.problem), std::move(check.warnings)}};
}

Response do_list_folders(DaemonState& state, const Request::ListFolders& r) {
  const auto session = current_session(state);
  if (!session) return error(std::string(kLogInFirst));
  auto names = core::sync::list_web_folders(*session, r.path);
  if (!names) {
    // The same text goes to the log and the client, but only the log's copy is escaped.
    const std::string text = names.error().message();
    write_log(fmt::format("could not list folders under {}: {}", log_escape(r.path), log_escape(text)));
    return error(text);
  }
  return Response{Response::Folders{std::move(*names)}};
}

// Keeps the session and does not wait for the pass to end; until it has, the status can show the
// "Stopping" note.
Response do_unmount(DaemonState& state) {
  stop_runner(state);
  if (auto saved = saved_folder(state))
    std::thread([folder = fs::path(*saved)] { (void)unpin_quick_access(folder); }).detach();
  // The saved path stays, so the status can still offer the folder after the stop.
  change_settings(state, [](Settings& s) { s.enabled = false; });
  write_log("sync stop requested");
  return ok();
}

// Sets the guard answer's flag and runs a pass at once; the slot stays held
// while the line is logged.
Response answer_guard(DaemonState& state, std::atomic<bool> RunnerFlags::*flag, std::string_view line) {
  // Held from the check to the wake-up, so the flag and the wake-up reach the same runner.
  std::lock_guard lock(state.runner_slot_mu);
  if (!state.runner_slot) return error(std::string(kNothingSyncing));
  (*state.runner_slot->flags).*flag = true;
  // The flag is set first, so the pass started here finds it.
  wake_runner(*state.runner_slot, /*run_now=*/true);
  write_log(line);
  return ok();
}

Response do_set_autostart(DaemonState& state, bool enabled) {
  if (auto changed = apply_autostart(state, enabled); !changed)
    return error(fmt::format("could not change the setting: {}", changed.error().message()));
  // Reached only after the change succeeded, so the log does not claim a state that was refused.
  write_log(fmt::format("start at sign-in: {}", enabled));
  return ok();
}

}  // namespace

// Owns the listener and does not return, so it needs a thread of its own.
void ipc_listener(platform::LocalListener listener, std::shared_ptr<DaemonState> state) {
  write_log("ipc listening");
  for (;;) {
    auto accepted = listener.accept(std::chrono::seconds(60));
    if (!accepted) {
      // At the descriptor limit the connection stays queued and the next
      // accept fails at once: wait instead of spinning.
      std::this_thread::sleep_for(kAcceptBackoff);
      continue;
    }
    // A wait that ended without a connection is no error; the loop just waits again.
    if (!*accepted) continue;
    // A failure to start the thread throws, which ends the process through
    // the failure hook.
    std::thread([state, connection = std::move(**accepted)]() mutable {
      handle_request(state, std::move(connection));
    }).detach();
  }
}

// Runs on the connection's own thread, so a slow command such as a sign-in does not keep others
// from being accepted.
void handle_request(const std::shared_ptr<DaemonState>& state, platform::LocalSocket connection) {
  serve_connection(
      std::move(connection), [&](const Request& request) { return answer_request(state, request); },
      [](std::string_view line) { write_log(line); });
}

Response answer_request(const std::shared_ptr<DaemonState>& state, const Request& request) {
  using R = Request;
  // There is no catch-all handler, so a new request type does not compile until it is handled
  // here.
  return std::visit(
      core::Overloaded{
          [&](const R::Login& r) { return do_login(state, r); },
          [&](const R::Logout&) { return do_logout(state); },
          [&](const R::Mount& r) { return do_mount(state, r); },
          [&](const R::CheckFolder& r) { return do_check_folder(*state, r); },
          [&](const R::ListFolders& r) { return do_list_folders(*state, r); },
          [&](const R::Unmount&) { return do_unmount(*state); },
          [&](const R::ResolveGuard&) {
            return answer_guard(*state, &RunnerFlags::restore_missing,
                                "safety guard resolved: restoring missing items from the server");
          },
          [&](const R::AcceptDeletions&) {
            return answer_guard(*state, &RunnerFlags::accept_deletions,
                                "mass delete confirmed by the user: moving the missing items to the web trash");
          },
          [&](const R::SyncNow&) {
            // A value is the refusal to show; none means the pass was asked for.
            if (auto refused = trigger_sync_now(*state)) return error(std::move(*refused));
            return ok();
          },
          [&](const R::Pause&) {
            apply_pause(state, true);
            write_log("syncing paused by the user");
            return ok();
          },
          [&](const R::Resume&) {
            apply_pause(state, false);
            write_log("syncing resumed by the user");
            return ok();
          },
          [&](const R::SetAutostart& r) { return do_set_autostart(*state, r.enabled); },
          [&](const R::Status&) { return Response{Response::Status{daemon_status(*state)}}; },
          [&](const R::Shutdown&) {
            request_quit(*state);
            return ok();
          },
      },
      request.value);
}

// Copies each part under its own lock, one after the other. The result is therefore not one single
// moment: a command running meanwhile may show in the later parts and not in the earlier ones.
DaemonStatus daemon_status(DaemonState& state) {
  DaemonStatus s;
  if (const auto session = current_session(state)) s.logged_in_as = session->email;
  {
    std::lock_guard lock(state.remembered_mu);
    s.remembered = state.remembered;
  }
  // Remembers the finding past the slot's lock, so the note can be read below without holding two
  // locks.
  bool have_runner = false;
  {
    std::lock_guard lock(state.runner_slot_mu);
    if (state.runner_slot) {
      have_runner = true;
      // Everything about the runner comes from one view taken under the slot's lock, so these
      // fields belong to the same runner. The moves below empty only this local copy.
      RunnerView view = read_runner(*state.runner_slot, kStatusRecent);
      s.syncing_path = std::move(view.local_path);
      s.mode = view.mode;
      s.excluded = std::move(view.excluded);
      s.upload_new_only = view.upload_new_only;
      s.note = std::move(view.note);
      s.recent = std::move(view.recent);
      s.problems = std::move(view.problems);
      s.last_check = view.last_check;
      s.progress = std::move(view.progress);
      s.sync_status = view.status;
      s.guard_held = view.guard_held;
    }
  }
  if (!have_runner) {
    // Without a runner in the slot an old pass may still be ending; while that is so, the fixed
    // text takes the place of the stored note.
    if (state.stopping->load() != 0) {
      s.note = "Stopping: finishing the file in progress...";
    } else {
      std::lock_guard lock(state.note_mu);
      s.note = state.note;
    }
  }
  {
    std::lock_guard lock(state.account_info_mu);
    // Without account details the plan and quota fields keep their defaults.
    if (state.account_info) {
      s.plan_name = state.account_info->plan_name;
      s.quota_bytes = state.account_info->quota_bytes;
      s.used_bytes = state.account_info->used_bytes;
    }
  }
  {
    std::lock_guard lock(state.settings_mu);
    // The saved choices are separate from the runner's fields above: after an Unmount nothing is
    // syncing, yet the saved path is still reported.
    s.saved_path = state.settings.local_path;
    s.saved_mode = state.settings.mode;
    s.saved_excluded = state.settings.excluded;
    s.saved_upload_new_only = state.settings.upload_new_only;
    s.paused = state.settings.paused;
  }
  s.autostart = state.autostart.load();
  s.daemon_version = std::string(kServiceVersion);
  {
    std::lock_guard lock(state.signed_out_reason_mu);
    s.signed_out_reason = state.signed_out_reason;
  }
  return s;
}

std::optional<std::string> trigger_sync_now(DaemonState& state) {
  {
    // Released before the slot is taken. The pause is tested first, so a paused service with no
    // runner answers with the pause.
    std::lock_guard lock(state.settings_mu);
    if (state.settings.paused) return std::string("Syncing is paused. Resume it first.");
  }
  std::lock_guard lock(state.runner_slot_mu);
  if (!state.runner_slot) return std::string("Nothing is syncing right now.");
  wake_runner(*state.runner_slot, /*run_now=*/true);
  return std::nullopt;
}

void apply_pause(const std::shared_ptr<DaemonState>& state, bool paused) {
  // Saved first and whether or not a runner exists, so the choice is kept even when nothing is
  // syncing.
  change_settings(*state, [paused](Settings& s) { s.paused = paused; });
  bool resume_saved = false;
  {
    std::lock_guard lock(state->runner_slot_mu);
    if (state->runner_slot) {
      // Pausing just sets the flag. Resuming clears it before the wake-up, so the pass that starts
      // does not find itself still paused.
      state->runner_slot->flags->paused = paused;
      if (!paused) wake_runner(*state->runner_slot, /*run_now=*/true);
    } else {
      // Resuming with an empty slot has to start the saved folder; pausing with an empty slot
      // needs no more than the saved setting.
      resume_saved = !paused;
    }
  }
  // Outside the slot: resuming takes it again.
  if (resume_saved) resume_saved_folder(state);
}

std::expected<void, ShellError> apply_autostart(DaemonState& state, bool enabled) {
  std::expected<void, ShellError> changed;
  if (enabled) {
    const auto program = platform::program_path();
    // Returns before anything is changed, because the autostart entry needs the program's path.
    // Turning autostart off does not need it.
    if (!program) return std::unexpected(ShellError{"the program's own path cannot be read", {}});
    changed = set_autostart(*program);
  } else {
    changed = remove_autostart();
  }
  // Follows the system only after a successful change, so the status keeps the old value when the
  // change fails.
  if (changed) state.autostart = enabled;
  return changed;
}

FolderCheckResult folder_warnings(const fs::path& data_folder, std::string_view path, SyncMode mode) {
  const core::ProtectedFolders folders = folders_with_drive_kind();
  FolderCheckResult result;
  result.problem = core::check_sync_folder(path, folders, /*require_drive=*/true);
  // A folder that is refused gets no warnings, which also spares the file count.
  if (result.problem) return result;
  if (auto app = other_sync_app(fs::path(core::trim_unicode_ws(path)), folders))
    result.warnings.push_back(fmt::format(
        "This folder is part of {}. Files that are only online there would be downloaded when Sarvo reads them, "
        "and two sync apps on one folder can undo each other's changes. A folder of its own is safer.",
        *app));
  if (auto files = existing_files_warning(data_folder, path, mode)) result.warnings.push_back(std::move(*files));
  return result;
}

std::optional<std::string> other_account_warning(const fs::path& data_folder, std::string_view path,
                                                 std::string_view email) {
  // A missing, unreadable or too large state file gives no warning, so none here means "no other
  // account known", not "same account".
  auto bytes = platform::read_file(state_file_path(data_folder, path), kMaxStateBytes);
  if (!bytes) return std::nullopt;
  auto base = core::sync::parse_base_state(*bytes);
  // An account written with other capitals counts as the same one, and a state without an account
  // cannot be compared.
  if (!base || base->account.empty() || equal_ignoring_ascii_case(base->account, email)) return std::nullopt;
  return fmt::format(
      "This folder was last synced with another Sarvo account ({}). Syncing it now copies its files into {}'s drive.",
      base->account, email);
}

std::string login_error_text(const core::SessionError& error) {
  using K = core::SessionError::Kind;
  if (error.kind == K::BadTotp) return "That code was not accepted. Check the time on your phone and try again.";
  const core::ApiError* api = error.api();
  // Errors that did not come from an API call bring their own message.
  if (api == nullptr) return error.message();
  switch (api->kind) {
    case core::ApiError::Kind::Transport: return "Can't reach Sarvo. Check your internet connection and try again.";
    case core::ApiError::Kind::BadShape: return error.message();
    // Leaves the switch, because a server's answer is worded by its code below.
    case core::ApiError::Kind::Server: break;
  }
  const core::ApiError::Server& reply = *api->reply();
  if (reply.code == "bad_credentials") return "Wrong email or password.";
  if (reply.code == "bad_totp") return "That code was not accepted. Check the time on your phone and try again.";
  if (reply.code == "rate_limited") return "Too many attempts. Wait a few minutes and try again.";
  if (reply.code == "email_unverified" || reply.code == "not_verified")
    return "Confirm your email address first (see the email we sent you).";
  // For codes not listed above the server's own text is used, and the bare code only when that is
  // empty: code "teapot" without text gives "Sarvo could not sign you in (teapot)."
  if (!reply.text.empty()) return reply.text;
  return fmt::format("Sarvo could not sign you in ({}).", reply.code);
}

void save_mount_settings(DaemonState& state, const std::string& email, const std::string& local_path,
                         SyncMode mode, const std::vector<std::string>& excluded, bool upload_new_only) {
  // All fields change under one lock and are saved once, so the file does not pair one folder's
  // path with another's mode or exclusions.
  change_settings(state, [&](Settings& s) {
    s.account = email;
    s.local_path = local_path;
    s.mode = mode;
    s.excluded = excluded;
    s.enabled = true;
    s.paused = false;
    s.upload_new_only = upload_new_only;
  });
}

}  // namespace sarvo::syncd
