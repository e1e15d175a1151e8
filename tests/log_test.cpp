/*
 * Writes through DailyLog into a temporary folder and compares the files it leaves there. The
 * clock function given to the log decides the day's file; the fixture's function reads now_ on
 * each call, so a test moves time by storing a new value. Old files go at the first message of a
 * start or a day, so a new log object stands for a restart. The process-wide log is tested with
 * the real clock instead.
 */
#include "syncd/src/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/paths.h"
#include "platform/env.h"
#include "tests/support/files.h"

namespace sarvo::syncd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-12-15 00:00:00 UTC.
constexpr std::int64_t kDay = 1797292800;

system_clock::time_point at(std::chrono::milliseconds since_epoch) { return system_clock::time_point(since_epoch); }
system_clock::time_point at_secs(std::int64_t secs) { return system_clock::time_point(std::chrono::seconds(secs)); }

using test_support::read_text;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_text(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
  }

  DailyLog make_log() {
    // The clock function keeps a pointer to the fixture, so the log must not outlive the test.
    return DailyLog(folder_, [this] { return now_.load(); });
  }

  void touch(const std::string& name, std::string_view text = "old\n") { std::ofstream(folder_ / name) << text; }

  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }

  test_support::TempDir tmp_{"sarvo-log", test_support::kOpenFolder};
  fs::path folder_ = tmp_.path() / "Sarvo";
  // Atomic because the log may ask for the time from several writer threads at once. The start
  // value is 01:00 on the 15th.
  std::atomic<system_clock::time_point> now_{at_secs(kDay + 3600)};
};

TEST_F(Log, DateTexts) {
  struct Case {
    std::int64_t secs;
    std::string_view date;
  };
  // Times before 1970 fall back to its first day. The other rows sit on day borders: kDay - 1 is
  // the last second of the 14th, and 4107542399 the last second of February 2100, which has no
  // 29th, unlike February 2000.
  const Case cases[] = {
      {0, "1970-01-01"},        {-1, "1970-01-01"},         {-86400LL * 400, "1970-01-01"},
      {kDay, "2026-12-15"},     {kDay - 1, "2026-12-14"},   {951782400, "2000-02-29"},
      {4107542399, "2100-02-28"}, {7258118399, "2199-12-31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(log_date(at_secs(c.secs)), c.date);
  }
}

TEST_F(Log, FirstMessageCleansUpOldFiles) {
  // Of these seven the newest five stay, so 01 and 02 go, and the undated syncd.log goes with
  // them. Today's file comes on top of the five.
  for (int d = 1; d <= 7; ++d) touch(fmt::format("syncd-2026-12-0{}.log", d));
  touch("syncd.log");
  touch("Syncd-2026-11-01.log");  // another letter case is not ours
  touch("syncd-2026-11-30.txt");

  make_log().write("started");
  EXPECT_EQ(entries(), (std::vector<std::string>{
                           "Syncd-2026-11-01.log", "syncd-2026-11-30.txt", "syncd-2026-12-03.log",
                           "syncd-2026-12-04.log", "syncd-2026-12-05.log", "syncd-2026-12-06.log",
                           "syncd-2026-12-07.log", "syncd-2026-12-15.log"}));
  EXPECT_EQ(read_text(folder_ / "syncd-2026-12-15.log"), fmt::format("[{}] started\n", kDay + 3600));
}

TEST_F(Log, CleanUpRunsOncePerStartAndPerDay) {
  auto log = make_log();
  now_ = at(std::chrono::seconds(kDay) - 100ms);  // 23:59:59.9 on the 14th
  log.write("late");
  touch("syncd.log");
  log.write("later");
  EXPECT_TRUE(fs::exists(folder_ / "syncd.log"));  // same day: no second clean-up

  now_ = at(std::chrono::seconds(kDay) + 100ms);  // 00:00:00.1 on the 15th
  log.write("early");
  EXPECT_FALSE(fs::exists(folder_ / "syncd.log"));
  // Stamps drop the part of a second, so 23:59:59.9 is still kDay - 1. Rounding up would put the
  // 15th's stamp into the 14th's file.
  EXPECT_EQ(read_text(folder_ / "syncd-2026-12-14.log"),
            fmt::format("[{0}] late\n[{0}] later\n", kDay - 1));
  EXPECT_EQ(read_text(folder_ / "syncd-2026-12-15.log"), fmt::format("[{}] early\n", kDay));

  // A new start on the same day cleans up again.
  touch("syncd.log");
  // The first log still exists, and the new one cleans up all the same, so each object remembers
  // for itself whether it has done so.
  make_log().write("restarted");
  EXPECT_FALSE(fs::exists(folder_ / "syncd.log"));
}

TEST_F(Log, ClockBefore1970CountsAs1970) {
  // Three days and five seconds before 1970: the stamp is held at 0 as well as the date.
  now_ = at_secs(-86400LL * 3 - 5);
  make_log().write("early clock");
  EXPECT_EQ(read_text(folder_ / "syncd-1970-01-01.log"), "[0] early clock\n");
}

TEST_F(Log, SizeLimitsOnSparseFiles) {
  static_assert(kLogFullMarker.size() + 1 == 74);
  struct Case {
    std::uint64_t size;
    std::string_view appended;
  };
  const std::string line = fmt::format("[{}] message\n", kDay + 3600);
  const std::string marker = fmt::format("{}\n", kLogFullMarker);
  // 5,242,880 bytes is 5 MiB. One byte below it a whole line still goes in; from there on just the
  // marker is added, and 1,024 bytes further nothing at all.
  const Case cases[] = {
      {5'242'879, line},
      {5'242'880, marker},
      {5'243'903, marker},
      {5'243'904, ""},
  };
  const fs::path file = folder_ / "syncd-2026-12-15.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    fs::remove(file);
    { std::ofstream create(file); }
    fs::resize_file(file, c.size);  // sparse
    auto log = make_log();
    log.write("message");
    ASSERT_EQ(fs::file_size(file), c.size + c.appended.size());
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(c.size));
    std::string tail(c.appended.size(), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    EXPECT_EQ(tail, c.appended);
  }
}

