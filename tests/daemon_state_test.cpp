#include "syncd/src/daemon_state.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/env.h"
#include "tests/support/files.h"

namespace sarvo::syncd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all_logs(const fs::path& folder) {
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().filename().string().starts_with("syncd-")) {
      std::ifstream in(e.path());
      std::ostringstream s;
      s << in.rdbuf();
      out += s.str();
    }
  }
  return out;
}

class DaemonStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_env("LOCALAPPDATA", root_.string());
  }
  fs::path data() const { return root_ / "Sarvo"; }
  test_support::TempDir tmp_{"sarvo-state"};
  fs::path root_ = tmp_.path();
};

TEST_F(DaemonStateTest, StartsWithTheDocumentedValues) {
  DaemonState state(data(), "https://example.test", true);
  EXPECT_EQ(state.stopping->load(), 0u);
  EXPECT_TRUE(state.autostart.load());
  EXPECT_EQ(state.server_url, "https://example.test");
  EXPECT_EQ(state.current_session, nullptr);
  EXPECT_FALSE(state.runner_slot.has_value());
  EXPECT_FALSE(state.account_info.has_value());
  EXPECT_EQ(state.settings, Settings{});  // no file yet: the defaults
  EXPECT_FALSE(state.remembered);
  EXPECT_FALSE(quit_requested(state));
  request_quit(state);
  EXPECT_TRUE(quit_requested(state));
}

TEST_F(DaemonStateTest, WaitForIdle) {
  DaemonState state(data(), std::string(kDefaultServer), false);
  EXPECT_TRUE(wait_for_idle(state));  // nothing stopping: at once

  state.stopping->store(1);
  EXPECT_FALSE(wait_for_idle(state));  // never falls within the bound

  std::thread joiner([&] {
    std::this_thread::sleep_for(300ms);
    state.stopping->fetch_sub(1);
  });
  EXPECT_TRUE(wait_for_idle(state));
  joiner.join();
}

// The exit ends the process with 0 and its lines on disk, even while another
// thread is still busy and a stopped runner never winds down.
TEST_F(DaemonStateTest, QuitServiceExitsWithZeroUnderABusyThread) {
  // Forked without a new exec, so the child logs into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        auto state = std::make_shared<DaemonState>(data(), std::string(kDefaultServer), false);
        state->stopping->store(1);  // a runner that does not end in time
        std::thread([] {
          for (;;) std::this_thread::sleep_for(1ms);
        }).detach();
        quit_service(*state);
      },
      ::testing::ExitedWithCode(0), "");
  const auto log = read_all_logs(data());
  EXPECT_NE(log.find("] shutting down\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] quitting with a transfer still in flight; it is redone next time\n"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace sarvo::syncd
