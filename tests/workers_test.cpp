// The answer table: each finished exchange applied to a state without a
// window, and the requests it sends next as a scripted service sees them.
#include "ui/src/workers.h"

#include <functional>

#include <gtest/gtest.h>

#include "tests/ui_rig.h"
#include "ui/src/pipe_client.h"

namespace sarvo::ui {
namespace {

using syncd::Request;
using syncd::Response;
using testing::ScriptedService;
using testing::WindowWorld;
using Kind = WorkerMessage::Kind;

// Builds a message whose call succeeded, so result holds a Response even when that Response is an
// Error the service answered with. The path matters for FolderListResult, where it tells which
// folder was listed, with the empty default meaning the top of the web drive.
template <typename Reply>
WorkerMessage reply(Kind kind, Reply value, std::string path = {}) {
  WorkerMessage m;
  m.kind = kind;
  m.result = Response{std::move(value)};
  m.path = std::move(path);
  return m;
}
// Builds the other side of result: no answer at all, just a text. The table depends on this split,
// because the text of a Response::Error reaches the banner as it stands, while a failure text is
// either matched against kNotRunningText or wrapped in a longer sentence.
WorkerMessage failure(Kind kind, std::string text) {
  return WorkerMessage{kind, std::unexpected(std::move(text)), {}, false};
}
WorkerMessage status(DaemonStatus s, bool from_poll = false) {
  return WorkerMessage{Kind::StatusResult, Response{Response::Status{std::move(s)}}, {}, from_poll};
}
// Reports the version this build was compiled with. The edit hook runs last, so a row can override
// any field set here.
DaemonStatus signed_in(std::function<void(DaemonStatus&)> edit = {}) {
  DaemonStatus s;
  s.logged_in_as = "ann@example.com";
  s.daemon_version = std::string(kVersion);
  // Calling an empty std::function throws std::bad_function_call, and the default argument is an
  // empty one.
  if (edit) edit(s);
  return s;
}

// The fixture supplies pipe_, which the scripted services further down are opened on.
class ApplyMessageTest : public WindowWorld {};

TEST_F(ApplyMessageTest, AnswerTable) {
  // A row may leave given empty to start from a default AppState, but check is called without a
  // test and must be set.
  struct Case {
    std::string_view name;
    std::function<void(AppState&)> given;
    WorkerMessage message;
    std::function<void(const AppState&)> check;
  };
  // The failure text, here "connection closed", is embedded in the parentheses. This string has to
  // be declared before the table because one row's lambda captures it by reference.
  const std::string bad_reply =
      "The Sarvo background service did not answer properly (connection closed). It may be an older "
      "version still running: quit Sarvo from the tray icon and open it again.";
  const Case cases[] = {
      {"not running before the service was ever seen", {}, failure(Kind::StatusResult, std::string(kNotRunningText)),
       [](const AppState& s) {
         // With service_seen still false, the not-running text leads to a screen and not to a
         // banner or to closing.
         EXPECT_EQ(s.screen, Screen::NotRunningScreen);
         EXPECT_FALSE(s.banner);
         EXPECT_FALSE(s.quit_requested);
       }},
      {"not running after it was seen closes the window", [](AppState& s) { s.service_seen = true; },
       failure(Kind::CommandResult, std::string(kNotRunningText)),
       [](const AppState& s) {
         // The same text after service_seen asks to quit and leaves the screen alone. The two rows
         // also use different kinds, so the text decides here.
         EXPECT_TRUE(s.quit_requested);
         EXPECT_EQ(s.screen, Screen::SignInScreen);
       }},
      {"any other failure is the banner", {}, failure(Kind::SignInResult, "connection closed"),
       [&](const AppState& s) {
         // banner is an optional, and comparing it directly with a string makes an empty banner
         // fail the check without being dereferenced.
         EXPECT_EQ(s.banner, bad_reply);
         EXPECT_EQ(s.screen, Screen::SignInScreen);
       }},
      {"a refused sign-in keeps the form", [](AppState& s) { s.password = "pw"; },
       reply(Kind::SignInResult, Response::Error{"Wrong e-mail or password."}),
       [](const AppState& s) {
         EXPECT_EQ(s.banner, "Wrong e-mail or password.");
         EXPECT_EQ(s.password, "pw");
       }},
      {"two-step asked for", {}, reply(Kind::SignInResult, Response::TotpRequired{}),
       [](const AppState& s) {
         EXPECT_EQ(s.screen, Screen::TwoStepScreen);
         EXPECT_TRUE(s.focus_request);
       }},
      {"signed in: secrets wiped, status asked for",
       [](AppState& s) {
         s.password = "pw";
         s.code = "123456";
         s.focus_request = false;
       },
       reply(Kind::SignInResult, Response::Ok{}),
       [](const AppState& s) {
         EXPECT_EQ(s.password, "");
         EXPECT_EQ(s.code, "");
         EXPECT_TRUE(s.status_outstanding);
       }},
      {"a sign-in answered with another kind is ignored", {}, reply(Kind::SignInResult, Response::Folders{}),
       [](const AppState& s) {
         // An answer that does not fit its kind must neither move the screen nor trigger the
         // status request that a real sign-in does.
         EXPECT_EQ(s.screen, Screen::SignInScreen);
         EXPECT_FALSE(s.status_outstanding);
       }},
      {"a command done goes to status and asks for it", [](AppState& s) { s.screen = Screen::AccountScreen; },
       reply(Kind::CommandResult, Response::Ok{}),
       [](const AppState& s) {
         EXPECT_EQ(s.screen, Screen::StatusScreen);
         EXPECT_TRUE(s.status_outstanding);
       }},
      {"a refused command is the banner", [](AppState& s) { s.screen = Screen::AccountScreen; },
       reply(Kind::CommandResult, Response::Error{"Nothing is syncing right now."}),
       [](const AppState& s) {
         EXPECT_EQ(s.banner, "Nothing is syncing right now.");
         EXPECT_EQ(s.screen, Screen::AccountScreen);
       }},
      {"a folder with a problem", {}, reply(Kind::FolderCheckResult, Response::FolderCheck{"not a folder", {}}),
       [](const AppState& s) {
         EXPECT_EQ(s.banner, "not a folder");
         // busy staying false shows that no mount was started for the rejected folder.
         EXPECT_FALSE(s.busy);
       }},
      {"a folder with warnings waits for the user",
       [](AppState& s) {
         s.folder_path = "/home/ann/Sarvo";
         s.mode = SyncMode::download_only;
       },
       reply(Kind::FolderCheckResult, Response::FolderCheck{std::nullopt, {"it is large", "it is shared"}}),
       [](const AppState& s) {
         // An ASSERT inside a lambda returns from that lambda only, so the lines below cannot
         // dereference an empty optional and the remaining rows of the table still run.
         ASSERT_TRUE(s.pending_confirmation);
         // The extra parentheses keep the preprocessor from splitting the braced list at its comma
         // into more macro arguments.
         EXPECT_EQ(s.pending_confirmation->warnings, (std::vector<std::string>{"it is large", "it is shared"}));
         // Folder and mode are carried in the pending confirmation itself, with the values the
         // state held when the answer came.
         EXPECT_EQ(s.pending_confirmation->folder, "/home/ann/Sarvo");
         EXPECT_EQ(s.pending_confirmation->mode, SyncMode::download_only);
         EXPECT_FALSE(s.busy);
       }},
      {"a clean folder is mounted at once", {}, reply(Kind::FolderCheckResult, Response::FolderCheck{}),
       [](const AppState& s) { EXPECT_TRUE(s.busy); }},
      {"the top of the web drive listed", [](AppState& s) { s.web_tree_requested = true; },
       reply(Kind::FolderListResult, Response::Folders{{"Docs", "Photos"}}, ""),
       [](const AppState& s) {
         EXPECT_FALSE(s.web_tree_requested);
         ASSERT_TRUE(s.web_tree && s.web_tree->children);
         ASSERT_EQ(s.web_tree->children->size(), 2u);
         // Children of the top take their bare name as path, with no leading slash.
         EXPECT_EQ((*s.web_tree->children)[1].path, "Photos");
       }},
      {"a nested listing lands under its folder",
       [](AppState& s) {
         s.web_tree = WebFolder{};
         // Docs must already be in the tree, with no children known, so that the answer has a node
         // to land under.
         s.web_tree->children = std::vector<WebFolder>{{"Docs", "Docs", std::nullopt, std::nullopt, true}};
       },
       reply(Kind::FolderListResult, Response::Folders{{"2024"}}, "Docs"),
       [](const AppState& s) {
         const WebFolder& docs = (*s.web_tree->children)[0];
         EXPECT_FALSE(docs.requested);
         ASSERT_TRUE(docs.children);
         // Below the top the parent's path is joined on: "Docs" and "2024" give "Docs/2024".
         EXPECT_EQ((*docs.children)[0].path, "Docs/2024");
       }},
      {"the top listing refused", [](AppState& s) { s.web_tree_requested = true; },
       reply(Kind::FolderListResult, Response::Error{"log in first"}, ""),
       [](const AppState& s) {
         // A refused listing has its own error field, unlike a refused sign-in or command, and
         // clears the requested flag as a successful one does.
         EXPECT_EQ(s.web_tree_error, "log in first");
         EXPECT_FALSE(s.web_tree_requested);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    if (c.given) c.given(state);
    // The check follows directly, so it reads flags such as busy and status_outstanding as this
    // call left them.
    apply_message(state, c.message);
    c.check(state);
    EXPECT_TRUE(testing::settle(state));
  }
}

TEST_F(ApplyMessageTest, StatusAnswerSetsScreenFolderAndMode) {
  struct Case {
    std::string_view name;
    Screen from;
    DaemonStatus status;
    Screen to;
    std::string folder;
    std::set<std::string> excluded;
    SyncMode mode;
    bool upload_new_only;
    std::string email;
  };
  const std::string home = "/home/ann/Sarvo";
  const Case cases[] = {
      {"signed in without a folder", Screen::SignInScreen, signed_in(), Screen::FoldersScreen, home, {},
       SyncMode::sync, false, "ann@example.com"},
      {"signed in with a saved folder", Screen::TwoStepScreen, signed_in([](DaemonStatus& s) {
         s.saved_path = "/data/saved";
         s.saved_excluded = {"Old"};
         s.saved_mode = SyncMode::backup_only;
         s.saved_upload_new_only = true;
       }),
       Screen::StatusScreen, "/data/saved", {"Old"}, SyncMode::backup_only, true, "ann@example.com"},
      {"the running folder wins over the saved one", Screen::AccountScreen, signed_in([](DaemonStatus& s) {
         // Path, exclusions, mode and flag are taken as one set. The saved flag is true here, yet
         // the row expects false, because the running settings leave it unset.
         s.syncing_path = "/data/running";
         s.excluded = {"Big", "Tmp"};
         s.mode = SyncMode::download_only;
         s.saved_path = "/data/saved";
         s.saved_mode = SyncMode::backup_only;
         s.saved_upload_new_only = true;
       }),
       Screen::AccountScreen, "/data/running", {"Big", "Tmp"}, SyncMode::download_only, false, "ann@example.com"},
      {"signed out on a signed-in screen", Screen::StatusScreen, DaemonStatus{}, Screen::SignInScreen, home, {},
       SyncMode::sync, false, ""},
      {"signed out stays on two-step", Screen::TwoStepScreen, DaemonStatus{}, Screen::TwoStepScreen, home, {},
       SyncMode::sync, false, "typed@example.com"},
      {"the service back while signed out", Screen::NotRunningScreen, DaemonStatus{}, Screen::SignInScreen, home,
       {}, SyncMode::sync, false, "typed@example.com"},
      {"the service back while signed in", Screen::NotRunningScreen, signed_in(), Screen::FoldersScreen, home, {},
       SyncMode::sync, false, "ann@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    state.screen = c.from;
    state.folder_path = home;
    state.email = "typed@example.com";
    // Starting from false means a true seen below was set by apply_message.
    state.focus_request = false;
    apply_message(state, status(c.status));
    // Holds for signed-out answers too. From then on a not-running failure closes the window, as
    // the answer table shows.
    EXPECT_TRUE(state.service_seen);
    EXPECT_EQ(state.screen, c.to);
    EXPECT_EQ(state.folder_path, c.folder);
    EXPECT_EQ(state.excluded_set, c.excluded);
    EXPECT_EQ(state.mode, c.mode);
    EXPECT_EQ(state.upload_new_only, c.upload_new_only);
    EXPECT_EQ(state.email, c.email);
    EXPECT_EQ(state.snapshot, c.status);
    // Focus is asked for on arriving at sign-in from another screen, or on leaving the not-running
    // screen for any other. That gives true for three rows: Status to SignIn, and both starting at
    // NotRunning. SignIn to Folders gives false.
    EXPECT_EQ(state.focus_request,
              (c.from != c.to && c.to == Screen::SignInScreen) || c.from == Screen::NotRunningScreen);
  }
}

// The literals hold while this build's own version is 0.1.1 and must move with it. "0.1.10" begins
// with that text, so a prefix comparison would wrongly accept it. An empty version counts as
// outdated once someone is signed in, but not before.
TEST_F(ApplyMessageTest, ServiceOutdatedComparesTheVersionExactly) {
  struct Case {
    std::string_view name;
    std::optional<std::string> who;
    std::string version;
    bool outdated;
  };
  const Case cases[] = {
      {"no signed-in status yet", std::nullopt, "", false},
      {"a service without the field", "ann@example.com", "", true},
      {"an older service", "ann@example.com", "0.1.0", true},
      {"a longer version text", "ann@example.com", "0.1.10", true},
      {"the same version", "ann@example.com", "0.1.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    state.snapshot.logged_in_as = c.who;
    state.snapshot.daemon_version = c.version;
    EXPECT_EQ(service_outdated(state), c.outdated);
  }
}

// The requests that follow an answer, as the service receives them.
TEST_F(ApplyMessageTest, AnOldServiceWithoutFolderChecksGetsAnUnconfirmedMount) {
  // The service has to exist before the message is applied, since the answer sets off a request at
  // once. Replies are single lines, hence the newline.
  ScriptedService service(pipe_, syncd::encode_response(Response{Response::Ok{}}) + "\n");
  AppState state;
  state.folder_path = "/home/ann/Sarvo";
  state.mode = SyncMode::sync;
  state.excluded_set = {"B", "A"};
  // An error answer to a folder check is not shown as a banner but taken as leave to mount, with
  // the last Mount field false because the user confirmed nothing.
  apply_message(state, reply(Kind::FolderCheckResult, Response::Error{"this Sarvo service does not understand"}));
  EXPECT_TRUE(state.busy);
  EXPECT_FALSE(state.banner);
  // The request arrives some time after apply_message returns, so the test waits for it, and stops
  // here if it never comes because the next line reads element 0.
  ASSERT_TRUE(testing::eventually([&] { return service.requests().size() == 1; }));
  auto sent = syncd::read_request(service.requests()[0]);
  ASSERT_TRUE(sent);
  // The exclusions were put in as B, A and are expected as A, B, the order in which a std::set
  // iterates.
  EXPECT_EQ(*sent, (Request{Request::Mount{"/home/ann/Sarvo", SyncMode::sync, {"A", "B"}, false, false}}));
}

TEST_F(ApplyMessageTest, MountSendsExclusionsOrTheBackupFlagByMode) {
  ScriptedService service(pipe_, syncd::encode_response(Response{Response::Ok{}}) + "\n");
  AppState state;
  state.folder_path = "/f";
  state.excluded_set = {"X"};
  state.upload_new_only = true;
  state.mode = SyncMode::download_only;
  send_mount(state, true);
  // Changing the mode between the calls also checks that the first request keeps the values from
  // the moment send_mount was called.
  state.mode = SyncMode::backup_only;
  send_mount(state, true);
  ASSERT_TRUE(testing::eventually([&] { return service.requests().size() == 2; }));
  std::vector<Request> sent;
  for (const auto& line : service.requests()) sent.push_back(*syncd::read_request(line));
  // The state holds both an exclusion and the flag throughout. Download sends {"X"} with the flag
  // false, backup sends no exclusions with the flag true, and the final true is the argument given
  // to send_mount.
  const Request download{Request::Mount{"/f", SyncMode::download_only, {"X"}, false, true}};
  const Request backup{Request::Mount{"/f", SyncMode::backup_only, {}, true, true}};
  // The two requests may reach the service in either order, so both are accepted.
  EXPECT_TRUE((sent == std::vector<Request>{download, backup}) || (sent == std::vector<Request>{backup, download}));
}

}  // namespace
}  // namespace sarvo::ui
