// The service's sync runner in this process against the test server: a file
// written in the folder reaches the web through the watcher, a change made by
// the console client comes down within a poll turn, pause and resume, the
// storage lock and a failing sequence poll, stop and the idle wait.
#include "tests/e2e/runner_rig.h"

#include <cstdlib>
#include <functional>

#include "platform/process.h"
#include "syncd/src/notifications.h"

namespace sarvo::syncd {
namespace {

class Runner : public RunnerWorld {};

TEST_F(Runner, SyncsBothWaysAndPauses) {
  start();
  ASSERT_TRUE(eventually([&] { return up_to_date(); }, 30s)) << log_text();
  EXPECT_GE(count("GET", "/api/v1/seq"), 1u);
  EXPECT_NE(log_text().find(fmt::format("] syncing {} (mode Sync)\n", folder_.string())), std::string::npos);

  // A local file goes up with no poll turn to bring it: the sequence did not
  // move, so only the watcher can have started the pass.
  core::sync::testing::write_text(folder_ / "local.txt", "from this computer");
  EXPECT_TRUE(eventually([&] { return web_->node_at("local.txt").has_value(); }, 30s)) << log_text();

  // The console client on the same account changes the web; it comes down.
  const fs::path source = dir_.path() / "remote.txt";
  core::sync::testing::write_text(source, "from the web");
  const auto up = sarvo({"upload", source.string()});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_TRUE(eventually([&] { return core::sync::testing::read_text(folder_ / "remote.txt") == "from the web"; }, 40s))
      << log_text();
  ASSERT_TRUE(eventually([&] { return view().status == SyncStatus::idle; }, 30s));
  const auto recent = view().recent;
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.front().path, "remote.txt");  // newest first
  EXPECT_EQ(recent.front().kind, ActivityKind::downloaded);

  // Paused: no poll and no pass, even when woken; the flags wait for the resume.
  steer([](RunnerHandle& h) { h.flags->paused = true; });
  std::this_thread::sleep_for(300ms);  // a turn already past its pause check finishes first
  const auto polls = count("GET", "/api/v1/seq");
  const auto check = view().last_check;
  core::sync::testing::write_text(folder_ / "while-paused.txt", "held back");
  steer([](RunnerHandle& h) { wake_runner(h, true); });
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count("GET", "/api/v1/seq"), polls);
  EXPECT_EQ(view().last_check, check);
  EXPECT_TRUE(view().paused);
  EXPECT_FALSE(web_->node_at("while-paused.txt").has_value());

  steer([](RunnerHandle& h) {
    h.flags->paused = false;
    wake_runner(h, true);
  });
  EXPECT_TRUE(eventually([&] { return web_->node_at("while-paused.txt").has_value(); }, 30s)) << log_text();
  EXPECT_EQ(sessions_lost_.load(), 0);
}

// The storage lock holds until a poll says otherwise: a failing poll neither
// lifts it nor counts as a check.
TEST_F(Runner, StorageLockHoldsThroughAFailedPoll) {
  start();
  ASSERT_TRUE(eventually([&] { return up_to_date(); }, 30s)) << log_text();
  auto next_turn = [&] { steer([](RunnerHandle& h) { wake_runner(h, false); }); };

  ASSERT_TRUE(server_->set_locked(kEmail, true));
  next_turn();
  ASSERT_TRUE(eventually([&] { return view().status == SyncStatus::over_limit; }, 30s)) << log_text();
  EXPECT_EQ(e2e::count_of(log_text(), "] the account is over its storage limit: sync is locked until that is fixed\n"),
            1u);
  const auto feeds = count("GET", "/api/v1/changes");

  server_->add_fault(testserver::Fault::with_status("GET", "/api/v1/seq", 500).repeat(0));
  const auto check = view().last_check;
  const auto failed_before = count("GET", "/api/v1/seq");
  next_turn();
  ASSERT_TRUE(eventually([&] { return count("GET", "/api/v1/seq") >= failed_before + 1; }, 30s));
  next_turn();
  ASSERT_TRUE(eventually([&] { return count("GET", "/api/v1/seq") >= failed_before + 2; }, 30s));
  std::this_thread::sleep_for(500ms);  // the turn after the failed poll has finished
  EXPECT_EQ(view().status, SyncStatus::over_limit);
  EXPECT_EQ(view().last_check, check);
  EXPECT_EQ(count("GET", "/api/v1/changes"), feeds);  // no pass
  EXPECT_EQ(log_text().find("within its storage limit again"), std::string::npos);

  server_->clear_faults();
  ASSERT_TRUE(server_->set_locked(kEmail, false));
  next_turn();
  ASSERT_TRUE(eventually([&] { return up_to_date(); }, 30s)) << log_text();
  EXPECT_EQ(e2e::count_of(log_text(), "] the account is within its storage limit again: sync resumes\n"), 1u);
  EXPECT_GT(count("GET", "/api/v1/changes"), feeds);  // the forced pass
}

