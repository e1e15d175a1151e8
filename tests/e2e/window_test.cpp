// The real window under Xvfb on a private session bus, with the real service
// and the test server: a first start that starts the service and signs in by
// the keyboard, the icon, a second copy that raises the first, a new window
// after the first closed, and the window closing when its service quits.
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "syncd/src/tray_icon.h"
#include "testserver/server.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/window_rig.h"
#include "tests/ui_rig.h"

namespace sarvo::e2e {
namespace {

constexpr std::string_view kEmail = "ann@example.com";
constexpr std::string_view kPassword = "correct horse";

class WindowE2E : public testing::WindowWorld {
 protected:
  // In the child that runs the test: its X server and test server.
  void start_world(std::vector<std::string> server_args = {}) {
    x_.emplace();
    ASSERT_TRUE(x_->ready());
    server_.emplace(SARVO_TESTSERVER_PATH, account_options(kEmail, kPassword, std::move(server_args)), root_);
    platform::set_env("SARVO_SERVER", server_->url());
  }
  void TearDown() override {
    windows_.clear();
    stop_services_of(root_ / "home");
    server_.reset();
    x_.reset();
    testing::WindowWorld::TearDown();
  }
  WindowProcess& open_window(const fs::path& program = SARVO_UI_PATH) {
    const fs::path out = root_ / fmt::format("window-{}.err", windows_.size());
    return *windows_.emplace_back(std::make_unique<WindowProcess>(program, out));
  }
  std::vector<pid_t> services() const { return processes_of(root_ / "home", "sarvo-syncd"); }

  std::optional<XServer> x_;
  std::optional<ServerProcess> server_;
  std::vector<std::unique_ptr<WindowProcess>> windows_;
};

TEST_F(WindowE2E, FirstStartStartsTheServiceOpensTheWindowAndSignsIn) {
  if (!inside_child(true)) return;
  start_world();
  ASSERT_TRUE(services().empty());
  WindowProcess& window = open_window();
  ASSERT_TRUE(window.wait_trace("screen 0 Sign in")) << window.output();
  // The first status answer came from the service this window started, in a
  // session of its own.
  ASSERT_TRUE(window.wait_trace("status {\"result\":\"status\",\"logged_in_as\":null")) << window.output();
  const auto started = services();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(session_of(started[0]), session_of(window.pid()));

  const std::string id = wait_window(true);
  ASSERT_FALSE(id.empty());
  const std::string geometry = capture("xdotool getwindowgeometry " + id);
  EXPECT_NE(geometry.find("Geometry: 940x640"), std::string::npos) << geometry;

  // The icon is the service's drawn icon, as ARGB cardinals.
  const std::string icon = capture("xprop -id " + id + " -notype 32c _NET_WM_ICON");
  const auto rgba = syncd::draw_tray_icon();
  std::string expected = fmt::format("_NET_WM_ICON = {}, {}", syncd::kTrayIconSize, syncd::kTrayIconSize);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const std::uint32_t argb = std::uint32_t(rgba[i + 3]) << 24 | std::uint32_t(rgba[i]) << 16 |
                               std::uint32_t(rgba[i + 1]) << 8 | rgba[i + 2];
    expected += fmt::format(", {}", argb);
  }
  EXPECT_EQ(icon.substr(0, icon.find('\n')), expected);

