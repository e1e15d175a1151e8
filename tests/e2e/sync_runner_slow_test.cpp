// The runner's slower paths: a folder deleted and made again gets its
// watcher back only after the retry time, and changes are seen again.
#include "tests/e2e/runner_rig.h"

namespace sarvo::syncd {
namespace {

class RunnerSlow : public RunnerWorld {};

TEST_F(RunnerSlow, WatcherComesBackWhenTheFolderDoes) {
  start();
  ASSERT_TRUE(eventually([&] { return up_to_date(); }, 30s)) << log_text();
  fs::remove_all(folder_);
  std::this_thread::sleep_for(1s);
  fs::create_directories(folder_);
  ASSERT_TRUE(eventually([&] { return log_text().find("] folder watcher (re)started\n") != std::string::npos; }, 120s))
      << log_text();
  // Seen through the new watcher: the sequence did not move.
  ASSERT_TRUE(eventually([&] { return view().status == SyncStatus::idle; }, 60s)) << log_text();
  core::sync::testing::write_text(folder_ / "after.txt", "back again");
  EXPECT_TRUE(eventually([&] { return web_->node_at("after.txt").has_value(); }, 30s)) << log_text();
}

}  // namespace
}  // namespace sarvo::syncd
