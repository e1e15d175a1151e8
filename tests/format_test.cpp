// The status and account screens' texts: times, sizes, shortened paths, the
// time left, the status line's order of precedence, the progress detail, and
// which paths from the service may reach the file manager.
#include "ui/src/format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/desktop_rig.h"
#include "tests/e2e/harness.h"
#include "ui/src/explorer.h"

namespace sarvo::ui {
namespace {

using syncd::ActivityEvent;
using syncd::ActivityKind;
using syncd::DaemonStatus;
using syncd::ProgressInfo;
using syncd::SyncStatus;

// The cases sit on both sides of each change of unit. Parts of a unit are dropped and not rounded,
// so 3'599 s is still 59 min and 86'399 s is 23 h.
TEST(FormatTest, RelativeTime) {
  struct Case { std::uint64_t s; std::string_view text; };
  for (const Case& c : {Case{0, "just now"}, Case{9, "just now"}, Case{10, "10 s ago"}, Case{59, "59 s ago"},
                        Case{60, "1 min ago"}, Case{3'599, "59 min ago"}, Case{3'600, "1 h ago"},
                        Case{86'399, "23 h ago"}, Case{86'400, "1 d ago"}}) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(relative_time(c.s), c.text);
  }
}

TEST(FormatTest, FormatSize) {
  struct Case { std::uint64_t n; std::string_view text; };
  for (const Case& c : {Case{0, "0 B"}, Case{512, "512 B"}, Case{1'023, "1023 B"}, Case{1'024, "1.00 KB"},
                        Case{12'595, "12.3 KB"}, Case{524'288, "512 KB"}, Case{1'572'864, "1.50 MB"},
                        Case{1'048'576ull * 1'536, "1.50 GB"}, Case{10ull << 30, "10.0 GB"},
                        Case{1ull << 60, "1048576 TB"}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(format_size(c.n), c.text);
  }
}

// The limit includes the three dots. With 30 there are 27 characters left, 14 for the front and 13
// for the end, so the front gets the odd one. The Greek text has 62 bytes but 31 letters, and
// cutting it by bytes could split a letter.
TEST(FormatTest, EllipsizeMiddleCountsCharactersNotBytes) {
  const std::string thirty(30, 'a');
  const std::string thirty_one = "abcdefghijklmnopqrstuvwxyz01234";
  const std::string greek = "αβγδεζηθικλμνξοπρστυφχψωαβγδεζη";  // 31 letters of 2 bytes
  struct Case { std::string_view name; std::string text; std::size_t n; std::string want; };
  for (const Case& c : {Case{"30 of 30 whole", thirty, 30, thirty},
                        Case{"31 of 30", thirty_one, 30, "abcdefghijklmn...stuvwxyz01234"},
                        Case{"34 limit", std::string(35, 'x'), 34, std::string(16, 'x') + "..." + std::string(15, 'x')},
                        Case{"two-byte letters", greek, 30, "αβγδεζηθικλμνξ...τυφχψωαβγδεζη"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ellipsize_middle(c.text, c.n), c.want);
  }
}

// Sets just the fields that counts and time depend on. The rest keep their defaults, and a test
// fills them in when it needs them.
ProgressInfo progress(std::uint32_t done, std::uint32_t total, std::uint64_t since) {
  ProgressInfo p;
  p.verb = "Downloading";
  p.done = done;
  p.total = total;
  p.since = since;
  return p;
}

// The estimate is elapsed time times items left, divided by items done: 100 s * 10 / 10 = 100 s,
// which rounds to 2 min. With 10 of 11 done, 890 s leave 89 s and 900 s leave 90 s, the point
// where minutes begin. A start in the future must give nothing, as the unsigned difference would
// otherwise wrap to a huge elapsed time.
TEST(FormatTest, TimeLeft) {
  const std::uint64_t now = 1'000'000;
  struct Case { std::string_view name; ProgressInfo p; std::optional<std::string> want; };
  for (const Case& c : {
           Case{"10 of 20 in 100 s", progress(10, 20, now - 100), "about 2 min left"},
           Case{"89 s left", progress(10, 11, now - 890), "less than a minute left"},
           Case{"90 s left", progress(10, 11, now - 900), "about 2 min left"},
           Case{"7 s is too early", progress(10, 20, now - 7), std::nullopt},
           Case{"8 s is enough", progress(10, 20, now - 8), "less than a minute left"},
           Case{"4 done is too few", progress(4, 20, now - 100), std::nullopt},
           Case{"all done", progress(20, 20, now - 100), std::nullopt},
           Case{"more done than total", progress(25, 20, now - 100), std::nullopt},
           Case{"since in the future", progress(10, 20, now + 100), std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(time_left(c.p, now), c.want);
  }
}

TEST(FormatTest, ProgressFractionAndDetail) {
  const std::uint64_t now = 1'000'000;
  // The partial share counts as part of one item: (1 + 500 / 1000) / 4 = 0.375. More done than the
  // total is held at 1, and a total of 0 gives 0 and not a division by zero.
  ProgressInfo half = progress(1, 4, now);
  half.partial_permille = 500;
  EXPECT_FLOAT_EQ(progress_fraction(half), 0.375f);
  EXPECT_FLOAT_EQ(progress_fraction(progress(5, 3, now)), 1.0f);
  EXPECT_FLOAT_EQ(progress_fraction(progress(0, 0, now)), 0.0f);

  const std::string name38(38, 'n');
  // One character over the limit of 38. The cut keeps the last 35 characters behind three dots, so
  // the end of the name, with its extension, stays visible.
  const std::string name39 = "0123" + std::string(35, 't');
  // The start equals `now`, so no time estimate joins the text and the name can be compared alone.
  ProgressInfo whole = progress(1, 4, now);
  whole.current = name38;
  ProgressInfo cut = progress(1, 4, now);
  cut.current = name39;
  ProgressInfo bytes = progress(10, 20, now - 100);
  bytes.current = "a.bin";
  bytes.current_bytes_done = 1'024;
  bytes.current_bytes_total = 2'048;
  // With several files active, their number replaces the name, so "ignored.txt" must not appear.
  ProgressInfo many = progress(10, 20, now - 100);
  many.active = 3;
  many.current = "ignored.txt";
  // A byte total of 0 is present but says nothing, so no size text may be shown for it.
  ProgressInfo zero_total_bytes = progress(1, 4, now);
  zero_total_bytes.current_bytes_done = 0;
  zero_total_bytes.current_bytes_total = 0;
  struct Case { std::string_view name; ProgressInfo p; std::string want; };
  for (const Case& c : {Case{"38 whole", whole, name38}, Case{"39 cut", cut, "..." + std::string(35, 't')},
                        Case{"bytes and time", bytes, "a.bin  (1.00 KB of 2.00 KB)  -  about 2 min left"},
                        Case{"several at once", many, "3 files at once  -  about 2 min left"},
                        Case{"nothing to say", zero_total_bytes, ""},
                        Case{"only the time", progress(10, 20, now - 100), "about 2 min left"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progress_detail(c.p, now), c.want);
  }
}

TEST(FormatTest, StatusLinePrecedence) {
  // An idle service with a folder in use. The cases change as little of it as they can, so the
  // changed fields explain the result.
  DaemonStatus running;
  running.syncing_path = "/home/a/Sarvo";
  running.saved_path = "/home/a/Sarvo";
  // Edits a copy, which keeps `running` the same for all cases.
  auto with = [&](auto edit) {
    DaemonStatus s = running;
    edit(s);
    return s;
  };
  const ActivityEvent problem{1, ActivityKind::error, "a.txt", "refused"};
  struct Case { std::string_view name; DaemonStatus s; std::string_view text; Rgb colour; };
  // `paused` is the user's own pause, while SyncStatus::paused is a state that needs attention, so
  // the two give different lines. An error counts as offline by the wording of its note, whatever
  // the case of the letters; another note gives "Needs attention" in the banner colour, not amber.
  // Progress of 5 out of 3 is shown as 3 of 3, and a total of 0 means the count is not known yet.
  const Case cases[] = {
      {"paused beats error", with([](auto& s) { s.paused = true; s.sync_status = SyncStatus::error; }), "Paused",
       colour::kMuted},
      {"no runner", with([](auto& s) { s.syncing_path.reset(); }), "Not syncing", colour::kMuted},
      {"paused without a folder is no runner",
       with([](auto& s) { s.paused = true; s.saved_path.reset(); s.syncing_path.reset(); }), "Not syncing",
       colour::kMuted},
      {"counts, done capped", with([](auto& s) { s.sync_status = SyncStatus::syncing; s.progress = progress(5, 3, 0); }),
       "Downloading 3 of 3", colour::kLightAccent},
      {"total 0", with([](auto& s) { s.sync_status = SyncStatus::syncing; s.progress = progress(0, 0, 0); }),
       "Checking for changes", colour::kLightAccent},
      {"guard or warnings", with([](auto& s) { s.sync_status = SyncStatus::paused; }), "Needs attention",
       colour::kAmber},
      {"storage full", with([](auto& s) { s.sync_status = SyncStatus::storage_full; }), "Storage full", colour::kAmber},
      {"over limit", with([](auto& s) { s.sync_status = SyncStatus::over_limit; }), "Over storage limit",
       colour::kAmber},
      {"offline", with([](auto& s) { s.sync_status = SyncStatus::error; s.note = "Network error: Connection refused"; }),
       "Offline - will retry", colour::kMuted},
      {"timed out", with([](auto& s) { s.sync_status = SyncStatus::error; s.note = "The server TIMED OUT."; }),
       "Offline - will retry", colour::kMuted},
      {"other error", with([](auto& s) { s.sync_status = SyncStatus::error; s.note = "Wrong key."; }),
       "Needs attention", colour::kBanner},
      {"idle", running, "Up to date", colour::kLightAccent},
      {"one problem", with([&](auto& s) { s.problems = {problem}; }), "1 file can't sync", colour::kAmber},
      {"two problems", with([&](auto& s) { s.problems = {problem, problem}; }), "2 files can't sync",
       colour::kAmber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text and colour are compared together, because two states can share the words "Needs
    // attention" and differ in colour alone.
    EXPECT_EQ(status_line(c.s), (StatusLine{std::string(c.text), c.colour}));
  }
}

// Three things must hold at once: the paused status, the held guard and no pause by the user. The
// steps build up to that state and then break it again.
TEST(FormatTest, GuardAnswersOnlyForTheHeldGuard) {
  DaemonStatus s;
  s.syncing_path = "/f";
  s.sync_status = SyncStatus::paused;
  EXPECT_FALSE(shows_guard_answers(s)) << "a type clash also reports paused";
  s.guard_held = true;
  EXPECT_TRUE(shows_guard_answers(s));
  s.paused = true;
  EXPECT_FALSE(shows_guard_answers(s)) << "the user paused";
}

TEST(FormatTest, LabelsAndLines) {
  EXPECT_EQ(kind_label(ActivityKind::trashed_remote), "Moved to web trash");
  EXPECT_EQ(kind_label(ActivityKind::other), "Changed");
  EXPECT_FALSE(activity_can_show(ActivityKind::removed_local));
  EXPECT_TRUE(activity_can_show(ActivityKind::moved));
  EXPECT_TRUE(activity_can_show(ActivityKind::other));
  // The number picks "folder" or "folders". Backup mode leaves the count out even though 2 is
  // passed.
  EXPECT_EQ(folder_mode_line(syncd::SyncMode::sync, 1), "Two-way sync  ·  1 folder not synced");
  EXPECT_EQ(folder_mode_line(syncd::SyncMode::download_only, 2), "Download only  ·  2 folders not synced");
  EXPECT_EQ(folder_mode_line(syncd::SyncMode::backup_only, 2), "Back up this folder");
  DaemonStatus s;
  s.plan_name = "Free";
  s.quota_bytes = 10ull << 30;
  // 1.5 * 2^30 bytes, which the size text shows as 1.50 GB.
  s.used_bytes = 1'610'612'736;
  EXPECT_EQ(plan_line(s), "Free plan  ·  1.50 GB of 10.0 GB used");
  // Missing figures are shown as 0 B, so the line keeps its form before the numbers are known.
  s.quota_bytes.reset();
  s.used_bytes.reset();
  EXPECT_EQ(plan_line(s), "Free plan  ·  0 B of 0 B used");
}

// A path from the service is resolved against the sync folder and refused when it is absolute,
// empty, holds a zero byte or has ".." as one of its parts. "Work/.." is refused although it would
// end at the folder itself. "..a" is an ordinary name; no such file exists here, so its parent
// folder is chosen. The zero-byte case passes the length 3 because the literal would otherwise end
// after "a".
TEST(FormatTest, OnlyItemsInsideTheFolderReachTheFileManager) {
  e2e::TempDir dir;
  const auto folder = dir.path();
  std::filesystem::create_directories(folder / "Work");
  // The one real item. Its name has a space and a percent sign, which must come through unchanged.
  std::ofstream(folder / "Work" / "a b%.txt") << "x";
  struct Case { std::string_view name; std::string relative; std::optional<std::filesystem::path> want; };
  for (const Case& c : {
           Case{"present item", "Work/a b%.txt", folder / "Work" / "a b%.txt"},
           Case{"removed item selects its folder", "Work/gone.txt", folder / "Work"},
           Case{"absolute", "/etc/passwd", std::nullopt},
           Case{"dot-dot", "Work/../../x", std::nullopt},
           Case{"leading dot-dot", "../x", std::nullopt},
           Case{"trailing dot-dot", "Work/..", std::nullopt},
           Case{"dots in a name are fine", "Work/..a", folder / "Work"},
           Case{"empty", "", std::nullopt},
           Case{"nul", std::string("a\0b", 3), std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_target(folder, c.relative), c.want);
  }
}

class ExplorerOpen : public testing::DesktopTree {};

// A web address is handed over as it is, and anything else becomes an absolute path. "-x"
// therefore reaches the opener as a path and cannot be taken for an option, and "javascript:x" is
// treated as a file name in the current folder.
TEST_F(ExplorerOpen, AddressesGoWholeAndPathsAbsolute) {
  struct Case { std::string_view name; std::string given; std::string opened; };
  const std::string cwd = std::filesystem::current_path().string();
  for (const Case& c : {Case{"the plan page", "https://drive.example/#/settings/storage",
                             "https://drive.example/#/settings/storage"},
                        Case{"a folder", "/home/ann/Sarvo", "/home/ann/Sarvo"},
                        Case{"a name like an option", "-x", cwd + "/-x"},
                        Case{"another scheme is a file name", "javascript:x", cwd + "/javascript:x"}}) {
    SCOPED_TRACE(c.name);
    // Removes the line left by the previous case, which would otherwise end the wait below at
    // once.
    std::filesystem::remove(xdg_open_log());
    explorer_open(c.given);
    // The log is filled by a separate program, so the test has to wait. Waiting for the newline
    // avoids reading a line that is only half written.
    ASSERT_TRUE(testing::eventually([&] { return testing::read_text(xdg_open_log()).ends_with("\n"); }));
    // Comparing the whole log also shows that the opener was given one argument line and nothing
    // more.
    EXPECT_EQ(testing::read_text(xdg_open_log()), c.opened + "\n");
  }
}

}  // namespace
}  // namespace sarvo::ui