  ASSERT_EQ(testing::run("xdotool windowfocus --sync " + id), 0);
  ASSERT_EQ(testing::run(fmt::format("xdotool type --delay 20 '{}'", kEmail)), 0);
  ASSERT_EQ(testing::run("xdotool key Tab"), 0);
  ASSERT_EQ(testing::run(fmt::format("xdotool type --delay 20 '{}'", kPassword)), 0);
  ASSERT_EQ(testing::run("xdotool key Return"), 0);
  EXPECT_TRUE(window.wait_trace("busy 1")) << window.output();
  ASSERT_TRUE(window.wait_trace("screen 2 Set up syncing")) << window.output();
  EXPECT_TRUE(window.traced(fmt::format("status {{\"result\":\"status\",\"logged_in_as\":\"{}\"", kEmail)));
}

// A two-step account: the code screen; a wrong code keeps the screen and says
// why; the code of the moment signs in.
TEST_F(WindowE2E, TwoStepSignInRefusesAWrongCodeAndTakesTheRightOne) {
  if (!inside_child(true)) return;
  constexpr char kSecret[] = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  start_world({"--totp-secret", kSecret});
  WindowProcess& window = open_window();
  ASSERT_TRUE(window.wait_trace("screen 0 Sign in")) << window.output();
  const std::string id = wait_window(true);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(testing::run("xdotool windowfocus --sync " + id), 0);
  ASSERT_EQ(testing::run(fmt::format("xdotool type --delay 20 '{}'", kEmail)), 0);
  ASSERT_EQ(testing::run("xdotool key Tab"), 0);
  ASSERT_EQ(testing::run(fmt::format("xdotool type --delay 20 '{}'", kPassword)), 0);
  ASSERT_EQ(testing::run("xdotool key Return"), 0);
  ASSERT_TRUE(window.wait_trace("screen 1 Two-step verification")) << window.output();

  // A code that is never the current one: six digits, but one too many steps away.
  auto code = testserver::current_totp_code(kSecret);
  ASSERT_TRUE(code);
  std::string wrong = *code;
  wrong[5] = wrong[5] == '9' ? '0' : static_cast<char>(wrong[5] + 1);
  ASSERT_EQ(testing::run(fmt::format("xdotool type --delay 20 '{}'", wrong)), 0);
  ASSERT_EQ(testing::run("xdotool key Return"), 0);
  ASSERT_TRUE(window.wait_trace("banner That code was not accepted. Check the time on your phone and try again."))
      << window.output();
  EXPECT_FALSE(window.traced("screen 2"));

  // The code field keeps what was typed; it is replaced by the right code.
  ASSERT_EQ(testing::run("xdotool key ctrl+a BackSpace"), 0);
  code = testserver::current_totp_code(kSecret);
  ASSERT_TRUE(code);
  ASSERT_EQ(testing::run(fmt::format("xdotool type --delay 20 '{}'", *code)), 0);
  ASSERT_EQ(testing::run("xdotool key Return"), 0);
  ASSERT_TRUE(window.wait_trace("screen 2 Set up syncing")) << window.output();
}

// Keys that all arrive between two frames (a window held up by a busy
// machine, here stopped while they are sent) each still count: the mistyped
// address is selected, erased and typed again, and the sign-in goes through.
TEST_F(WindowE2E, KeysThatArriveTogetherAreEachSeen) {
  if (!inside_child(true)) return;
  start_world();
  WindowProcess& window = open_window();
  ASSERT_TRUE(window.wait_trace("screen 0 Sign in")) << window.output();
  const std::string id = wait_window(true);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(testing::run("xdotool windowfocus --sync " + id), 0);
  ASSERT_EQ(testing::run("xdotool type --delay 20 'bob@example.org'"), 0);
  // Typed back in a frame or two: let those frames pass before stopping.
  std::this_thread::sleep_for(500ms);

  ASSERT_EQ(::kill(window.pid(), SIGSTOP), 0);
  const int keys = testing::run("xdotool key --delay 0 ctrl+a BackSpace");
  const int typed = testing::run(fmt::format("xdotool type --delay 0 '{}'", kEmail));
  ASSERT_EQ(::kill(window.pid(), SIGCONT), 0);
  ASSERT_EQ(keys, 0);
  ASSERT_EQ(typed, 0);

  ASSERT_EQ(testing::run("xdotool key Tab"), 0);
  ASSERT_EQ(testing::run(fmt::format("xdotool type --delay 20 '{}'", kPassword)), 0);
  ASSERT_EQ(testing::run("xdotool key Return"), 0);
  ASSERT_TRUE(window.wait_trace("screen 2 Set up syncing")) << window.output();
}

TEST_F(WindowE2E, ASecondCopyRaisesTheFirstAndANewOneOpensAfterItClosed) {
  if (!inside_child(true)) return;
  start_world();
  WindowProcess& first = open_window();
  ASSERT_TRUE(first.wait_trace("screen 0 Sign in")) << first.output();
  const std::string id = wait_window(true);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(services().size(), 1u);

  // Without a window manager nothing iconifies; an unmapped window is the
  // hidden window a desktop would have.
  ASSERT_EQ(testing::run("xdotool windowunmap --sync " + id), 0);
  ASSERT_TRUE(find_window(true).empty());
  WindowProcess& second = open_window();
  EXPECT_EQ(second.wait_exit(20s), 0);
  EXPECT_FALSE(second.traced("screen"));  // it never opened a window of its own
  EXPECT_EQ(wait_window(true), id);
  EXPECT_TRUE(testing::eventually([&] { return capture("xdotool getwindowfocus").starts_with(id); }));
  EXPECT_EQ(services().size(), 1u);

  // The service the first window started holds nothing of the window's.
  ::kill(first.pid(), SIGTERM);
  ASSERT_TRUE(first.wait_exit(10s));
  ASSERT_TRUE(testing::eventually([] { return find_window().empty(); }));
  WindowProcess& third = open_window();
  EXPECT_TRUE(third.wait_trace("screen 0 Sign in")) << third.output();
  EXPECT_FALSE(wait_window(true).empty());
  EXPECT_EQ(services().size(), 1u);
}

TEST_F(WindowE2E, TheWindowClosesWhenItsServiceQuits) {
  if (!inside_child(true)) return;
  start_world();
  WindowProcess& window = open_window();
  ASSERT_TRUE(window.wait_trace("status ")) << window.output();
  stop_services_of(root_ / "home");
  EXPECT_EQ(window.wait_exit(10s), 0) << window.output();
}

TEST_F(WindowE2E, AWindowThatCannotOpenSaysWhyAndExitsWithOne) {
  // A service answers, so the start-up goes straight to the window, which
  // finds no display.
  testing::ScriptedService service(pipe_, syncd::encode_response(syncd::Response{syncd::Response::Status{}}) + "\n");
  platform::unset_env("DISPLAY");
  platform::unset_env("WAYLAND_DISPLAY");
  WindowProcess& window = open_window();
  EXPECT_EQ(window.wait_exit(30s), 1);
  EXPECT_TRUE(window.output().starts_with("Error: ")) << window.output();
  EXPECT_TRUE(services().empty());
}

}  // namespace
}  // namespace sarvo::e2e