TEST_F(Runner, StopsAndIsJoined) {
  start();
  ASSERT_TRUE(eventually([&] { return up_to_date(); }, 30s)) << log_text();
  stop_runner(*state_);
  {
    std::lock_guard lock(state_->runner_slot_mu);
    EXPECT_FALSE(state_->runner_slot.has_value());
  }
  EXPECT_TRUE(wait_for_idle(*state_));
  EXPECT_EQ(state_->stopping->load(), 0u);
  EXPECT_NE(log_text().find("] sync stopped\n"), std::string::npos);

  // A new runner over a still-running one takes its place; the old one ends.
  start();
  start(true);
  EXPECT_TRUE(eventually([&] { return state_->stopping->load() == 0; }, 30s));
  EXPECT_TRUE(view().paused);
}

// A runner started while the one before is still in its pass waits for the
// one-pass lock, says so, and syncs once the other has let go.
TEST_F(Runner, NewRunnerWaitsForThePreviousPass) {
  start();
  ASSERT_TRUE(eventually([&] { return up_to_date(); }, 30s)) << log_text();
  server_->add_fault(testserver::Fault::delayed("GET", "/api/v1/changes", 4s));
  steer([](RunnerHandle& h) { wake_runner(h, true); });
  ASSERT_TRUE(eventually([&] { return view().status == SyncStatus::syncing; }, 30s));
  std::this_thread::sleep_for(300ms);  // well inside the held listing
  start();  // the old runner is told to stop; its pass is still in the listing
  EXPECT_EQ(state_->stopping->load(), 1u);
  EXPECT_TRUE(eventually([&] { return log_text().find("] waiting for the previous sync pass to stop\n") != std::string::npos; }, 30s))
      << log_text();
  EXPECT_TRUE(eventually([&] { return state_->stopping->load() == 0; }, 30s));
  EXPECT_TRUE(eventually([&] { return up_to_date(); }, 30s)) << log_text();
}

// A pass that held the mass-deletion guard shows as such until the user
// confirms; then the deletions go through and the flag drops.
TEST_F(Runner, GuardHeldUntilDeletionsAreConfirmed) {
  for (int i = 0; i < 6; ++i) core::sync::testing::write_text(folder_ / fmt::format("f{}.txt", i), "x");
  start();
  ASSERT_TRUE(eventually([&] { return web_->node_at("f5.txt").has_value() && up_to_date(); }, 60s)) << log_text();
  EXPECT_FALSE(view().guard_held);
  for (int i = 0; i < 6; ++i) fs::remove(folder_ / fmt::format("f{}.txt", i));
  ASSERT_TRUE(eventually([&] { return view().guard_held; }, 30s)) << log_text();
  EXPECT_EQ(view().status, SyncStatus::paused);
  EXPECT_TRUE(web_->node_at("f0.txt").has_value());  // nothing trashed yet

  steer([](RunnerHandle& h) {
    h.flags->accept_deletions = true;
    wake_runner(h, true);
  });
  ASSERT_TRUE(eventually([&] { return !web_->node_at("f0.txt").has_value(); }, 30s)) << log_text();
  EXPECT_TRUE(eventually([&] { return !view().guard_held && up_to_date(); }, 30s)) << log_text();
}

