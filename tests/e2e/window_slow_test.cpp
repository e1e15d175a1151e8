// The window when the service cannot help: missing beside the window (the
// start-up waits its ten seconds of probes, then shows the not-running
// screen), and a service that takes requests but never answers (one status
// request at a time, the window keeps drawing, its threads do not pile up).
#include <gtest/gtest.h>

#include "tests/e2e/window_rig.h"
#include "tests/ui_rig.h"

namespace sarvo::e2e {
namespace {

class WindowSlowE2E : public testing::WindowWorld {
 protected:
  void TearDown() override {
    window_.reset();
    stop_services_of(root_ / "home");
    x_.reset();
    testing::WindowWorld::TearDown();
  }
  std::optional<XServer> x_;
  std::unique_ptr<WindowProcess> window_;
};

TEST_F(WindowSlowE2E, WithoutTheServiceProgramTheWindowShowsNotRunning) {
  if (!inside_child(true)) return;
  x_.emplace();
  ASSERT_TRUE(x_->ready());
  // sarvo-ui alone in a folder: there is no sarvo-syncd to start.
  fs::create_directories(root_ / "lonely");
  fs::copy_file(SARVO_UI_PATH, root_ / "lonely" / "sarvo-ui");
  window_ = std::make_unique<WindowProcess>(root_ / "lonely" / "sarvo-ui", root_ / "window.err");
  ASSERT_TRUE(window_->wait_trace("screen 6 Sarvo isn't running", 60s)) << window_->output();
  EXPECT_FALSE(find_window(true).empty());
  EXPECT_FALSE(window_->traced("banner The"));  // the marker itself is never shown
  EXPECT_TRUE(processes_of(root_ / "home", "sarvo-syncd").empty());
}

TEST_F(WindowSlowE2E, AServiceThatNeverAnswersHoldsOneStatusRequest) {
  if (!inside_child(true)) return;
  x_.emplace();
  ASSERT_TRUE(x_->ready());
  testing::ScriptedService hung(pipe_, std::nullopt);
  window_ = std::make_unique<WindowProcess>(SARVO_UI_PATH, root_ / "window.err");
  // The start-up's status request times out; a service is there, so no other
  // is started, and the window opens.
  ASSERT_FALSE(wait_window(true, 60s).empty()) << window_->output();
  ASSERT_TRUE(window_->wait_trace("screen 0 Sign in")) << window_->output();
  const int at_open = hung.connections();
  const std::size_t threads_at_open = thread_count(window_->pid());
  std::size_t most_threads = threads_at_open;
  // Five seconds of frames, each of which would poll if nothing held it back.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    most_threads = std::max(most_threads, thread_count(window_->pid()));
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_LE(hung.connections() - at_open, 1) << window_->output();
  // A worker per poll would add five; one outstanding request and a driver
  // thread that starts late (the software renderer's) stay within two.
  EXPECT_LE(most_threads, threads_at_open + 2);
  EXPECT_TRUE(processes_of(root_ / "home", "sarvo-syncd").empty());
  // Still drawing: the timed-out poll reaches the screen as the banner.
  EXPECT_TRUE(window_->wait_trace("banner The Sarvo background service did not answer properly (timed out)"))
      << window_->output();
}

}  // namespace
}  // namespace sarvo::e2e
