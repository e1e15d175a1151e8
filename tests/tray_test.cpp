/*
 * Tests the tray's menu rows, the mapping from a DaemonStatus to what the tray shows, and the
 * choice of targets that reach the desktop's opener. The first two compare returned values with
 * tables and need no desktop. The opener test runs in a desktop tree of its own and reads the
 * opener's log, polling because the entries may arrive after open_in_explorer has returned.
 */
#include "syncd/src/tray.h"

#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/desktop_rig.h"

namespace sarvo::syncd {
namespace {

using Kind = platform::TrayMenuEntry::Kind;

TEST(Tray, MenuBeforeTheFirstTick) {
  struct Row {
    Kind kind;
    std::string_view label;
    bool enabled;
  };
  // Before a status is known, the rows that depend on one are disabled: opening the folder,
  // syncing now and pausing. The enabled value given for separators is a placeholder that the loop
  // does not compare.
  const Row want[] = {
      {Kind::Item, "Starting...", false},
      {Kind::Separator, "", true},
      {Kind::Item, "Open Sarvo", true},
      {Kind::Item, "Open Sarvo folder", false},
      {Kind::Item, "Open Sarvo on the web", true},
      {Kind::Separator, "", true},
      {Kind::Item, "Sync now", false},
      {Kind::Item, "Pause syncing", false},
      {Kind::Check, "Start Sarvo when I sign in", true},
      {Kind::Separator, "", true},
      {Kind::Item, "Quit Sarvo", true},
  };
  const auto menu = tray_menu();
  // Fatal on a different length, because the loop uses the menu's index to read want.
  ASSERT_EQ(menu.size(), std::size(want));
  for (std::size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(menu[i].kind, want[i].kind);
    EXPECT_EQ(menu[i].label, want[i].label);
    if (menu[i].kind != Kind::Separator) {
      EXPECT_EQ(menu[i].enabled, want[i].enabled);
    }
    // This covers the autostart row too: it stays unchecked until a status says otherwise.
    EXPECT_FALSE(menu[i].checked);
  }
  // The named rows are where the menu has them.
  EXPECT_EQ(menu[kTrayStatus].label, "Starting...");
  EXPECT_EQ(menu[kTrayOpen].label, "Open Sarvo");
  EXPECT_EQ(menu[kTrayOpenFolder].label, "Open Sarvo folder");
  EXPECT_EQ(menu[kTrayOpenWeb].label, "Open Sarvo on the web");
  EXPECT_EQ(menu[kTraySyncNow].label, "Sync now");
  EXPECT_EQ(menu[kTrayPause].label, kTrayPauseText);
  EXPECT_EQ(menu[kTrayAutostart].kind, Kind::Check);
  EXPECT_EQ(menu[kTrayQuit].label, "Quit Sarvo");
}

TEST(Tray, RowStatesFollowTheStatus) {
  // A fixed time keeps the age in the status line independent of the real clock; a check 5 seconds
  // earlier reads as "checked just now".
  constexpr std::uint64_t now = 1'800'000'000;
  DaemonStatus syncing;
  syncing.logged_in_as = "ann@example.com";
  syncing.syncing_path = "/home/ann/Sarvo";
  syncing.saved_path = "/home/ann/Sarvo";
  syncing.sync_status = SyncStatus::idle;
  syncing.last_check = now - 5;
  // Applies a change to a copy of the syncing status, so one case cannot leak into the next and
  // each row states just its difference.
  const auto with = [&](auto change) {
    DaemonStatus s = syncing;
    change(s);
    return s;
  };
  struct Case {
    std::string_view name;
    DaemonStatus status;
    TrayView want;
  };
  const Case cases[] = {
      {"syncing", syncing, {"ann@example.com - up to date, checked just now", kTrayPauseText, true, true, true, false}},
      {"paused", with([](DaemonStatus& s) { s.paused = true; }),
       {"ann@example.com - paused", kTrayResumeText, true, true, false, false}},
      {"paused with no runner", with([](DaemonStatus& s) {
         // The saved path stays set, which is why opening the folder and resuming remain possible
         // although nothing is running. The expected view equals the plain paused one: the paused
         // flag decides, not the missing sync status.
         s.paused = true;
         s.syncing_path.reset();
         s.sync_status.reset();
       }),
       {"ann@example.com - paused", kTrayResumeText, true, true, false, false}},
      {"no folder set up", with([](DaemonStatus& s) {
         s.syncing_path.reset();
         s.saved_path.reset();
         s.sync_status.reset();
         s.last_check.reset();
       }),
       {"ann@example.com - not set up", kTrayPauseText, false, false, false, false}},
      {"signed out with a saved folder", with([](DaemonStatus& s) {
         // With the saved folder still known, opening it stays enabled while pausing and syncing
         // do not. The status line asks for a new sign-in and does not repeat the reason.
         s.logged_in_as.reset();
         s.syncing_path.reset();
         s.sync_status.reset();
         s.signed_out_reason = "The session ended";
       }),
       {"Signed out - open Sarvo to sign in again", kTrayPauseText, false, true, false, false}},
      {"starts at sign-in", with([](DaemonStatus& s) { s.autostart = true; }),
       {"ann@example.com - up to date, checked just now", kTrayPauseText, true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrayView got = tray_view(c.status, now);
    // Fields are compared one by one so that a failure names the field that differs.
    EXPECT_EQ(got.status_line, c.want.status_line);
    EXPECT_EQ(got.pause_label, c.want.pause_label);
    EXPECT_EQ(got.pause_enabled, c.want.pause_enabled);
    EXPECT_EQ(got.open_folder_enabled, c.want.open_folder_enabled);
    EXPECT_EQ(got.sync_now_enabled, c.want.sync_now_enabled);
    EXPECT_EQ(got.autostart_checked, c.want.autostart_checked);
  }
}

class TrayOpening : public testing::DesktopTree {};

// Folders and web addresses reach the desktop's opener; nothing else does.
TEST_F(TrayOpening, OnlyFoldersAndWebAddressesAreOpened) {
  const std::string folder = (root_ / "home" / "-Sarvo").string();
  struct Case {
    std::string target;
    bool opened;
  };
  const Case cases[] = {
      {folder, true},
      {"https://api.sarvo.example", true},
      {"http://127.0.0.1:8080/", true},
      {"file:///etc/passwd", false},
      {"-https://x", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  std::set<std::string> want;
  for (const auto& c : cases) {
    open_in_explorer(c.target);
    if (c.opened) want.insert(c.target);
  }
  std::set<std::string> got;
  ASSERT_TRUE(testing::eventually([&] {
    std::istringstream lines(testing::read_text(xdg_open_log()));
    // The log is read from the start on each poll, so the set is cleared first. A set is used
    // because launches may be logged in another order than they were made.
    got.clear();
    for (std::string line; std::getline(lines, line);) got.insert(line);
    // Using >= lets an unexpected extra entry end the wait, so that the comparison below shows it
    // instead of a timeout.
    return got.size() >= want.size();
  }));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace sarvo::syncd