// With too few folder watches left the runner says so and keeps syncing on
// timed turns (a user namespace of its own sets the limit).
TEST_F(Runner, WatchLimitLeavesTimedChecks) {
  if (!platform::get_env("SARVO_WATCH_LIMIT_CHILD")) {
    if (std::system("unshare -U -r true 2>/dev/null") != 0) GTEST_SKIP() << "no user namespaces here";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto out = dir_.path() / "child.out";
    const auto self = platform::program_path();
    ASSERT_TRUE(self);
    const int status = std::system(
        fmt::format("unshare -U -r sh -c 'echo 1 > /proc/sys/user/max_inotify_watches && "
                    "SARVO_WATCH_LIMIT_CHILD=1 exec {} --gtest_filter={}.{}' >{} 2>&1",
                    self->string(), info->test_suite_name(), info->name(), out.string())
            .c_str());
    EXPECT_EQ(status, 0) << read_text(out);
    return;
  }
  fs::create_directories(folder_ / "sub");  // two folders, one watch allowed
  start();
  ASSERT_TRUE(eventually([&] { return up_to_date(); }, 30s)) << log_text();
  EXPECT_NE(log_text().find("] folder watcher unavailable (inotify_add_watch "), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("fs.inotify.max_user_watches)); timed checks only until the folder is back\n"),
            std::string::npos)
      << log_text();
  core::sync::testing::write_text(folder_ / "sub" / "late.txt", "seen on a timed turn");
  for (int turn = 0; turn < 3 && !web_->node_at("sub/late.txt"); ++turn) {
    steer([](RunnerHandle& h) { wake_runner(h, true); });
    eventually([&] { return web_->node_at("sub/late.txt").has_value(); }, 10s);
  }
  EXPECT_TRUE(web_->node_at("sub/late.txt").has_value()) << log_text();
}

// Notices reach the desktop once each: the storage lock's over several locked
// turns, the errors' after the second failing pass in a row.
TEST_F(Runner, NoticesReachTheDesktopOnce) {
  if (!inside_child(/*with_bus=*/true)) return;
  sarvo::testing::MockService daemon(root_, "org.freedesktop.Notifications", "--template notification_daemon");
  ASSERT_TRUE(daemon.ready());
  start();
  ASSERT_TRUE(eventually([&] { return up_to_date(); }, 30s)) << log_text();
  const auto turn = [&](bool run_now) { steer([&](RunnerHandle& h) { wake_runner(h, run_now); }); };
  const auto notices = [&](const Toast& t) {
    return e2e::count_of(daemon.calls(), fmt::format("Notify \"Sarvo\" 0 \"\" \"{}\"", t.title));
  };

  ASSERT_TRUE(server_->set_locked(kEmail, true));
  for (int i = 0; i < 3; ++i) {
    const auto polls = count("GET", "/api/v1/seq");
    turn(false);
    ASSERT_TRUE(eventually([&] { return count("GET", "/api/v1/seq") > polls; }, 30s));
  }
  ASSERT_TRUE(eventually([&] { return view().status == SyncStatus::over_limit; }, 30s));
  ASSERT_TRUE(eventually([&] { return notices(locked_toast()) >= 1; }, 10s)) << daemon.calls();
  ASSERT_TRUE(server_->set_locked(kEmail, false));

  server_->add_fault(testserver::Fault::with_status("GET", "/api/v1/changes", 500).repeat(0));
  const auto failed = [&] { return count("GET", "/api/v1/changes"); };
  const auto before = failed();
  turn(true);  // the forced pass after the lock: it fails
  ASSERT_TRUE(eventually([&] { return failed() > before && view().status == SyncStatus::error; }, 30s)) << log_text();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(notices(errors_toast(std::nullopt)), 0u);
  turn(true);
  ASSERT_TRUE(eventually([&] { return notices(errors_toast(std::nullopt)) == 1; }, 30s)) << daemon.calls();
  EXPECT_EQ(notices(locked_toast()), 1u);
  EXPECT_NE(view().note->find("Sync error: "), std::string::npos);
}

