/*
 * Answers the fixed questions about each screen, carries worker answers to the GUI thread through
 * a locked queue, and builds the starting state. The screen functions depend on nothing but their
 * arguments, so a new screen needs a case in both switches and a decision in both boolean lists.
 * make_app_state sets just the fields that depend on the environment; the others keep their member
 * initialisers.
 */
#include "ui/src/app_state.h"

#include "platform/env.h"

namespace sarvo::ui {

std::string_view screen_title(Screen screen, const DaemonStatus& snapshot) {
  switch (screen) {
    case Screen::SignInScreen: return "Sign in";
    case Screen::TwoStepScreen: return "Two-step verification";
    case Screen::FoldersScreen: return snapshot.saved_path ? "Folders" : "Set up syncing";
    case Screen::StatusScreen: return "Status";
    case Screen::LeaveOutScreen: return "Files to leave out";
    case Screen::AccountScreen: return "Account";
    case Screen::NotRunningScreen: return "Sarvo isn't running";
  }
  // Reached for a value outside the enumeration; the width function falls back to sign-in too.
  return "Sign in";
}

float screen_width(Screen screen) {
  switch (screen) {
    case Screen::SignInScreen:
    case Screen::TwoStepScreen: return 380;
    case Screen::FoldersScreen:
    case Screen::StatusScreen:
    case Screen::LeaveOutScreen: return 680;
    case Screen::AccountScreen: return 520;
    case Screen::NotRunningScreen: return 420;
  }
  return 380;
}

bool has_brand_column(Screen screen) {
  return screen == Screen::SignInScreen || screen == Screen::TwoStepScreen ||
         screen == Screen::NotRunningScreen;
}

bool screen_polls(Screen screen) {
  return screen == Screen::SignInScreen || screen == Screen::StatusScreen ||
         screen == Screen::AccountScreen;
}

void MessageChannel::send(WorkerMessage message) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(message));
}

std::optional<WorkerMessage> MessageChannel::try_receive() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  // The message is moved out first, because pop_front destroys the element.
  WorkerMessage out = std::move(queue_.front());
  queue_.pop_front();
  return out;
}

std::string default_folder_path() {
  const auto home = platform::get_env("HOME");
  if (home && !home->empty()) return (std::filesystem::path(*home) / "Sarvo").string();
  return (platform::temp_dir() / "Sarvo").string();
}

std::unique_ptr<AppState> make_app_state() {
  auto state = std::make_unique<AppState>();
  const auto server = platform::get_env("SARVO_SERVER");
  // An empty variable counts as unset.
  state->server = server && !server->empty() ? *server : std::string(SARVO_DEFAULT_SERVER);
  state->folder_path = default_folder_path();
  return state;
}

}  // namespace sarvo::ui
