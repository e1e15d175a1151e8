/*
 * Checks the parts of the runner that can be tested without running a sync: when a turn polls or
 * syncs, how long it waits, what the status line says, which events stay in the recent list and
 * how state files are named. The timing functions take the current time as an argument, so the
 * tests pass fixed points and never sleep. Most tests are tables: each row builds an input, calls
 * one function and compares the whole result. The recent list test instead carries one shared
 * object through several publishes, so the order of its steps matters.
 */
#include "syncd/src/runner_schedule.h"

#include <chrono>
#include <filesystem>
#include <regex>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "syncd/src/status_line.h"
#include "syncd/src/sync_runner.h"
#include "tests/support/files.h"

namespace sarvo::syncd {
namespace {

using namespace std::chrono_literals;

// A fixed start well after the clock's epoch, so that points before it, such as kT0 - 600s, are
// still positive times.
const SteadyTime kT0{std::chrono::hours(1000)};

// No earlier listing counts as due. Otherwise the age is cut to whole seconds before it is
// compared, so 599.999 s is still 599 and the first due age is 600 s.
TEST(RunnerSchedule, FullListingIsDueAfterMoreThan599Seconds) {
  EXPECT_TRUE(full_listing_due(std::nullopt, kT0));
  EXPECT_FALSE(full_listing_due(kT0, kT0 + 599s));
  EXPECT_FALSE(full_listing_due(kT0, kT0 + 599s + 999ms));  // whole seconds
  EXPECT_TRUE(full_listing_due(kT0, kT0 + 600s));
}

TEST(RunnerSchedule, DecidesTheTurn) {
  // The good poll reports sequence 5. Rows with a previous value of 5 therefore mean nothing moved
  // on the server, and the row with 4 means something did.
  const SeqPoll ok{true, 5, false, 0};
  const SeqPoll failed{};
  struct Case {
    std::string_view name;
    SeqPoll poll;
    bool have_previous;
    std::uint64_t previous;
    bool forced, pending;
    std::optional<SteadyTime> last_full;
    // The first flag says whether a pass runs, the second whether that pass is a full one. No row
    // wants the second without the first.
    TurnDecision want;
  };
  const auto recent = std::optional<SteadyTime>(kT0 - 10s);
  // Exactly the first age at which a full listing is due, while 10 s is far below it.
  const auto old = std::optional<SteadyTime>(kT0 - 600s);
  // A failed poll is no reason for a pass by itself, but a pending change, a forced sync or an
  // overdue listing still starts one. Without a previous sequence there is nothing to compare
  // with, so a good poll leads to a pass even when the last full listing is recent.
  const Case cases[] = {
      {"first turn: full pass", ok, false, 0, false, false, std::nullopt, {true, true}},
      {"first poll after a failed pass", ok, false, 0, false, false, recent, {true, false}},
      {"calm: poll only", ok, true, 5, false, false, recent, {false, false}},
      {"sequence moved", ok, true, 4, false, false, recent, {true, false}},
      {"folder changed", ok, true, 5, false, true, recent, {true, false}},
      {"sync now: full", ok, true, 5, true, false, recent, {true, true}},
      {"full listing due", ok, true, 5, false, false, old, {true, true}},
      {"poll failed, calm", failed, true, 5, false, false, recent, {false, false}},
      {"poll failed, changed", failed, true, 5, false, true, recent, {true, false}},
      {"poll failed, forced", failed, false, 0, true, false, recent, {true, true}},
      {"poll failed, full due", failed, true, 5, false, false, old, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnInput in;
    in.poll = c.poll;
    in.have_previous_seq = c.have_previous;
    in.previous_seq = c.previous;
    in.forced = c.forced;
    in.pending_change = c.pending;
    in.last_full_listing = c.last_full;
    in.now = kT0;
    EXPECT_EQ(decide_turn(in), c.want);
  }
}

// The wait starts at 10 s and doubles with each failure up to 80 s: 10, 20, 40, 80, 80. The row
// with 1000 failures guards against doubling without a limit, which would overflow. When the turn
// should come again soon, the wait is 3.5 s whatever the failure count.
TEST(RunnerSchedule, WaitsAndBacksOff) {
  struct Case {
    bool again_soon;
    std::uint32_t failures;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {{false, 0, 10s}, {false, 1, 20s}, {false, 2, 40s}, {false, 3, 80s},
                        {false, 4, 80s}, {false, 1000, 80s}, {true, 0, 3500ms}, {true, 3, 3500ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(turn_wait(c.again_soon, c.failures), c.want);
  }
}

TEST(RunnerSchedule, QuietTimeAndItsCap) {
  // One change: the window of 1.5 s from the wake-up.
  EXPECT_FALSE(quiet_over(kT0, kT0 + 1500ms, kT0 + 1400ms));
  // Reaching the end of the window is enough; it need not be passed.
  EXPECT_TRUE(quiet_over(kT0, kT0 + 1500ms, kT0 + 1500ms));
  // Changes every 0.5 s keep moving the window; the cap ends it after more than 14 s.
  EXPECT_FALSE(quiet_over(kT0, kT0 + 15s, kT0 + 14s + 900ms));
  // The window would run until 16 s, but 15 whole seconds since the first change is more than 14,
  // so the cap ends the wait early.
  EXPECT_TRUE(quiet_over(kT0, kT0 + 16s, kT0 + 15s));
  // A dead watcher is retried after more than 29 whole seconds.
  EXPECT_FALSE(watcher_retry_due(kT0, kT0 + 29s + 999ms));
  EXPECT_TRUE(watcher_retry_due(kT0, kT0 + 30s));
}

TEST(StatusLine, ReadsAsTheIconShowsIt) {
  // Seconds, handed to the function in place of the real clock, so that the ages in the texts stay
  // the same on each run.
  const std::uint64_t now = 1'800'000'000;
  // The base for the rows: signed in, idle and checked 5 s ago, which is below 10 s and so reads
  // as "just now".
  auto signed_in = [&] {
    DaemonStatus s;
    s.logged_in_as = "ann@example.com";
    s.sync_status = SyncStatus::idle;
    s.last_check = now - 5;
    return s;
  };
  // Changes a fresh copy and returns it, so no row sees what another row changed.
  auto with = [&](auto change) {
    auto s = signed_in();
    change(s);
    return s;
  };
  struct Case {
    std::string_view name;
    DaemonStatus status;
    std::string_view want;
  };
  const ActivityEvent problem{1, ActivityKind::error, "a", std::nullopt};
  // The paused flag and SyncStatus::paused are different things: the flag reads "paused" and hides
  // the age of the check, the status reads "needs attention" and keeps it.
  const Case cases[] = {
      {"idle", signed_in(), "ann@example.com - up to date, checked just now"},
      {"three problems, 90 s",
       with([&](DaemonStatus& s) {
         // Three equal events count as three files, so the number is the length of the list and
         // not the number of different paths.
         s.problems = {problem, problem, problem};
         s.last_check = now - 90;
       }),
       "ann@example.com - up to date, 3 files can't sync, checked 1 min ago"},
      {"one problem", with([&](DaemonStatus& s) { s.problems = {problem}; }),
       "ann@example.com - up to date, 1 file can't sync, checked just now"},
      {"paused", with([](DaemonStatus& s) { s.paused = true; }), "ann@example.com - paused"},
      {"no folder", with([](DaemonStatus& s) {
         s.sync_status.reset();
         s.last_check.reset();
       }),
       "ann@example.com - not set up"},
      {"syncing, never checked", with([](DaemonStatus& s) {
         // Without a last check the line ends after the state, with no "checked" part.
         s.sync_status = SyncStatus::syncing;
         s.last_check.reset();
       }),
       "ann@example.com - Syncing"},
      {"warnings", with([](DaemonStatus& s) { s.sync_status = SyncStatus::paused; }),
       "ann@example.com - needs attention, checked just now"},
      {"storage full", with([](DaemonStatus& s) { s.sync_status = SyncStatus::storage_full; }),
       "ann@example.com - Storage full, checked just now"},
      {"locked", with([](DaemonStatus& s) { s.sync_status = SyncStatus::over_limit; }),
       "ann@example.com - Over storage limit, checked just now"},
      {"error, clock behind", with([&](DaemonStatus& s) {
         s.sync_status = SyncStatus::error;
         // The last check lies 100 s in the future. These times are unsigned, so a plain now -
         // last_check would wrap to a huge age; the line must say "just now" instead.
         s.last_check = now + 100;
       }),
       "ann@example.com - Error, checked just now"},
      {"not signed in", DaemonStatus{}, "Not signed in"},
      {"signed out", with([](DaemonStatus& s) {
         s.logged_in_as.reset();
         // The reason is what tells "signed out" from "not signed in", since both have no account.
         // Its text is not shown.
         s.signed_out_reason = "gone";
       }),
       "Signed out - open Sarvo to sign in again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tray_status_line(c.status, now), c.want);
  }
}

// The unit changes at 10, 60, 3600 and 86400 seconds, and the rows sit on both sides of these
// limits. Division rounds down: 3599 s is 59 min, 86399 s is 23 h. Days are the largest unit here,
// so 864000 s is 10 d.
TEST(StatusLine, Ages) {
  struct Case {
    std::uint64_t secs;
    std::string_view want;
  };
  const Case cases[] = {{0, "just now"},     {9, "just now"},      {10, "10 s ago"},  {59, "59 s ago"},
                        {60, "1 min ago"},   {3599, "59 min ago"}, {3600, "1 h ago"}, {86399, "23 h ago"},
                        {86400, "1 d ago"}, {864000, "10 d ago"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(age_text(c.secs), c.want);
  }
}

// The recent list keeps the 50 newest, newest first, across passes.
TEST(RecentList, NewestFirstAndAtMost50) {
  RunnerShared shared;
  // Queues events for the numbers from up to but not including to, with the number as the path, so
  // a path shows its place in the order.
  const auto push = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      shared.progress->push_event(ActivityEvent{static_cast<std::uint64_t>(i), ActivityKind::uploaded, std::to_string(i), std::nullopt});
  };
  push(0, 3);
  publish_progress(shared);
  ASSERT_EQ(shared.recent.size(), 3u);
  EXPECT_EQ(shared.recent.front().path, "2");
  EXPECT_EQ(shared.recent.back().path, "0");
  publish_progress(shared);  // nothing new: unchanged
  EXPECT_EQ(shared.recent.size(), 3u);
  // Now 60 events have been pushed in all. The 50 newest are 59 down to 10, so 0 to 9 drop out,
  // among them the three published earlier.
  push(3, 60);
  publish_progress(shared);
  ASSERT_EQ(shared.recent.size(), kRecentKept);
  EXPECT_EQ(shared.recent.front().path, "59");
  EXPECT_EQ(shared.recent.back().path, "10");
  // Publishing takes the events out of the progress queue, which is why publishing twice does not
  // list them twice.
  EXPECT_TRUE(shared.progress->take_events().empty());
}

// Folders that differ in case, or by a backslash, are different folders here
// and keep different state; only trailing slashes are dropped.
TEST(StateFile, KeyedByTheExactFolder) {
  const test_support::TempDir tmp("sarvo-statefile");
  const auto data = tmp.path();
  const auto of = [&](std::string_view folder) { return state_file_path(data, folder).filename().string(); };
  EXPECT_TRUE(std::regex_match(of("/home/ann/Sync"), std::regex("pair-[0-9a-f]{16}\\.json")));
  EXPECT_EQ(state_file_path(data, "/home/ann/Sync").parent_path(), data / "state");
  // Nothing in this test makes the folder, so asking for the path has to create it.
  EXPECT_TRUE(std::filesystem::is_directory(data / "state"));
  EXPECT_NE(of("/home/ann/Sync"), of("/home/ann/sync"));
  EXPECT_NE(of("/home/ann/a\\b"), of("/home/ann/a/b"));
  // The names differ in their last byte only, so letters outside ASCII must not be folded together
  // either.
  EXPECT_NE(of("/home/ann/\xc3\x84"), of("/home/ann/\xc3\xa4"));
  EXPECT_EQ(of("/home/ann/Sync/"), of("/home/ann/Sync"));
  EXPECT_EQ(of("/home/ann/Sync///"), of("/home/ann/Sync"));
}

}  // namespace
}  // namespace sarvo::syncd