// The server going away between turns fails the pass, says why and loses
// nothing: once it is back, the file waiting in the folder goes up.
TEST_F(Runner, ServerAwayAndBack) {
  start();
  ASSERT_TRUE(eventually([&] { return up_to_date(); }, 30s)) << log_text();
  const int port = server_->port();
  server_->stop();
  core::sync::testing::write_text(folder_ / "kept.txt", "written while the server was away");
  ASSERT_TRUE(eventually([&] { return view().status == SyncStatus::error; }, 30s)) << log_text();
  EXPECT_TRUE(view().note->starts_with("Sync error: ")) << *view().note;
  EXPECT_NE(log_text().find("] sync pass failed: "), std::string::npos);
  const auto check = view().last_check;

  server_.reset();
  start_server(port);
  steer([](RunnerHandle& h) { wake_runner(h, true); });
  EXPECT_TRUE(eventually([&] { return web_->node_at("kept.txt").has_value(); }, 60s)) << log_text();
  EXPECT_TRUE(eventually([&] { return up_to_date() && view().last_check != check; }, 30s)) << log_text();
  EXPECT_EQ(core::sync::testing::read_text(folder_ / "kept.txt"), "written while the server was away");
}

// The server rejecting the sign-in ends the runner through the callback.
TEST_F(Runner, RejectedSessionIsHandedBack) {
  struct Case {
    std::string_view name;
    std::function<void()> reject;
    std::optional<std::string> message;  // what the callback and the notice get
  };
  const Case cases[] = {
      {"tokens revoked", [&] { ASSERT_TRUE(server_->revoke_tokens(kEmail)); }, "Your session has ended. Sign in again."},
      {"account suspended", [&] { ASSERT_TRUE(server_->suspend(kEmail, "Your account is on hold.")); },
       "Your account is on hold."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = core::sign_in(server_->base_url(), kEmail, kPassword, "service test", std::nullopt);
    ASSERT_TRUE(fresh) << fresh.error().message();
    session_ = *fresh;
    const int lost_before = sessions_lost_.load();
    start();
    ASSERT_TRUE(eventually([&] { return up_to_date(); }, 30s)) << log_text();
    c.reject();
    steer([](RunnerHandle& h) { wake_runner(h, true); });
    ASSERT_TRUE(eventually([&] { return sessions_lost_.load() == lost_before + 1; }, 30s)) << log_text();
    {
      std::lock_guard lock(lost_mu_);
      EXPECT_EQ(lost_sessions_.back(), session_);  // the runner's own session
      EXPECT_EQ(lost_messages_.back(), c.message);
    }
    const auto v = view();
    EXPECT_EQ(v.status, SyncStatus::error);
    EXPECT_EQ(v.note, "Your Sarvo session ended. Open Sarvo and sign in again.");
    EXPECT_NE(log_text().find(fmt::format("] the server no longer accepts this sign-in ({}); stopping sync until the "
                                          "user signs in again\n",
                                          c.message.value_or("session ended"))),
              std::string::npos)
        << log_text();
    stop_runner(*state_);
    ASSERT_TRUE(wait_for_idle(*state_));
    (void)server_->suspend(kEmail, std::nullopt);
  }
  EXPECT_EQ(e2e::count_of(log_text(), "] sync stopped\n"), 2u);
}

}  // namespace
}  // namespace sarvo::syncd
