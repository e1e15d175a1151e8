// The window's one state record, owned by the GUI thread: what every screen
// reads and writes, the screens with their titles and widths, and the channel
// through which worker threads hand back the answers of the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "syncd/src/protocol.h"

namespace sarvo::ui {

using syncd::DaemonStatus;
using syncd::Request;
using syncd::Response;
using syncd::SyncMode;
using Clock = std::chrono::steady_clock;

// The window's own version; a signed-in service must report exactly this.
inline constexpr std::string_view kVersion = "0.1.1";

enum class Screen : std::uint8_t {
  SignInScreen = 0,
  TwoStepScreen = 1,
  FoldersScreen = 2,
  StatusScreen = 3,
  LeaveOutScreen = 4,
  AccountScreen = 5,
  NotRunningScreen = 6,
};

// "Folders" once a folder is saved, else "Set up syncing" (screen 2); the
// other titles are fixed.
[[nodiscard]] std::string_view screen_title(Screen screen, const DaemonStatus& snapshot);
// Width of the central column in logical px: 380, 380, 680, 680, 680, 520, 420.
[[nodiscard]] float screen_width(Screen screen);
// Screens 0, 1 and 6 show the brand column; 2 to 5 the navigation.
[[nodiscard]] bool has_brand_column(Screen screen);
// The screens that ask for status once a second: sign-in, status, account.
[[nodiscard]] bool screen_polls(Screen screen);

// One finished exchange with the service. `result` is the reply, or the
// display text of a failed exchange.
struct WorkerMessage {
  enum class Kind { SignInResult, CommandResult, FolderCheckResult, StatusResult, FolderListResult };
  Kind kind = Kind::StatusResult;
  std::expected<Response, std::string> result;
  std::string path;        // FolderListResult: the web folder that was listed
  bool from_poll = false;  // StatusResult: the answer to poll_status's request
};

// Unbounded multi-producer channel; sending never blocks and never fails.
class MessageChannel {
 public:
  void send(WorkerMessage message);
  // The oldest message, or none when the channel is empty.
  [[nodiscard]] std::optional<WorkerMessage> try_receive();

 private:
  std::mutex mu_;
  std::deque<WorkerMessage> queue_;  // guarded by mu_
};
using ResultSender = std::shared_ptr<MessageChannel>;

// A folder of the web drive as far as it has been loaded. `children` is none
// until its listing answered.
struct WebFolder {
  std::string name;
  std::string path;  // "/"-separated from the top, no leading "/"
  std::optional<std::vector<WebFolder>> children;
  std::optional<std::string> error;
  bool requested = false;
};

// A folder check answered with warnings, waiting for "Start anyway".
struct PendingConfirmation {
  std::vector<std::string> warnings;
  std::string folder;
  SyncMode mode = SyncMode::sync;
};

struct AppState {
  DaemonStatus snapshot;
  ResultSender results = std::make_shared<MessageChannel>();
  std::string server;  // sent in every login
  std::string email;
  std::string password;
  std::string code;
  std::string folder_path;
  // Fields of the leave-out screen.
  std::string leave_out_rules;
  std::set<std::string> leave_out_presets;
  std::string leave_out_test_name;
  std::optional<std::string> banner;
  std::optional<PendingConfirmation> pending_confirmation;
  std::optional<WebFolder> web_tree;  // the top level; its path is ""
  std::optional<std::string> web_tree_error;
  std::set<std::string> expanded_paths;
  Clock::time_point last_poll = Clock::now() - std::chrono::seconds(10);
  std::optional<Clock::time_point> last_sync_now;
  std::set<std::string> excluded_set;
  bool remember_device = true;
  bool busy = false;
  bool focus_request = true;
  bool service_seen = false;
  bool confirm_stop = false;
  bool upload_new_only = false;
  bool web_tree_requested = false;
  bool quit_requested = false;
  // A status request from poll_status has not answered yet: no second one is
  // sent meanwhile, so a hung service holds one worker, not one per second.
  bool status_outstanding = false;
  bool status_again = false;  // a poll was asked for while one was outstanding
  SyncMode mode = SyncMode::sync;
  Screen screen = Screen::SignInScreen;
};

// "$HOME/Sarvo", or a Sarvo folder in the temporary folder when HOME is unset
// or empty.
[[nodiscard]] std::string default_folder_path();

// A state with the initial values: the server from SARVO_SERVER when set and
// not empty, else the built-in default; the default folder. Sends nothing.
[[nodiscard]] std::unique_ptr<AppState> make_app_state();

}  // namespace sarvo::ui
