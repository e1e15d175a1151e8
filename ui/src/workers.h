// The request senders the screens call on the GUI thread, the worker threads
// that carry each exchange, and apply_message, which applies a finished
// exchange to the state. Every worker gets copies of what it needs and hands
// back exactly one WorkerMessage.
#pragma once

#include <string>
#include <string_view>

#include "ui/src/app_state.h"

namespace sarvo::ui {

// Sends `status` unless one from an earlier poll is still outstanding;
// last_poll becomes `now` either way.
void poll_status(AppState& state, Clock::time_point now = Clock::now());
// login without a code / with the typed code; both set busy, clear banner.
void send_sign_in(AppState& state);
void send_verify(AppState& state);
// logout, answered as a sign-in result; sets busy, clears banner.
void send_sign_out(AppState& state);
// mount of folder_path; sets busy, clears banner and pending_confirmation.
void send_mount(AppState& state, bool confirmed);
// Any other command; clears banner, never
// sets busy; sync_now stamps last_sync_now.
void send_command(AppState& state, const Request& request);
// check_folder of folder_path and mode; the answer leads to send_mount.
void send_check_folder(AppState& state);
// list_folders of a web folder path ("" = top).
void load_folders(const ResultSender& results, const std::string& path);
// Retry on the not-running screen: ensure_service, then one status.
void start_service_retry(AppState& state);

// True when a signed-in status reports a service version other than exactly
// kVersion (an empty version counts as outdated).
[[nodiscard]] bool service_outdated(const AppState& state);

// A failed exchange: the not-running marker closes a window that has seen
// the service, or shows the not-running screen; any other text is a banner.
void on_service_error(AppState& state, std::string_view text);

// Applies one finished exchange (busy is already cleared by the caller).
// Pure except for the requests it sends (poll_status, send_mount).
void apply_message(AppState& state, WorkerMessage message);

}  // namespace sarvo::ui
