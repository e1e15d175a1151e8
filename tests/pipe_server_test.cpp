/*
 * Checks what the background service answers to requests and what each one leaves behind in
 * status, settings and log. Sign-in error texts and folder warnings are tested as plain functions;
 * the Requests tests send whole commands with ask() and then read status(), load_settings() or
 * service_log() for the effect. The commands in a test share one state, so their order counts: a
 * sign-in must come before a mount, and a mount before the steps that steer a running sync. Tests
 * that sign in use a local test server, and the last one sends requests from several threads at
 * once.
 */
#include "syncd/src/pipe_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/src/sync_engine/state.h"
#include "platform/host.h"
#include "syncd/src/sync_runner.h"
#include "tests/service_world.h"

namespace sarvo::syncd {
namespace {

namespace fs = std::filesystem;
using sarvo::testing::error_reply;
using sarvo::testing::ok_reply;
using sarvo::testing::write_text;
using Kind = core::SessionError::Kind;

// Wraps a server answer the way the session layer passes it on. The code picks the sentence and
// the status does not: the two 401 answers below give different texts, and so do the 403 answers
// for an unconfirmed address and a suspended account.
core::SessionError server_error(std::uint16_t status, std::string code, std::string message) {
  return core::SessionError::from_api(core::ApiError::server(status, std::move(code), std::move(message)));
}

// For codes with a sentence of their own the server's message is dropped, so "nope" and "slow
// down" never reach the user. A suspended account shows the server's words instead, and an unknown
// code without a message falls back to the code in brackets, as in "(internal)".
TEST(LoginErrorText, EachFailureHasItsSentence) {
  struct Case {
    std::string_view name;
    core::SessionError error;
    std::string text;
  };
  // The last two rows take the expected text from message() itself, so they check that it is
  // passed on unchanged and leave its wording open.
  const Case cases[] = {
      {"no connection", core::SessionError::from_api(core::ApiError::transport("Couldn't connect to server")),
       "Can't reach Sarvo. Check your internet connection and try again."},
      {"bad credentials", server_error(401, "bad_credentials", "nope"), "Wrong email or password."},
      {"bad code from the server", server_error(401, "bad_totp", "nope"),
       "That code was not accepted. Check the time on your phone and try again."},
      {"bad code", core::SessionError::bad_totp(),
       "That code was not accepted. Check the time on your phone and try again."},
      {"rate limited", server_error(429, "rate_limited", "slow down"),
       "Too many attempts. Wait a few minutes and try again."},
      {"unverified", server_error(403, "email_unverified", ""),
       "Confirm your email address first (see the email we sent you)."},
      {"not verified", server_error(403, "not_verified", "x"),
       "Confirm your email address first (see the email we sent you)."},
      {"suspended with a message", server_error(403, "account_suspended", "Your account is on hold."),
       "Your account is on hold."},
      {"other code without a message", server_error(500, "internal", ""), "Sarvo could not sign you in (internal)."},
      {"answer of the wrong shape", core::SessionError::from_api(core::ApiError::bad_shape("missing token")),
       core::SessionError::from_api(core::ApiError::bad_shape("missing token")).message()},
      {"unsupported kdf", core::SessionError::unsupported_kdf("scrypt"),
       core::SessionError::unsupported_kdf("scrypt").message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(login_error_text(c.error), c.text);
  }
}

class FolderChecks : public sarvo::testing::ServiceWorld {};

TEST_F(FolderChecks, ExistingFilesAreCountedUntilTheFolderHasAStateFile) {
  struct Case {
    std::string_view name;
    int files;
    SyncMode mode;
    std::vector<std::string> warnings;
  };
  // Starts with a space because it is joined to the sentence that gives the count.
  const std::string upload = " They will all be uploaded to your Sarvo drive.";
  // One file needs the singular, 1234 is written with a comma, and 10,001 files are reported as
  // "more than 10,000" instead of an exact number.
  const Case cases[] = {
      {"empty", 0, SyncMode::sync, {}},
      {"one", 1, SyncMode::sync, {"This folder already has 1 file." + upload}},
      {"grouped", 1234, SyncMode::backup_only, {"This folder already has 1,234 files." + upload}},
      {"download only", 2, SyncMode::download_only,
       {"This folder already has 2 files. They stay on this computer and are not uploaded; your Sarvo files are "
        "added next to them."}},
      {"cut short", 10'001, SyncMode::sync, {"This folder already has more than 10,000 files." + upload}},
  };
  // Gives each row a folder of its own, case0, case1 and so on. The check after the loop uses
  // case1 again, so the second row has to keep at least one file.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = sync_folder() / fmt::format("case{}", n++);
    fs::create_directories(folder / "sub");
    // Even numbers go into the folder itself and odd ones into sub, so 1234 files are split into
    // 617 and 617. The expected total is reached only if subfolders are counted too.
    for (int i = 0; i < c.files; ++i) write_text(folder / (i % 2 ? "sub" : ".") / fmt::format("f{}", i), "x");
    fs::create_directory_symlink("/usr", folder / "link");  // never followed, never counted
    const auto result = folder_warnings(data(), folder.string(), c.mode);
    EXPECT_EQ(result.problem, std::nullopt);
    EXPECT_EQ(result.warnings, c.warnings);
  }
  // Once synced (a state file exists) the files are the pass's business.
  const fs::path synced = sync_folder() / "case1";
  // The same folder gave a warning in the loop, so the state file alone makes the difference. Its
  // content is an empty object, which is enough here.
  write_text(state_file_path(data(), synced.string()), "{}");
  EXPECT_TRUE(folder_warnings(data(), synced.string(), SyncMode::sync).warnings.empty());
}

TEST_F(FolderChecks, ProblemsComeAloneAndOtherSyncAppsAreNamed) {
  write_text(sync_folder() / "a-file", "x");
  // A problem means that the folder can't be used at all, so warnings about its content would have
  // no use and the list must stay empty.
  const auto refused = folder_warnings(data(), (sync_folder() / "a-file").string(), SyncMode::sync);
  ASSERT_TRUE(refused.problem);
  EXPECT_TRUE(refused.warnings.empty());

  struct Case {
    std::string_view folder;
    std::string_view app;
  };
  // The app is known by the name of any folder on the path, not just the last: Dropbox/Work and
  // gdrive/My Drive/notes match by a folder higher up. Additions such as " (Firma)" or " -
  // Contoso" after the name are allowed.
  const Case cases[] = {
      {"Dropbox/Work", "Dropbox"},
      {"Dropbox (Firma)/x", "Dropbox"},
      {"OneDrive - Contoso", "OneDrive"},
      {"gdrive/My Drive/notes", "Google Drive"},
      {"iCloud Drive", "iCloud Drive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = sync_folder() / c.folder;
    // The folders stay empty, so no warning about existing files is added and exactly one warning
    // is expected.
    fs::create_directories(folder);
    const auto result = folder_warnings(data(), folder.string(), SyncMode::sync);
    ASSERT_EQ(result.warnings.size(), 1u);
    EXPECT_EQ(result.warnings[0],
              fmt::format("This folder is part of {}. Files that are only online there would be downloaded when Sarvo "
                          "reads them, and two sync apps on one folder can undo each other's changes. A folder of its "
                          "own is safer.",
                          c.app));
  }
  // Merely starting like a known app is not enough. "Dropbox (Firma)" matches, while "dropboxes"
  // goes on with letters and is an ordinary folder.
  EXPECT_TRUE(folder_warnings(data(), (sync_folder() / "dropboxes").string(), SyncMode::sync).warnings.empty());
}

TEST_F(FolderChecks, AnotherAccountsStateFileIsNamed) {
  const std::string folder = sync_folder().string();
  struct Case {
    std::string_view name;
    // The empty text is a different case from none: the state file exists but names no account, so
    // there is no one to warn about.
    std::optional<std::string> account;  // none: no state file
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"no state file", std::nullopt, std::nullopt},
      {"same account in other case", "Alice@Example.com", std::nullopt},
      {"no account", "", std::nullopt},
      {"another account", "bob@example.com",
       "This folder was last synced with another Sarvo account (bob@example.com). Syncing it now copies its files "
       "into alice@example.com's drive."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The rows share one state file, so the one from the row before has to go first, or the rows
    // would depend on their order. If there is no file, remove() just returns false.
    fs::remove(state_file_path(data(), folder), ec);
    if (c.account) {
      core::sync::BaseState base;
      base.version = 1;
      base.account = *c.account;
      write_text(state_file_path(data(), folder), core::sync::format_base_state(base));
    }
    EXPECT_EQ(other_account_warning(data(), folder, "alice@example.com"), c.warning);
  }
  // A state file that can't be parsed names no account, so the result is no warning, not an error.
  write_text(state_file_path(data(), folder), "not json");
  EXPECT_EQ(other_account_warning(data(), folder, "alice@example.com"), std::nullopt);
}

class Requests : public sarvo::testing::ServiceWorld {};

TEST_F(Requests, WithoutSessionOrRunnerEachCommandSaysWhy) {
  using R = Request;
  struct Case {
    std::string_view name;
    R::Variant request;
    Response reply;
  };
  // The rows run in order on one state. The same SyncNow is answered "Nothing is syncing right
  // now." before the pause and "Syncing is paused. Resume it first." after it, and the resume row
  // clears the pause for the rows that follow. The folder check expects whatever
  // check_sync_folder() returns, so its wording is tested in one place only.
  const Case cases[] = {
      {"mount", R::Mount{sync_folder().string(), SyncMode::sync, {}, false, true}, error_reply("log in first")},
      {"list folders", R::ListFolders{""}, error_reply("log in first")},
      {"resolve guard", R::ResolveGuard{}, error_reply("nothing is syncing right now")},
      {"accept deletions", R::AcceptDeletions{}, error_reply("nothing is syncing right now")},
      {"sync now", R::SyncNow{}, error_reply("Nothing is syncing right now.")},
      {"pause", R::Pause{}, ok_reply()},
      {"sync now while paused", R::SyncNow{}, error_reply("Syncing is paused. Resume it first.")},
      {"resume", R::Resume{}, ok_reply()},
      {"unmount", R::Unmount{}, ok_reply()},
      {"check folder", R::CheckFolder{"relative/path", SyncMode::sync},
       Response{Response::FolderCheck{core::check_sync_folder("relative/path", core::protected_folders(), true), {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(c.request), c.reply);
  }
  // Pause with no runner only saves the setting (and resume clears it again).
  EXPECT_EQ(ask(R::Pause{}), ok_reply());
  // Read back from the data folder, so this shows that the pause was saved and would outlast the
  // process.
  EXPECT_TRUE(load_settings(data()).paused);
  EXPECT_TRUE(status().paused);
  EXPECT_FALSE(status().sync_status);

  const DaemonStatus s = status();
  EXPECT_EQ(s.logged_in_as, std::nullopt);
  // The version is a literal and has to be changed together with the service's own, here and in
  // the device label further down.
  EXPECT_EQ(s.daemon_version, "0.1.1");
  EXPECT_EQ(s.plan_name, std::nullopt);

  // A count above zero stands for runners still winding down, and status() then reports the
  // stopping note. It is taken back to zero before the stored note is tested.
  state()->stopping->fetch_add(1);
  EXPECT_EQ(status().note, "Stopping: finishing the file in progress...");
  state()->stopping->fetch_sub(1);
  {
    // The note is shared with the threads that serve requests, so it is written under its mutex.
    // The block ends before status() is called, since status() has to read the note and could wait
    // for the lock held here.
    std::lock_guard lock(state()->note_mu);
    state()->note = "Syncing did not start: x";
  }
  EXPECT_EQ(status().note, "Syncing did not start: x");

  // Start at sign-in: the desktop's autostart entry, and the flag only on success.
  const fs::path entry = root_ / "config" / "autostart" / "sarvo-syncd.desktop";
  EXPECT_EQ(ask(R::SetAutostart{true}), ok_reply());
  EXPECT_TRUE(fs::is_regular_file(entry));
  EXPECT_TRUE(status().autostart);
  EXPECT_EQ(ask(R::SetAutostart{false}), ok_reply());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(status().autostart);
  // A folder with content now has the entry's name, so the file can't be written. The request must
  // fail, and the flag in the status must stay off.
  fs::create_directories(entry / "in-the-way");  // a folder where the file must go
  const Response refused = ask(R::SetAutostart{true});
  ASSERT_TRUE(std::holds_alternative<Response::Error>(refused.value));
  // Only the start is compared, because the reason behind it depends on the system.
  EXPECT_TRUE(std::get<Response::Error>(refused.value).message.starts_with("could not change the setting: "));
  EXPECT_FALSE(status().autostart);

  // Shutdown raises a flag and still gets its answer. It comes last, so no other request in this
  // test meets a state that is about to quit.
  EXPECT_FALSE(quit_requested(*state()));
  EXPECT_EQ(ask(R::Shutdown{}), ok_reply());
  EXPECT_TRUE(quit_requested(*state()));
}

// Against the real test server, with no keyring on the (absent) session bus.
// A process of its own for each: the service log is the process's.
TEST_F(Requests, SignInMountSteerAndSignOut) {
  // The rest runs only where inside_child() is true. The searches below go through the whole log,
  // so lines from another test in the same process could count as hits.
  if (!inside_child()) return;
  start_server();
  EXPECT_EQ(ask(Request::Login{server_->url(), std::string(sarvo::testing::kEmail), "wrong", std::nullopt, false}),
            error_reply("Wrong email or password."));
  EXPECT_NE(service_log().find("login failed for alice@example.com: "), std::string::npos);
  // Credentials never go in the clear to a server that is not this computer.
  EXPECT_EQ(ask(Request::Login{"http://192.0.2.1:9", std::string(sarvo::testing::kEmail), "pw", std::nullopt, false}),
            error_reply("Can't reach Sarvo. Check your internet connection and try again."));
  EXPECT_NE(service_log().find("refusing to send credentials over plain http to 192.0.2.1"), std::string::npos);
  EXPECT_EQ(status().logged_in_as, std::nullopt);

  // The address is typed with spaces and capitals. The session must use the trimmed, lower-case
  // form, while the log line keeps what was typed.
  ASSERT_EQ(login(" Alice@Example.COM ", /*remember=*/true), ok_reply());
  DaemonStatus s = status();
  EXPECT_EQ(s.logged_in_as, "alice@example.com");
  EXPECT_FALSE(s.remembered);  // nothing could be saved, so nothing is remembered
  EXPECT_TRUE(s.plan_name.has_value());
  // Without a keyring the device secret must not end up in a file instead. Signing in still
  // succeeds; it is just not remembered.
  EXPECT_FALSE(fs::exists(data() / "device.dat"));
  const std::string log = service_log();
  EXPECT_NE(log.find("could not remember device: the keyring is not available"), std::string::npos) << log;
  EXPECT_NE(log.find("logged in as  Alice@Example.COM  (remember=true)"), std::string::npos) << log;

  {
    testserver::client::Http http(server_->url());
    const auto log = http.get("/__test/log").js();
    // Built like the service's own label, including the fallback for a machine without a host
    // name, so the two have to change together.
    const std::string label = fmt::format("Sarvo Desktop 0.1.1 ({})", platform::host_name().value_or("unknown-host"));
    // The refused attempt has another status and is passed over. The value is assigned, not
    // combined, so the last successful sign-in decides; there has been one so far.
    bool labelled = false;
    for (const auto& r : log["requests"])
      if (r["path"] == "/api/v1/auth/login" && r["status"] == 200)
        labelled = nlohmann::json::parse(r["body"].get<std::string>()).value("device", "") == label;
    EXPECT_TRUE(labelled) << log.dump();
  }
  EXPECT_EQ(ask(Request::ListFolders{""}), Response{Response::Folders{{}}});

  // Files already in the folder need a confirmation that changes nothing until given.
  write_text(sync_folder() / "old.txt", "kept");
  const Request::Mount mount{sync_folder().string(), SyncMode::sync, {"Photos"}, false, false};
  EXPECT_EQ(ask(mount), error_reply("This folder already has 1 file. They will all be uploaded to your Sarvo "
                                    "drive. Confirm in the Sarvo window to go ahead."));
  EXPECT_EQ(status().saved_path, std::nullopt);
  EXPECT_EQ(status().syncing_path, std::nullopt);
  // A copy that differs in the confirmation alone, so the new answer can come from nothing else.
  Request::Mount confirmed = mount;
  confirmed.confirmed = true;
  ASSERT_EQ(ask(confirmed), ok_reply());
  s = status();
  EXPECT_EQ(s.syncing_path, sync_folder().string());
  EXPECT_EQ(s.saved_path, sync_folder().string());
  EXPECT_EQ(s.excluded, std::vector<std::string>{"Photos"});
  EXPECT_TRUE(s.sync_status.has_value());
  // The status could come from memory, so the settings are read from disk as well. Account and
  // enabled decide whether the folder may be resumed later.
  const Settings saved = load_settings(data());
  EXPECT_EQ(saved.account, "alice@example.com");
  EXPECT_TRUE(saved.enabled);

  // With a runner in place the commands that were refused without one now succeed, except SyncNow
  // during the pause, which gets the same refusal as before.
  EXPECT_EQ(ask(Request::SyncNow{}), ok_reply());
  EXPECT_EQ(ask(Request::ResolveGuard{}), ok_reply());
  EXPECT_EQ(ask(Request::Pause{}), ok_reply());
  EXPECT_EQ(ask(Request::SyncNow{}), error_reply("Syncing is paused. Resume it first."));
  EXPECT_EQ(ask(Request::Resume{}), ok_reply());
  EXPECT_FALSE(status().paused);

  EXPECT_EQ(ask(Request::Unmount{}), ok_reply());
  EXPECT_EQ(status().syncing_path, std::nullopt);
  // Unmounting switches the folder off but keeps its path, as the saved_path check after the
  // sign-out shows.
  EXPECT_FALSE(load_settings(data()).enabled);
  // Resume with no runner resumes the saved folder only while it is enabled.
  EXPECT_EQ(ask(Request::Resume{}), ok_reply());
  EXPECT_EQ(status().syncing_path, std::nullopt);

  EXPECT_EQ(ask(Request::Logout{}), ok_reply());
  s = status();
  EXPECT_EQ(s.logged_in_as, std::nullopt);
  EXPECT_EQ(s.plan_name, std::nullopt);
  EXPECT_EQ(s.saved_path, sync_folder().string());  // the choice stays for the next sign-in
  // The token is given back to the server (off the request's thread).
  EXPECT_TRUE(sarvo::testing::eventually([&] {
    for (const auto& r : server_requests())
      if (r == "POST /api/v1/auth/logout") return true;
    return false;
  }));
  // An ok reply alone does not show what a command did. These lines do, one for each step taken
  // above.
  for (const std::string line : {"sync stop requested", "safety guard resolved: restoring missing items from the server",
                                 "syncing paused by the user", "syncing resumed by the user", "signed out, forgot device"})
    EXPECT_NE(service_log().find(line), std::string::npos) << line;
}

TEST_F(Requests, LoginWithAnotherAccountStopsTheRunnerAndSwitchesTheSavedFolderOff) {
  if (!inside_child()) return;
  start_server();
  // The second account has to exist on the test server before the sign-in below, or the switch
  // would fail for the wrong reason.
  ASSERT_TRUE(control("/__test/accounts", {{"email", "bob@example.com"}, {"password", "pw"}, {"kdf", "pbkdf2"}}));
  ASSERT_EQ(login(std::string(sarvo::testing::kEmail), false), ok_reply());
  ASSERT_EQ(ask(Request::Mount{sync_folder().string(), SyncMode::sync, {}, false, true}), ok_reply());
  ASSERT_TRUE(status().syncing_path);

  // There is no sign-out in between, so the sign-in itself has to notice the other account and
  // stop the runner.
  ASSERT_EQ(ask(Request::Login{server_->url(), "bob@example.com", "pw", std::nullopt, false}), ok_reply());
  const DaemonStatus s = status();
  EXPECT_EQ(s.logged_in_as, "bob@example.com");
  EXPECT_EQ(s.syncing_path, std::nullopt);
  // If the folder stayed enabled, a later resume would sync the first account's files into the
  // second account's drive.
  EXPECT_FALSE(load_settings(data()).enabled);
  EXPECT_NE(service_log().find("a different account signed in: the saved folder is not resumed"), std::string::npos);
}

// Requests from several connections at once, while another signs out and in
// again: every one gets an answer of its kind, and the state stays whole
// (every stopped runner is joined, a last mount syncs). The thread build runs
// it to find races and lock-order inversions between the requests, the
// runners and their joiners.
TEST_F(Requests, ConcurrentRequestsKeepTheStateWhole) {
  if (!inside_child()) return;
  start_server();
  ASSERT_EQ(login(std::string(sarvo::testing::kEmail), false), ok_reply());
  const Request::Mount mount{sync_folder().string(), SyncMode::sync, {}, false, true};
  ASSERT_EQ(ask(mount), ok_reply());

  // Each thread starts at its own place in this list and wraps around after eight entries: thread
  // 2 starts with SyncNow and comes back to it on its ninth turn. Different commands therefore
  // meet.
  const std::vector<Request::Variant> rounds = {Request::Status{}, Request::Pause{},   Request::SyncNow{},
                                                Request::Resume{}, Request::SyncNow{}, Request::Unmount{},
                                                Request::Status{}, mount};
  std::atomic<int> odd_replies{0};
  const auto expect_kind = [&](const Request::Variant& request, const Response& reply) {
    const bool status_asked = std::holds_alternative<Request::Status>(request);
    // An error counts as fitting, because the outcome depends on timing: a mount that arrives
    // between a sign-out and the next sign-in is refused. Only a reply of the wrong kind is odd.
    const bool fits = status_asked ? std::holds_alternative<Response::Status>(reply.value)
                                   : std::holds_alternative<Response::Ok>(reply.value) ||
                                         std::holds_alternative<Response::Error>(reply.value);
    if (!fits) ++odd_replies;
  };
  std::vector<std::thread> connections;
  // The thread number is captured by value, since the loop variable changes while the threads run.
  // The rest is captured by reference and lives until the joins below.
  for (int c = 0; c < 4; ++c)
    connections.emplace_back([&, c] {
      for (int i = 0; i < 12; ++i) {
        const auto& request = rounds[static_cast<std::size_t>(c + i) % rounds.size()];
        expect_kind(request, ask(request));
      }
    });
  // Each turn ends with a sign-in, so the account is signed in when the threads are done. The
  // checks after the joins rely on this.
  connections.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      expect_kind(Request::Logout{}, ask(Request::Logout{}));
      expect_kind(Request::Login{}, login(std::string(sarvo::testing::kEmail), false));
    }
  });
  for (auto& t : connections) t.join();
  EXPECT_EQ(odd_replies.load(), 0);

  ASSERT_EQ(status().logged_in_as, "alice@example.com");
  // It is open whether the last command to win was a mount, an unmount or a sign-out, so a new
  // mount brings the state to a known point first.
  ASSERT_EQ(ask(mount), ok_reply());
  EXPECT_EQ(status().syncing_path, sync_folder().string());
  EXPECT_EQ(ask(Request::Logout{}), ok_reply());
  // The sign-out is answered while runners may still be finishing, so the test waits for the count
  // to reach zero, for up to 60 seconds. A runner that is never joined would keep it above zero.
  EXPECT_TRUE(sarvo::testing::eventually([&] { return state()->stopping->load() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(status().syncing_path, std::nullopt);
}

}  // namespace
}  // namespace sarvo::syncd