TEST_F(Log, ConcurrentWritersLeaveWholeLines) {
  constexpr int kThreads = 8, kEach = 1000;
  auto log = make_log();
  {
    // The threads join when this vector is destroyed, so leaving the inner block guarantees that
    // all writes are done before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kEach; ++i) log.write(fmt::format("msg-{}-{}", t, i));
      });
    }
  }
  const auto lines = lines_of(folder_ / "syncd-2026-12-15.log");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  const std::regex shape(R"(^\[\d+\] msg-(\d+)-(\d+)$)");
  // The line count alone would not notice one message lost and another doubled, so the distinct
  // pairs are counted too.
  std::set<std::pair<int, int>> seen;
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
    seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(Log, NeverFailsTowardsItsCaller) {
  // The folder is missing: it is made (private) and written.
  const fs::path fresh = folder_ / "deeper" / "Sarvo";
  DailyLog(fresh, [this] { return now_.load(); }).write("made");
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(fresh / "syncd-2026-12-15.log"));

  // A file where the folder should be, or a folder where the day's file
  // should be: nothing is written and nothing is thrown.
  touch("blocker");
  DailyLog(folder_ / "blocker", [this] { return now_.load(); }).write("lost");
  fs::create_directory(folder_ / "syncd-2026-12-15.log");
  make_log().write("lost too");
  EXPECT_EQ(read_text(folder_ / "blocker"), "old\n");

  // Another user's folder is not written to at all.
  const fs::path foreign = folder_ / "foreign";
  fs::create_directory(foreign);
  // Giving a folder away takes root, and root could write into it anyway. It stays empty because
  // the log looks at the owner, not because the system refuses.
  ASSERT_EQ(std::system(("chown 65534:65534 '" + foreign.string() + "'").c_str()), 0);
  DailyLog(foreign, [this] { return now_.load(); }).write("not here");
  EXPECT_TRUE(fs::is_empty(foreign));
}

TEST_F(Log, ProcessWideLogGoesToTheDataFolder) {
  const auto saved = platform::get_env("LOCALAPPDATA");
  // data_dir adds "Sarvo" to this folder, so the parent is set to make the result folder_.
  platform::set_env("LOCALAPPDATA", folder_.parent_path().string());
  ASSERT_EQ(core::data_dir(), folder_);
  write_log("from the service");
  // The environment belongs to the whole process, so the old state is put back for later tests,
  // even if the variable was not set.
  saved ? platform::set_env("LOCALAPPDATA", *saved) : platform::unset_env("LOCALAPPDATA");
  const fs::path today = folder_ / fmt::format("syncd-{}.log", log_date(system_clock::now()));
  const auto lines = lines_of(today);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(^\[\d+\] from the service$)"))) << lines[0];
}

TEST_F(Log, EscapedNamesCannotForgeLines) {
  struct Case {
    std::string_view name, in, out;
  };
  // Backslashes are doubled so that a name with a real backslash and n differs from one with a
  // line feed. Some literals are split in two because a b right after \x85 would be read as
  // another hex digit.
  const Case cases[] = {
      {"plain and non-ASCII kept", "Fotos/\xc3\xa9t\xc3\xa9.jpg", "Fotos/\xc3\xa9t\xc3\xa9.jpg"},
      {"line feed", "a\n[1] forged", "a\\n[1] forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"terminal escape", "\x1b[31mred", "\\x1b[31mred"},
      {"NUL and DEL", std::string_view("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"backslash", "a\\nb", "a\\\\nb"},
      {"C1 controls", "a\xc2\x85" "b\xc2\x9b", "a\\u0085b\\u009b"},
      {"line separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
      {"invalid bytes kept", "a\xff\xc2", "a\xff\xc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_escape(c.in), c.out);
  }
  // Unescaped, the second half would stand on its own line with a stamp like a real one.
  make_log().write(fmt::format("could not read {}", log_escape("evil\n[1797296400] forged line")));
  EXPECT_EQ(lines_of(folder_ / "syncd-2026-12-15.log").size(), 1u);
}

}  // namespace
}  // namespace sarvo::syncd
