#include "platform/watcher.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/env.h"
#include "tests/desktop_rig.h"
#include "tests/support/files.h"

namespace sarvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "top" / "old" / "deep");
    fs::create_directories(root_ / "outside" / "inner");
    write(root_ / "top" / "old" / "deep" / "f.txt", "x");
  }
  fs::path top() const { return root_ / "top"; }

  // One wait, bounded: a wait still blocked after the bound is stopped and
  // reported as such.
  static FolderWatcher::Wait bounded_wait(FolderWatcher& w) {
    auto pending = std::async(std::launch::async, [&] { return w.wait(); });
    if (pending.wait_for(10s) != std::future_status::ready) {
      w.stop();
      ADD_FAILURE() << "no event within the bound";
    }
    return pending.get();
  }

  test_support::TempDir tmp_{"sarvo-watch"};
  fs::path root_ = tmp_.path();
};

TEST_F(Watcher, SeesChangesAnywhereInTheTree) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"new file at the top", [](const fs::path& t) { write(t / "a.txt", "a"); }},
      {"file written deep down", [](const fs::path& t) { write(t / "old" / "deep" / "f.txt", "changed"); }},
      {"file renamed", [](const fs::path& t) { fs::rename(t / "old" / "deep" / "f.txt", t / "old" / "g.txt"); }},
      {"file removed", [](const fs::path& t) { fs::remove(t / "old" / "g.txt"); }},
      {"times changed", [](const fs::path& t) {
         fs::last_write_time(t / "a.txt", fs::file_time_type::clock::now() - 1h);
       }},
      {"folder made", [](const fs::path& t) { fs::create_directory(t / "made"); }},
      {"file in the new folder", [](const fs::path& t) { write(t / "made" / "n.txt", "n"); }},
  };
  auto w = FolderWatcher::open(top());
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ((*w)->watch_count(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(top());
    EXPECT_EQ(bounded_wait(**w).outcome, FolderWatcher::Outcome::Changed);
  }
  EXPECT_EQ((*w)->watch_count(), 4u);
}

// A tree made in one go is watched all the way down, and a link to a folder
// elsewhere is never followed.
TEST_F(Watcher, WatchesNewTreesAndNeverFollowsLinks) {
  fs::create_directory_symlink(root_ / "outside", top() / "link");
  auto w = FolderWatcher::open(top());
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ((*w)->watch_count(), 3u);  // top, old, deep: not the link's target

  // The events of inner folders may come in a later batch: nudge until then.
  int nudges = 0;
  const auto watches_after_nudges = [&](std::size_t want) {
    for (int i = 0; i < 5 && (*w)->watch_count() < want; ++i) {
      write(top() / fmt::format("nudge{}", nudges++), "x");
      (void)bounded_wait(**w);
    }
    return (*w)->watch_count();
  };
  fs::create_directories(top() / "n1" / "n2" / "n3");
  EXPECT_EQ(bounded_wait(**w).outcome, FolderWatcher::Outcome::Changed);
  EXPECT_EQ(watches_after_nudges(6), 6u);
  write(top() / "n1" / "n2" / "n3" / "deepest.txt", "d");
  EXPECT_EQ(bounded_wait(**w).outcome, FolderWatcher::Outcome::Changed);

  // A moved folder keeps its watch under its new name.
  fs::rename(top() / "n1", top() / "m1");
  EXPECT_EQ(bounded_wait(**w).outcome, FolderWatcher::Outcome::Changed);
  fs::create_directory(top() / "m1" / "n2" / "late");
  EXPECT_EQ(bounded_wait(**w).outcome, FolderWatcher::Outcome::Changed);
  EXPECT_EQ(watches_after_nudges(7), 7u);
}

TEST_F(Watcher, EndsWhenTheFolderGoesAndStopsWhenTold) {
  {
    auto w = FolderWatcher::open(top());
    ASSERT_TRUE(w);
    fs::remove_all(top());
    FolderWatcher::Wait got;
    for (int i = 0; i < 10; ++i) {  // the removals inside come first
      got = bounded_wait(**w);
      if (got.outcome != FolderWatcher::Outcome::Changed) break;
    }
    EXPECT_EQ(got.outcome, FolderWatcher::Outcome::Ended);
    EXPECT_EQ(got.reason, "the folder was removed or moved");
    EXPECT_EQ((*w)->wait().outcome, FolderWatcher::Outcome::Ended);  // and stays ended
  }
  fs::create_directories(top());
  {
    auto w = FolderWatcher::open(top());
    ASSERT_TRUE(w);
    (*w)->stop();  // before the wait: it returns at once
    EXPECT_EQ((*w)->wait().outcome, FolderWatcher::Outcome::Stopped);
    EXPECT_EQ((*w)->wait().outcome, FolderWatcher::Outcome::Stopped);
  }
  {
    auto w = FolderWatcher::open(top());
    ASSERT_TRUE(w);
    auto pending = std::async(std::launch::async, [&] { return (*w)->wait(); });
    std::this_thread::sleep_for(50ms);
    (*w)->stop();  // from another thread, while it waits
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pending.get().outcome, FolderWatcher::Outcome::Stopped);
  }
  const auto missing = FolderWatcher::open(root_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().limit_reached);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
}

// With the user's watch limit below the tree's folder count (a user namespace
// of its own, so the machine's limit is untouched), opening fails and says why.
TEST_F(Watcher, ReportsTheWatchLimit) {
  if (get_env("SARVO_WATCH_LIMIT_CHILD")) {
    const auto w = FolderWatcher::open(top());
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().limit_reached);
    EXPECT_NE(w.error().message().find("fs.inotify.max_user_watches"), std::string::npos) << w.error().message();
    return;
  }
  if (testing::run("unshare -U -r true") != 0) GTEST_SKIP() << "no user namespaces here";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto self = program_path();
  ASSERT_TRUE(self);
  const int status = testing::run(fmt::format(
      "unshare -U -r sh -c 'echo 2 > /proc/sys/user/max_inotify_watches && SARVO_WATCH_LIMIT_CHILD=1 {} "
      "--gtest_filter={}.{}' >{} 2>&1",
      self->string(), info->test_suite_name(), info->name(), (root_ / "child.out").string()));
  EXPECT_EQ(status, 0) << testing::read_text(root_ / "child.out");
}

}  // namespace
}  // namespace sarvo::platform
