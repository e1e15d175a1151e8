// The real service while things go wrong around it: another sync run of its
// folder, the server gone in the middle of a pass and back, an account over
// its storage limit. It keeps running, says why, and loses nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/src/folder_lock.h"
#include "tests/e2e/service_faults.h"

namespace sarvo::e2e {
namespace {

using syncd::Request;
using syncd::SyncStatus;
// One folder, one sync run at a time, whichever program runs it: the console
// client fails at once while a service pass works on the folder, and the
// service waits while another run holds it.
TEST_F(ServiceFaults, ConsoleAndServiceNeverSyncOneFolderAtOnce) {
  sync_folder_up();
  // A pass that stays in its listing long enough for the console to try.
  ASSERT_TRUE(control("/__test/faults",
                      {{"method", "GET"}, {"path", "/api/v1/changes"}, {"times", 1}, {"kind", "delay"}, {"delay_ms", 20000}}));
  ASSERT_EQ(reply_to(Request::SyncNow{}), kOk);
  ASSERT_TRUE(eventually([&] { return pass_running(); }, 30s)) << service_log();
  const RunResult console = sarvo({"sync", sync_folder().string()});
  EXPECT_EQ(console.exit_code, 1) << console.out << console.err;
  EXPECT_EQ(console.err, fmt::format("Error: {} is being synced by another sync run (another `sarvo sync` or the "
                                     "Sarvo service); try again when it has finished\n",
                                     sync_folder().string()));
  ASSERT_TRUE(eventually([&] { return settled(); }, 60s)) << service_log();

  // The other way round: another run holds the folder, and the service's pass
  // waits for it instead of working beside it.
  ::setenv("LOCALAPPDATA", data().parent_path().c_str(), 1);
  auto taken = core::lock_sync_folder(sync_folder());
  ASSERT_TRUE(taken) << taken.error().message();
  std::optional<core::FolderLock> held(std::move(*taken));
  write(sync_folder() / "waits.txt", "written while another run holds the folder");
  ASSERT_TRUE(eventually([&] {
    return logged(fmt::format("waiting for another sync run of {} to finish", sync_folder().string()));
  }, 60s)) << service_log();
  auto web = other_device();
  EXPECT_FALSE(web.node_at("waits.txt"));
  const auto waiting = status();
  EXPECT_EQ(waiting.sync_status, SyncStatus::syncing);
  ASSERT_TRUE(waiting.progress);
  EXPECT_EQ(waiting.progress->verb, "Waiting for the previous sync to stop");
  held.reset();
  EXPECT_TRUE(eventually([&] { return web.node_at("waits.txt").has_value(); }, 60s)) << service_log();
  EXPECT_TRUE(eventually([&] { return settled(); }, 60s)) << service_log();
}

// The server goes away in the middle of a pass and comes back on its
// address: the service stays up, says what failed, keeps every file, and
// syncs again on its own.
TEST_F(ServiceFaults, ServerGoneDuringAPassAndBack) {
  write(sync_folder() / "before.txt", "synced before");
  sync_folder_up();
  auto web = other_device();
  ASSERT_TRUE(eventually([&] { return web.node_at("before.txt").has_value(); }, 60s)) << service_log();
  // The pass stays in its listing while the server shuts down (which keeps
  // what it answered, as a real one does for a restart).
  ASSERT_TRUE(control("/__test/faults",
                      {{"method", "GET"}, {"path", "/api/v1/changes"}, {"times", 1}, {"kind", "delay"}, {"delay_ms", 5000}}));
  web.put("from-web.txt", "made on the web");
  write(sync_folder() / "during.txt", "written as the server went away");
  ASSERT_EQ(reply_to(Request::SyncNow{}), kOk);
  ASSERT_TRUE(eventually([&] { return pass_running(); }, 30s)) << service_log();
  const int port = server_->port();
  server_->stop();

  ASSERT_TRUE(eventually([&] { return status().sync_status == SyncStatus::error; }, 60s)) << service_log();
  const auto failed = status();
  // Why, in the note and the log: the pass as a whole, or the items it could not finish.
  ASSERT_TRUE(failed.note);
  EXPECT_NE(failed.note->find("network error"), std::string::npos) << *failed.note;
  const std::string log = service_log();
  EXPECT_TRUE(log.find("] sync pass failed: network error") != std::string::npos ||
              log.find("] sync pass had errors: [\"from-web.txt: network error") != std::string::npos)
      << log;
  write(sync_folder() / "away.txt", "written while the server was away");

  start_server(port);
  auto back = other_device();
  for (const char* name : {"during.txt", "away.txt", "before.txt"})
    EXPECT_TRUE(eventually([&] { return back.node_at(name).has_value(); }, 90s)) << name << "\n" << service_log();
  EXPECT_TRUE(eventually([&] { return fs::exists(sync_folder() / "from-web.txt"); }, 60s)) << service_log();
  EXPECT_TRUE(eventually([&] { return settled(); }, 60s)) << service_log();
  EXPECT_EQ(read(sync_folder() / "before.txt"), "synced before");
  EXPECT_EQ(read(sync_folder() / "during.txt"), "written as the server went away");
  EXPECT_EQ(read(sync_folder() / "away.txt"), "written while the server was away");
  EXPECT_EQ(read(sync_folder() / "from-web.txt"), "made on the web");
}

// Over its storage limit the account is locked: nothing on this computer
// changes and nothing goes up, until the server lifts the lock.
TEST_F(ServiceFaults, LockedAccountChangesNothingUntilUnlocked) {
  sync_folder_up();
  // Changes on both sides, made while paused so that no pass takes them
  // before the lock (a locked account refuses the web's own uploads).
  ASSERT_EQ(reply_to(Request::Pause{}), kOk);
  auto web = other_device();
  web.put("from-web.txt", "made on the web before the lock");
  write(sync_folder() / "local.txt", "written while locked");
  ASSERT_TRUE(control("/__test/account/locked", {{"email", kEmail}, {"locked", true}}));
  ASSERT_EQ(reply_to(Request::Resume{}), kOk);
  ASSERT_TRUE(eventually([&] { return status().sync_status == SyncStatus::over_limit; }, 30s)) << service_log();
  EXPECT_EQ(status().note,
            "Your account is over its storage limit, so syncing is paused and nothing on this computer will change. "
            "Free up space on the web or choose a plan; syncing resumes by itself.");
  EXPECT_TRUE(logged("the account is over its storage limit: sync is locked until that is fixed")) << service_log();
  ASSERT_EQ(reply_to(Request::SyncNow{}), kOk);
  // Two more turns: still locked, nothing moved either way.
  const auto checked = status().last_check;
  ASSERT_TRUE(eventually([&] { return status().last_check != checked; }, 30s)) << service_log();
  EXPECT_EQ(status().sync_status, SyncStatus::over_limit);
  EXPECT_FALSE(fs::exists(sync_folder() / "from-web.txt"));
  EXPECT_FALSE(web.node_at("local.txt"));
  EXPECT_EQ(count_of(service_log(), "the account is over its storage limit: sync is locked"), 1u) << service_log();

  ASSERT_TRUE(control("/__test/account/locked", {{"email", kEmail}, {"locked", false}}));
  EXPECT_TRUE(eventually([&] { return logged("the account is within its storage limit again: sync resumes"); }, 30s))
      << service_log();
  EXPECT_TRUE(eventually([&] { return web.node_at("local.txt").has_value(); }, 60s)) << service_log();
  EXPECT_TRUE(eventually([&] { return fs::exists(sync_folder() / "from-web.txt"); }, 60s)) << service_log();
  EXPECT_TRUE(eventually([&] { return settled(); }, 60s)) << service_log();
}

}  // namespace
}  // namespace sarvo::e2e
