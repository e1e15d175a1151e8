// The real background service against the real test server, driven over its
// socket as the window drives it.
#include <gtest/gtest.h>

#include <string>

#include "core/src/paths.h"
#include "core/src/session.h"
#include "tests/e2e/service_harness.h"
#include "tests/testserver_client.h"
#include "tests/web_device.h"

namespace sarvo::e2e {
namespace {

using syncd::Request;
using syncd::Response;
using syncd::SyncStatus;
using core::sync::testing::WebDevice;

Response error(std::string text) { return Response{Response::Error{std::move(text)}}; }

class Service : public LiveService {};

TEST_F(Service, SignInSyncSteerAndSignOut) {
  start_service(/*keyring=*/false);
  syncd::DaemonStatus s = status();
  EXPECT_EQ(s.logged_in_as, std::nullopt);
  EXPECT_EQ(s.daemon_version, "0.1.1");
  EXPECT_EQ(reply_to(Request::Mount{sync_folder().string(), core::sync::SyncMode::sync, {}, false, true}),
            error("log in first"));

  // Without a keyring the sign-in works and is not remembered.
  ASSERT_EQ(login(/*remember=*/true), kOk);
  s = status();
  EXPECT_EQ(s.logged_in_as, std::string(kEmail));
  EXPECT_FALSE(s.remembered);
  EXPECT_TRUE(s.plan_name && s.quota_bytes && s.used_bytes);
  EXPECT_FALSE(fs::exists(data() / "device.dat"));
  EXPECT_NE(service_log().find("could not remember device: the keyring is not available"), std::string::npos);

  ASSERT_EQ(reply_to(Request::Mount{sync_folder().string(), core::sync::SyncMode::sync, {}, false, false}), kOk);
  s = status();
  EXPECT_EQ(s.syncing_path, sync_folder().string());
  EXPECT_EQ(s.mode, core::sync::SyncMode::sync);
  EXPECT_TRUE(s.sync_status.has_value());

  // A file written in the folder reaches the web; the watcher sees it.
  { std::ofstream(sync_folder() / "hello.txt") << "hello from the desktop"; }
  WebDevice web = other_device();
  EXPECT_TRUE(eventually([&] { return web.node_at("hello.txt").has_value(); }, 60s)) << service_log();
  EXPECT_TRUE(eventually([&] {
    const auto now = status();
    return now.sync_status == SyncStatus::idle && !now.recent.empty() && now.last_check;
  }, 30s));
  s = status();
  ASSERT_FALSE(s.recent.empty());
  EXPECT_EQ(s.recent.front().path, "hello.txt");
  EXPECT_EQ(s.recent.front().kind, core::ActivityKind::uploaded);

  // A change from the other device comes down after a sync-now.
  web.put("from-web.txt", "made elsewhere");
  EXPECT_EQ(reply_to(Request::SyncNow{}), kOk);
  EXPECT_TRUE(eventually([&] { return fs::exists(sync_folder() / "from-web.txt"); }, 60s)) << service_log();

  // The console client on the same account uploads a file; without a request
  // the next poll turn finds it.
  {
    const fs::path file = dir_.path() / "polled.txt";
    std::ofstream(file) << "found by the poll";
    Env cli_env = isolated_env(dir_.path() / "cli");
    set_env(cli_env, "SARVO_EMAIL", std::string(kEmail));
    set_env(cli_env, "SARVO_PASSWORD", std::string(kPassword));
    const RunResult up = run_program(SARVO_PATH, {"--server", server_->url(), "upload", file.string()}, cli_env);
    ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  }
  EXPECT_TRUE(eventually([&] { return fs::exists(sync_folder() / "polled.txt"); }, 40s)) << service_log();

  // A status carries the 12 newest of the activity records.
  for (int i = 0; i < 20; ++i) std::ofstream(sync_folder() / fmt::format("n{:02}.txt", i)) << i;
  EXPECT_TRUE(eventually([&] { return web.node_at("n19.txt").has_value() && web.node_at("n00.txt"); }, 60s));
  EXPECT_TRUE(eventually([&] { return status().sync_status == SyncStatus::idle; }, 30s));
  s = status();
  ASSERT_EQ(s.recent.size(), 12u);
  for (std::size_t i = 1; i < s.recent.size(); ++i) EXPECT_GE(s.recent[i - 1].at, s.recent[i].at);
  EXPECT_EQ(s.recent.back().path.find("hello"), std::string::npos);

  EXPECT_EQ(reply_to(Request::Pause{}), kOk);
  EXPECT_TRUE(status().paused);
  EXPECT_EQ(reply_to(Request::SyncNow{}), error("Syncing is paused. Resume it first."));
  EXPECT_EQ(reply_to(Request::Resume{}), kOk);
  EXPECT_FALSE(status().paused);
  EXPECT_EQ(reply_to(Request::SyncNow{}), kOk);
  EXPECT_EQ(reply_to(Request::AcceptDeletions{}), kOk);

  EXPECT_EQ(reply_to(Request::Unmount{}), kOk);
  s = status();
  EXPECT_EQ(s.syncing_path, std::nullopt);
  EXPECT_EQ(s.sync_status, std::nullopt);
  EXPECT_EQ(s.saved_path, sync_folder().string());
  EXPECT_EQ(reply_to(Request::ResolveGuard{}), error("nothing is syncing right now"));
  EXPECT_EQ(reply_to(Request::SyncNow{}), error("Nothing is syncing right now."));

  EXPECT_EQ(reply_to(Request::Logout{}), kOk);
  EXPECT_EQ(status().logged_in_as, std::nullopt);
  EXPECT_EQ(stop_service(), 0);

  const std::string log = service_log();
  for (const std::string line :
       {"ipc listening", "logged in as alice@example.com (remember=true)", "syncing paused by the user",
        "syncing resumed by the user", "sync stop requested", "signed out, forgot device", "shutting down"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(Service, RememberedSignInSurvivesARestartWithTheKeyring) {
  start_service(/*keyring=*/true);
  ASSERT_EQ(login(/*remember=*/true, " Alice@Example.COM "), kOk);
  EXPECT_TRUE(status().remembered);
  ASSERT_EQ(reply_to(Request::Mount{sync_folder().string(), core::sync::SyncMode::sync, {}, false, true}), kOk);
  ASSERT_TRUE(fs::exists(data() / "device.dat"));
  EXPECT_EQ(stop_service(), 0);

  // A new process, a new bus and a new keyring daemon on the same keyring files.
  start_service(/*keyring=*/true);
  // The restored session is published first, then the saved folder resumes.
  EXPECT_TRUE(eventually([&] {
    const syncd::DaemonStatus now = status();
    return now.logged_in_as.has_value() && now.syncing_path.has_value();
  }, 30s)) << service_log();
  syncd::DaemonStatus s = status();
  EXPECT_EQ(s.logged_in_as, std::string(kEmail));
  EXPECT_TRUE(s.remembered);
  EXPECT_EQ(s.syncing_path, sync_folder().string());  // the saved folder resumed
  EXPECT_NE(service_log().find("restored remembered session for alice@example.com"), std::string::npos);

  { std::ofstream(sync_folder() / "after-restart.txt") << "still syncing"; }
  WebDevice web = other_device();
  EXPECT_TRUE(eventually([&] { return web.node_at("after-restart.txt").has_value(); }, 60s)) << service_log();

  // Signing out forgets the device: the next start is signed out.
  EXPECT_EQ(reply_to(Request::Logout{}), kOk);
  EXPECT_FALSE(fs::exists(data() / "device.dat"));
  EXPECT_EQ(stop_service(), 0);
  start_service(/*keyring=*/true);
  s = status();
  EXPECT_EQ(s.logged_in_as, std::nullopt);
  EXPECT_FALSE(s.remembered);
  EXPECT_EQ(stop_service(), 0);
}

TEST_F(Service, RemembersOnlyWhatTheKeyringCanOpenAndForgetsALostSession) {
  start_service(/*keyring=*/true);
  ASSERT_EQ(login(/*remember=*/true), kOk);
  ASSERT_EQ(stop_service(), 0);
  // A new login keyring (another desktop account's, or one made anew) cannot
  // open the file: it is kept and nobody is signed in.
  fs::remove_all(root_ / "data" / "keyrings");
  start_service(/*keyring=*/true);
  EXPECT_TRUE(eventually([&] {
    return service_log().find("could not read remembered device: the keyring holds no key for it") !=
           std::string::npos;
  }, 10s)) << service_log();
  EXPECT_EQ(status().logged_in_as, std::nullopt);
  EXPECT_TRUE(fs::exists(data() / "device.dat"));

  // A session the server stops accepting while syncing signs out here.
  ASSERT_EQ(login(/*remember=*/true), kOk);
  ASSERT_EQ(reply_to(Request::Mount{sync_folder().string(), core::sync::SyncMode::sync, {}, false, true}), kOk);
  ASSERT_TRUE(eventually([&] { return status().sync_status == SyncStatus::idle; }, 30s));
  testserver::client::Http http(server_->url());
  ASSERT_EQ(http.post("/__test/account/revoke", {{"email", kEmail}}).status / 100, 2);
  { std::ofstream(sync_folder() / "late.txt") << "after the revoke"; }
  EXPECT_EQ(reply_to(Request::SyncNow{}), kOk);
  // The session goes first, then the runner is stopped: wait for both.
  EXPECT_TRUE(eventually([&] {
    const syncd::DaemonStatus now = status();
    return !now.logged_in_as.has_value() && !now.syncing_path.has_value();
  }, 60s)) << service_log();
  const syncd::DaemonStatus s = status();
  // The runner hands on the server's own words for it.
  EXPECT_EQ(s.signed_out_reason, "Your session has ended. Sign in again.");
  EXPECT_FALSE(s.remembered);
  EXPECT_EQ(s.syncing_path, std::nullopt);
  EXPECT_FALSE(fs::exists(data() / "device.dat"));
  EXPECT_NE(service_log().find("session lost: signing out locally"), std::string::npos);
  // A new sign-in clears the reason and resumes the saved folder.
  ASSERT_EQ(login(/*remember=*/false), kOk);
  EXPECT_EQ(status().signed_out_reason, std::nullopt);
  EXPECT_EQ(status().syncing_path, sync_folder().string());
  EXPECT_EQ(stop_service(), 0);
}

TEST_F(Service, CleanUpWithRemoveDataSignsTheDeviceOutEverywhere) {
  start_service(/*keyring=*/true);
  ASSERT_EQ(login(/*remember=*/true), kOk);
  ASSERT_EQ(stop_service(), 0);
  const std::string instance = core::instance_id_for(data());
  ASSERT_TRUE(keyring_holds(instance));
  testserver::client::Http http(server_->url());
  (void)http.call("DELETE", "/__test/log");

  ServiceProcess clean_up(root_, env_, /*keyring=*/true, {"--uninstall", "--remove-data"});
  EXPECT_EQ(clean_up.wait_exit(30s), 0);
  bool told = false;
  const auto log = http.get("/__test/log").js();
  for (const auto& r : log["requests"])
    if (r["method"] == "POST" && r["path"] == "/api/v1/auth/logout" && r["authorization"].is_string() &&
        r["authorization"].get<std::string>().starts_with("Bearer "))
      told = true;
  EXPECT_TRUE(told) << log.dump();
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_FALSE(keyring_holds(instance));
}

TEST_F(Service, TheGuardsTwoAnswers) {
  start_service(/*keyring=*/false);
  ASSERT_EQ(login(/*remember=*/false), kOk);
  for (int i = 0; i < 6; ++i) std::ofstream(sync_folder() / fmt::format("doc{}.txt", i)) << "text " << i;
  ASSERT_EQ(reply_to(Request::Mount{sync_folder().string(), core::sync::SyncMode::sync, {}, false, true}), kOk);
  WebDevice web = other_device();
  ASSERT_TRUE(eventually([&] { return web.node_at("doc5.txt").has_value() && web.node_at("doc0.txt"); }, 60s));
  ASSERT_TRUE(eventually([&] { return status().sync_status == SyncStatus::idle; }, 30s));

  auto remove_all_docs = [&] {
    for (int i = 0; i < 6; ++i) fs::remove(sync_folder() / fmt::format("doc{}.txt", i));
  };
  auto guard_held = [&] {
    const auto now = status();
    return now.guard_held && now.sync_status == SyncStatus::paused;
  };
  // Restore: the missing items come back from the web.
  remove_all_docs();
  ASSERT_TRUE(eventually(guard_held, 60s)) << service_log();
  EXPECT_TRUE(web.node_at("doc3.txt").has_value());
  EXPECT_EQ(reply_to(Request::ResolveGuard{}), kOk);
  EXPECT_TRUE(eventually([&] { return fs::exists(sync_folder() / "doc3.txt"); }, 60s)) << service_log();
  EXPECT_TRUE(eventually([&] { return !status().guard_held; }, 30s));

  // On purpose: the items go to the web trash.
  ASSERT_TRUE(eventually([&] { return fs::exists(sync_folder() / "doc5.txt") && fs::exists(sync_folder() / "doc0.txt"); }, 60s));
  ASSERT_TRUE(eventually([&] { return status().sync_status == SyncStatus::idle; }, 30s));
  remove_all_docs();
  ASSERT_TRUE(eventually(guard_held, 60s)) << service_log();
  EXPECT_EQ(reply_to(Request::AcceptDeletions{}), kOk);
  EXPECT_TRUE(eventually([&] { return !web.node_at("doc3.txt").has_value(); }, 60s)) << service_log();
  EXPECT_FALSE(fs::exists(sync_folder() / "doc3.txt"));
  const std::string log = service_log();
  EXPECT_NE(log.find("safety guard resolved: restoring missing items from the server"), std::string::npos);
  EXPECT_NE(log.find("mass delete confirmed by the user: moving the missing items to the web trash"), std::string::npos);
  EXPECT_EQ(stop_service(), 0);
}

TEST_F(Service, LoginWithoutRememberAndUnreadableRequests) {
  start_service(/*keyring=*/true);
  EXPECT_EQ(reply_to(Request::Login{server_->url(), std::string(kEmail), "wrong", std::nullopt, false}),
            error("Wrong email or password."));
  ASSERT_EQ(login(/*remember=*/false), kOk);
  EXPECT_FALSE(status().remembered);
  EXPECT_FALSE(fs::exists(data() / "device.dat"));

  // Two-step sign-in: first the request for a code, then the code.
  testserver::client::Http http(server_->url());
  const std::string secret = "JBSWY3DPEHPK3PXP";
  ASSERT_EQ(http.post("/__test/accounts", {{"email", "bob@example.com"}, {"password", "pw"}, {"kdf", "pbkdf2"},
                                           {"totp_secret", secret}})
                    .status / 100,
            2);
  EXPECT_EQ(reply_to(Request::Login{server_->url(), "bob@example.com", "pw", std::nullopt, false}),
            Response{Response::TotpRequired{}});
  EXPECT_EQ(reply_to(Request::Login{server_->url(), "bob@example.com", "pw", "000000", false}),
            error("That code was not accepted. Check the time on your phone and try again."));
  const std::string code = http.get("/__test/totp?secret=" + secret).js()["code"].get<std::string>();
  EXPECT_EQ(reply_to(Request::Login{server_->url(), "bob@example.com", "pw", code, false}), kOk);
  EXPECT_EQ(status().logged_in_as, "bob@example.com");

  // A client that sends garbage gets the fixed answer and the service goes on.
  auto conn = platform::connect_local(root_ / "run" / "sarvo", pipe_, 5s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send_all("{\"cmd\":\"status\"}x\n", 5s));
  auto line = conn->read_line(syncd::kMaxReplyBytes, 5s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, syncd::encode_response(error(std::string(syncd::kBadRequestReply))) + "\n");
  EXPECT_EQ(status().logged_in_as, "bob@example.com");
  EXPECT_EQ(stop_service(), 0);
}

}  // namespace
}  // namespace sarvo::e2e
