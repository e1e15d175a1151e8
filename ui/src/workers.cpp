/*
 * Turns actions from the screens into service requests and folds the answers back into AppState.
 * Each sender copies what it needs out of the state and hands it to a detached thread, which runs
 * one blocking exchange and posts a WorkerMessage through the ResultSender; apply_message later
 * picks the change by the message's kind. Some answers start the next request: a clean folder
 * check leads to a mount, and a successful sign-in or command leads to a status poll. The threads
 * never touch AppState, so it needs no lock while these functions stay on one thread.
 */
#include "ui/src/workers.h"

#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/src/crypto.h"
#include "ui/src/pipe_client.h"
#include "ui/src/service_start.h"

namespace sarvo::ui {
namespace {

using Kind = WorkerMessage::Kind;

// Only a failed exchange becomes the unexpected text; an Error reply from the service is still a
// value here. The text must pass through unaltered because on_service_error compares it whole with
// kNotRunningText.
std::expected<Response, std::string> exchange(const Request& request) {
  auto reply = service_request(request);
  if (!reply) return std::unexpected(reply.error().message());
  return std::move(*reply);
}

// One detached thread per exchange; it owns copies of the request and the
// sender only.
void spawn_worker(const ResultSender& results, Kind kind, Request request, std::string path = {},
                  bool from_poll = false) {
  std::thread([results, kind, request = std::move(request), path = std::move(path), from_poll] {
    WorkerMessage message{kind, exchange(request), path, from_poll};
    results->send(std::move(message));
  }).detach();
}

// Runs only after an Ok sign-in or sign-out. When a code is asked for, the password has to stay,
// since send_verify sends the whole login again with the code added.
void wipe_secrets(AppState& state) {
  core::wipe(state.password);
  core::wipe(state.code);
}

void send_login(AppState& state, std::optional<std::string> code) {
  state.busy = true;
  state.banner.reset();
  Request::Login login{state.server, state.email, state.password, std::move(code), state.remember_device};
  spawn_worker(state.results, Kind::SignInResult, Request{std::move(login)});
}

// Defined by exclusion: a new Screen value counts as signed in unless it is listed here.
bool signed_in_screen(Screen screen) {
  return screen != Screen::SignInScreen && screen != Screen::TwoStepScreen &&
         screen != Screen::NotRunningScreen;
}

// Leaving the not-running screen comes first so that the tests below see the sign-in screen. With
// a signed-in account and a saved folder, one status thus goes from NotRunningScreen through
// SignInScreen to StatusScreen.
void apply_status(AppState& state, DaemonStatus status) {
  state.service_seen = true;
  if (state.screen == Screen::NotRunningScreen) {
    state.screen = Screen::SignInScreen;
    state.focus_request = true;
  }
  if (!status.logged_in_as) {
    // A signed-out status leaves the sign-in and two-step screens alone, so a poll answered while
    // the user types does not clear the email or drop the code step.
    if (signed_in_screen(state.screen)) {
      state.screen = Screen::SignInScreen;
      state.focus_request = true;
      state.email.clear();
    }
  } else {
    state.email = *status.logged_in_as;
    // Someone already past sign-in stays on the current screen; only the first signed-in status
    // chooses one.
    if (!signed_in_screen(state.screen)) {
      state.screen =
          status.syncing_path || status.saved_path ? Screen::StatusScreen : Screen::FoldersScreen;
    }
  }
  // A folder being synced wins over a saved one. With neither, the folder and exclusions in the
  // state stay as they are.
  if (status.syncing_path) {
    state.folder_path = *status.syncing_path;
    state.excluded_set = {status.excluded.begin(), status.excluded.end()};
  } else if (status.saved_path) {
    state.folder_path = *status.saved_path;
    state.excluded_set = {status.saved_excluded.begin(), status.saved_excluded.end()};
  }
  if (const auto mode = status.mode ? status.mode : status.saved_mode) {
    state.mode = *mode;
    state.upload_new_only = status.syncing_path ? status.upload_new_only : status.saved_upload_new_only;
  }
  state.snapshot = std::move(status);
}

// Walks down by path prefix and returns a pointer into the tree, or null when a level on the way
// is not loaded. The prefix must end at a slash: "Photos2/a" does not enter "Photos", because the
// character at index 6 is '2'. The pointer lasts only until the children list holding it is
// rebuilt.
WebFolder* find_folder(WebFolder& node, std::string_view path) {
  if (node.path == path) return &node;
  if (!node.children) return nullptr;
  for (auto& child : *node.children) {
    if (path == child.path || (path.starts_with(child.path) && path.size() > child.path.size() &&
                               path[child.path.size()] == '/')) {
      return find_folder(child, path);
    }
  }
  return nullptr;
}

void apply_folder_list(AppState& state, const std::string& path, const Response& reply) {
  // The root has an empty path, so creating it before the lookup lets the first top-level answer
  // find its node. The error branch drops it again.
  if (path.empty() && !state.web_tree) state.web_tree = WebFolder{};
  WebFolder* node = state.web_tree ? find_folder(*state.web_tree, path) : nullptr;
  if (const auto* folders = std::get_if<Response::Folders>(&reply.value)) {
    if (path.empty()) state.web_tree_requested = false;
    if (node == nullptr) return;  // the tree was reloaded meanwhile
    node->requested = false;
    node->error.reset();
    // Starts a fresh list, so a repeated answer adds no duplicates. A folder without subfolders
    // ends with an empty list, which differs from no list at all, meaning not loaded.
    node->children.emplace();
    for (const auto& name : folders->names) {
      node->children->push_back(WebFolder{name, path.empty() ? name : path + "/" + name, {}, {}, false});
    }
  } else if (const auto* error = std::get_if<Response::Error>(&reply.value)) {
    if (path.empty()) {
      state.web_tree_error = error->message;
      state.web_tree_requested = false;
      state.web_tree.reset();
    } else if (node != nullptr) {
      node->requested = false;
      node->error = error->message;
    }
  }
}

}  // namespace

void poll_status(AppState& state, Clock::time_point now) {
  state.last_poll = now;
  if (state.status_outstanding) {
    // Asked for again once the outstanding one answers (a sign-in's status
    // must still arrive on a screen that does not poll by itself).
    state.status_again = true;
    return;
  }
  state.status_outstanding = true;
  // The final true marks the answer as a poll's, which is what lets apply_message clear
  // status_outstanding; without it every later poll would stop at the check above.
  spawn_worker(state.results, Kind::StatusResult, Request{Request::Status{}}, {}, true);
}

void send_sign_in(AppState& state) { send_login(state, std::nullopt); }

void send_verify(AppState& state) { send_login(state, state.code); }

// An Ok answer takes the same path as a login's: secrets are wiped and a status poll follows,
// whose signed-out answer brings back the sign-in screen.
void send_sign_out(AppState& state) {
  state.busy = true;
  state.banner.reset();
  spawn_worker(state.results, Kind::SignInResult, Request{Request::Logout{}});
}

void send_mount(AppState& state, bool confirmed) {
  state.busy = true;
  state.banner.reset();
  state.pending_confirmation.reset();
  Request::Mount mount;
  mount.local_path = state.folder_path;
  mount.mode = state.mode;
  // Only the option that belongs to the mode is filled in; the other keeps its default in the
  // request.
  if (state.mode == SyncMode::backup_only) {
    mount.upload_new_only = state.upload_new_only;
  } else {
    mount.excluded.assign(state.excluded_set.begin(), state.excluded_set.end());
  }
  mount.confirmed = confirmed;
  spawn_worker(state.results, Kind::CommandResult, Request{std::move(mount)});
}

void send_command(AppState& state, const Request& request) {
  state.banner.reset();
  if (std::holds_alternative<Request::SyncNow>(request.value)) state.last_sync_now = Clock::now();
  spawn_worker(state.results, Kind::CommandResult, request);
}

void send_check_folder(AppState& state) {
  state.banner.reset();
  spawn_worker(state.results, Kind::FolderCheckResult,
               Request{Request::CheckFolder{state.folder_path, state.mode}});
}

void load_folders(const ResultSender& results, const std::string& path) {
  spawn_worker(results, Kind::FolderListResult, Request{Request::ListFolders{path}}, path);
}

void start_service_retry(AppState& state) {
  state.busy = true;
  state.banner.reset();
  // ensure_service runs on the worker too, so the window keeps drawing. The status is sent with
  // from_poll false because status_outstanding was not set for it, and must not be cleared on
  // behalf of another poll.
  std::thread([results = state.results] {
    ensure_service();
    results->send(WorkerMessage{Kind::StatusResult, exchange(Request{Request::Status{}}), {}, false});
  }).detach();
}

bool service_outdated(const AppState& state) {
  return state.snapshot.logged_in_as.has_value() && state.snapshot.daemon_version != kVersion;
}

void on_service_error(AppState& state, std::string_view text) {
  if (text == kNotRunningText) {
    if (state.service_seen) {
      state.quit_requested = true;
    } else {
      state.screen = Screen::NotRunningScreen;
    }
    return;
  }
  state.banner = fmt::format(
      "The Sarvo background service did not answer properly ({}). It may be an older version still "
      "running: quit Sarvo from the tray icon and open it again.",
      text);
}

void apply_message(AppState& state, WorkerMessage message) {
  bool poll_again = false;
  // Done before looking at the result, so a failed poll also frees the slot for the next one.
  // However many polls were asked for meanwhile, one follows.
  if (message.kind == Kind::StatusResult && message.from_poll) {
    state.status_outstanding = false;
    poll_again = std::exchange(state.status_again, false);
  }
  if (!message.result) {
    // The top level may be asked for again; the failure shows as the banner.
    if (message.kind == Kind::FolderListResult && message.path.empty()) state.web_tree_requested = false;
    on_service_error(state, message.result.error());
  } else {
    Response& reply = *message.result;
    const auto* error = std::get_if<Response::Error>(&reply.value);
    switch (message.kind) {
      case Kind::SignInResult:
        if (error) {
          state.banner = error->message;
          // Back into the form for the retry: the password, or the code.
          state.focus_request = true;
        } else if (std::holds_alternative<Response::TotpRequired>(reply.value)) {
          state.screen = Screen::TwoStepScreen;
          state.focus_request = true;
        } else if (std::holds_alternative<Response::Ok>(reply.value)) {
          wipe_secrets(state);
          poll_status(state);
        }
        break;
      case Kind::CommandResult:
        if (error) {
          state.banner = error->message;
        } else if (std::holds_alternative<Response::Ok>(reply.value)) {
          state.screen = Screen::StatusScreen;
          poll_status(state);
        }
        break;
      case Kind::FolderCheckResult:
        if (const auto* check = std::get_if<Response::FolderCheck>(&reply.value)) {
          if (check->problem) {
            state.banner = *check->problem;
          } else if (check->warnings.empty()) {
            // No warnings means nothing to ask, so the mount goes out as confirmed. Otherwise the
            // warnings wait together with the folder and mode they were given for.
            send_mount(state, true);
          } else {
            state.pending_confirmation = PendingConfirmation{check->warnings, state.folder_path, state.mode};
          }
        } else if (error) {
          // A service that predates the check: its mount checks the folder.
          send_mount(state, false);
        }
        break;
      case Kind::StatusResult:
        if (auto* status = std::get_if<Response::Status>(&reply.value)) {
          apply_status(state, std::move(status->status));
        }
        break;
      case Kind::FolderListResult:
        apply_folder_list(state, message.path, reply);
        break;
    }
  }
  // Comes last so that the finished status is applied first and a quit it caused stops the repeat.
  if (poll_again && !state.quit_requested) poll_status(state);
}

}  // namespace sarvo::ui
