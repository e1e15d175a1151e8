// The status and account screens drawn headless from status snapshots: which
// controls and rows show (the guard's answers only for the held guard, six
// problems, eight activities, no Show for removed items, the plan line and
// its bar), and what their clicks send to a scripted service.
#include "ui/src/screens_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tests/ui_headless.h"
#include "tests/ui_rig.h"
#include "ui/src/screen_parts.h"
#include "ui/src/screens_account.h"

namespace sarvo::ui {
namespace {

using syncd::ActivityEvent;
using syncd::ActivityKind;
using syncd::SyncStatus;
using testing::HeadlessUi;
using testing::ScriptedService;
using testing::WindowWorld;

// The baseline the cases change: signed in, idle, with the same folder saved and syncing. Whatever
// is not set here keeps its default, so there is no plan, no problem, no held guard and no pause.
DaemonStatus running() {
  DaemonStatus s;
  s.logged_in_as = "ann@example.com";
  s.syncing_path = "/home/ann/Sarvo";
  s.saved_path = "/home/ann/Sarvo";
  s.sync_status = SyncStatus::idle;
  s.daemon_version = std::string(kVersion);
  return s;
}

// A running status changed by `edit`.
template <typename F>
DaemonStatus running_with(F edit) {
  DaemonStatus s = running();
  edit(s);
  return s;
}

// A snapshot and the traced controls that must and must not show for it.
struct ShownCase {
  std::string_view name;
  DaemonStatus status;
  // Names are a kind and a label, compared whole, so the exact wording and spacing of a line is
  // checked along with its presence.
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// Draws each case's screen twice and checks what it drew; gives the names.
void expect_shown(HeadlessUi& ui, const ShownCase& c, void (*draw)(AppState&)) {
  // Each case gets a new AppState, so nothing a screen stored for one snapshot reaches the next,
  // although the toolkit is shared.
  AppState app;
  app.snapshot = c.status;
  ui.frame([&] { draw(app); });
  ui.frame([&] { draw(app); });
  std::set<std::string> names;
  for (const auto& [name, rect] : traced_item_rects()) names.insert(name);
  for (const auto& n : c.present) EXPECT_TRUE(names.contains(n)) << n;
  for (const auto& n : c.absent) EXPECT_FALSE(names.contains(n)) << n;
  // Checked for every case on top of its own lists: one plan line on the account screen when the
  // snapshot names a plan, and none otherwise, the status screen included. Two plan lines with
  // different texts would count as 2 and fail.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.starts_with("plan:"); }),
            draw == draw_account_screen && c.status.plan_name ? 1 : 0);
}

TEST(StatusScreenTest, WhatShowsForEachSnapshot) {
  HeadlessUi ui;
  ASSERT_TRUE(ui.built());
  std::vector<ActivityEvent> seven_problems, nine_events;
  // One more than the six rows that fit: p0 to p5 get a row and p6 does not, while the heading
  // still counts all 7.
  for (int i = 0; i < 7; ++i) seven_problems.push_back({1, ActivityKind::error, fmt::format("p{}", i), "refused"});
  // The order matters, as kinds[i] becomes event e<i>. The first three kinds must have no Show.
  // The ninth is an upload like e5, so e8 can be missing only because of the limit of eight rows.
  // The array needs an entry for each turn of the loop below.
  const ActivityKind kinds[] = {ActivityKind::removed_local, ActivityKind::trashed_remote, ActivityKind::error,
                                ActivityKind::moved,         ActivityKind::other,          ActivityKind::uploaded,
                                ActivityKind::downloaded,    ActivityKind::conflict,       ActivityKind::uploaded};
  for (int i = 0; i < 9; ++i) nine_events.push_back({1, kinds[i], fmt::format("e{}", i), std::nullopt});
  // Three cases share the paused sync status and differ in the flags. Only a held guard without
  // the user's own pause offers the two answers; with both set the user's pause wins and Resume
  // shows, and with neither the screen just asks for attention.
  const ShownCase cases[] = {
      {"up to date", running(), {"line:Up to date", "button:Sync now", "button:Pause", "link:Change"},
       {"button:Restore missing items", "button:Start syncing", "progress"}},
      {"the held guard",
       running_with([](auto& s) { s.sync_status = SyncStatus::paused; s.guard_held = true; }),
       {"line:Needs attention", "button:Restore missing items", "button:I removed them on purpose"},
       {}},
      {"paused by a type clash: no answers",
       running_with([](auto& s) { s.sync_status = SyncStatus::paused; }),
       {"line:Needs attention"},
       {"button:Restore missing items", "button:I removed them on purpose"}},
      {"paused by the user: no answers",
       running_with([](auto& s) { s.sync_status = SyncStatus::paused; s.guard_held = true; s.paused = true; }),
       {"line:Paused", "button:Resume", "button:Sync now"},
       {"button:Restore missing items", "button:Pause"}},
      {"saved but not syncing",
       running_with([](auto& s) { s.syncing_path.reset(); s.sync_status.reset(); }),
       {"line:Not syncing", "button:Start syncing"},
       {"button:Sync now"}},
      {"seven problems: six rows",
       running_with([&](auto& s) { s.problems = seven_problems; }),
       {"line:7 files can't sync", "show-problem:p0", "show-problem:p5"},
       {"show-problem:p6"}},
      {"activity: eight rows, Show only for what is there",
       running_with([&](auto& s) { s.recent = nine_events; }),
       {"activity:Removed here:e0", "show-activity:e3", "show-activity:e4", "show-activity:e7",
        "activity:Kept both copies:e7"},
       {"show-activity:e0", "show-activity:e1", "show-activity:e2", "activity:Uploaded:e8"}},
      {"a pass counting", running_with([](auto& s) {
         s.sync_status = SyncStatus::syncing;
         // The counts are 5 and 3, yet the line must read "3 of 3": the number done is held to the
         // total.
         s.progress = syncd::ProgressInfo{"Downloading", 5, 3, std::nullopt, std::nullopt, std::nullopt, 0, 0, 0};
       }),
       {"line:Downloading 3 of 3", "progress"},
       {}},
      {"a pass not yet counted", running_with([](auto& s) {
         s.sync_status = SyncStatus::syncing;
         // With both counts at 0 there is nothing to measure, so the heading stays general, the
         // phase moves to the detail line and no bar is drawn.
         s.progress = syncd::ProgressInfo{"Uploading", 0, 0, std::nullopt, std::nullopt, std::nullopt, 0, 0, 0};
       }),
       {"line:Checking for changes", "detail:Uploading..."},
       {"progress"}},
  };
  for (const ShownCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_shown(ui, c, draw_status_screen);
  }
}

TEST(AccountScreenTest, ThePlanLineAndItsBar) {
  HeadlessUi ui;
  // A plan without a quota still gets its line, with both sizes at 0 B, but no bar, as there is no
  // total to fill.
  const ShownCase cases[] = {
      {"no plan: the address only", running(), {"button:Sign out"}, {"quota-bar"}},
      {"a plan without a quota: no bar", running_with([](auto& s) { s.plan_name = "Free"; }),
       {"plan:Free plan  ·  0 B of 0 B used"}, {"quota-bar"}},
      {"plan and quota", running_with([](auto& s) {
         s.plan_name = "Free";
         // Sizes are in units of 1024: 10 << 30 bytes read as 10.0 GB, and 1,610,612,736 is 1.5
         // times 2^30, so 1.50 GB. The ull suffix is needed because the shifted value does not fit
         // in an int.
         s.quota_bytes = 10ull << 30;
         s.used_bytes = 1'610'612'736;
       }),
       {"plan:Free plan  ·  1.50 GB of 10.0 GB used", "quota-bar"}, {}},
  };
  for (const ShownCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_shown(ui, c, draw_account_screen);
  }
}

// Clicks, each answered "ok" by a scripted service.
class ScreenClicks : public WindowWorld {
 protected:
  // Draws one frame to learn where the named control is, then clicks its centre. The state must
  // not change in between, or the control could have moved.
  void click(AppState& app, const std::function<void(AppState&)>& draw, const std::string& name) {
    ui_.frame([&] { draw(app); });
    const auto rects = traced_item_rects();
    const auto it = rects.find(name);
    // A failed ASSERT leaves only this helper. The calling test goes on, and its later checks fail
    // too because no request was sent.
    ASSERT_NE(it, rects.end()) << name;
    const ImVec4 r = it->second;
    // The rectangle holds x, y, width and height, not two corners, hence the halves.
    ui_.click(ImVec2(r.x + r.z / 2, r.y + r.w / 2), [&] { draw(app); });
  }
  // Returns the request numbered `count`, starting from 1, after waiting for it to arrive. If it
  // never does, the result is an empty string, which fails the caller's comparison without reading
  // past the end.
  std::string sent(const ScriptedService& service, std::size_t count) {
    EXPECT_TRUE(testing::eventually([&] { return service.requests().size() >= count; }));
    const auto lines = service.requests();
    return lines.size() >= count ? lines[count - 1] : "";
  }
  HeadlessUi ui_;
};

TEST_F(ScreenClicks, EachControlSendsItsRequest) {
  // One service answers all the cases, so its list of requests grows from case to case.
  ScriptedService service(pipe_, syncd::encode_response(Response{Response::Ok{}}) + "\n");
  struct Case {
    std::string_view name;
    DaemonStatus status;
    std::function<void(AppState&)> draw;
    std::vector<std::string> clicks;
    Request want;
    // Whether the click marks the app busy. Restore, on purpose, start and sign out do; sync now,
    // pause, resume and autostart do not.
    bool busy;
  };
  DaemonStatus guard = running();
  guard.sync_status = SyncStatus::paused;
  guard.guard_held = true;
  // Start syncing sends a Mount with an empty path, although the snapshot has a saved one.
  const Case cases[] = {
      {"restore", guard, draw_status_screen, {"button:Restore missing items"}, Request{Request::ResolveGuard{}}, true},
      {"on purpose", guard, draw_status_screen, {"button:I removed them on purpose"},
       Request{Request::AcceptDeletions{}}, true},
      {"sync now", running(), draw_status_screen, {"button:Sync now"}, Request{Request::SyncNow{}}, false},
      {"pause", running(), draw_status_screen, {"button:Pause"}, Request{Request::Pause{}}, false},
      {"resume", running_with([](auto& s) { s.paused = true; }), draw_status_screen, {"button:Resume"},
       Request{Request::Resume{}}, false},
      {"start the saved folder", running_with([](auto& s) { s.syncing_path.reset(); s.sync_status.reset(); }),
       draw_status_screen, {"button:Start syncing"},
       Request{Request::Mount{"", syncd::SyncMode::sync, {}, false, true}}, true},
      {"autostart on", running(), draw_account_screen, {"tick:Start Sarvo when I sign in:0"},
       Request{Request::SetAutostart{true}}, false},
      {"sign out", running(), draw_account_screen, {"button:Sign out"}, Request{Request::Logout{}}, true},
  };
  // Goes up by one per case, matching the service's growing list. A click that sent two requests
  // would shift the numbering and make the next case fail.
  std::size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState app;
    app.snapshot = c.status;
    // Put there so that the check below can tell a cleared banner from one that was never set.
    app.banner = "an old error";
    for (const auto& name : c.clicks) click(app, c.draw, name);
    // Read before the answer is taken from the channel, so this is the state while the request is
    // still open.
    EXPECT_EQ(app.busy, c.busy);
    EXPECT_FALSE(app.banner);
    EXPECT_EQ(sent(service, ++count), syncd::encode_request(c.want) + "\n");
    // Waits for the worker's answer while this case's AppState still exists, and before the next
    // case begins.
    ASSERT_TRUE(testing::eventually([&] { return app.results->try_receive().has_value(); }));
  }
}

// The times are passed in, so the limit is tested without sleeping. The end is exclusive: 2499 ms
// still reads as checking, 2500 ms does not, and no press at all never does.
TEST_F(ScreenClicks, SyncNowReadsCheckingForTwoAndAHalfSeconds) {
  const auto t = Clock::now();
  EXPECT_FALSE(sync_now_checking(std::nullopt, t));
  EXPECT_TRUE(sync_now_checking(t, t + std::chrono::milliseconds(2499)));
  EXPECT_FALSE(sync_now_checking(t, t + std::chrono::milliseconds(2500)));
}

}  // namespace
}  // namespace sarvo::ui
