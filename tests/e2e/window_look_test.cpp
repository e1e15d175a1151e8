// The real window under Xvfb beside the real service and test server: what
// the sign-in screen looks like, read from screenshots.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "core/src/api.h"
#include "platform/env.h"
#include "tests/e2e/screenshot.h"
#include "tests/e2e/service_harness.h"
#include "tests/e2e/window_world.h"

namespace sarvo::e2e {
namespace {

constexpr Rgb kAccent{232, 144, 124};
constexpr Rgb kLogoLight{238, 240, 244};
constexpr Rgb kSideColumn{23, 23, 30};
constexpr Rgb kAmber{230, 170, 80};

// Where things sit in the window: the brand column is 240 wide with margins
// 24 and 32, so the 28 px logo fills (24, 32)-(52, 60); the 380 px content
// column is centred in the rest.
struct Layout {
  int x = 0, y = 0;  // the window's top-left corner on the screen
  [[nodiscard]] int logo_count(const Shot& s, Rgb c) const { return s.count(c, x + 24, y + 32, x + 52, y + 60); }
  [[nodiscard]] int content_count(const Shot& s, Rgb c) const {
    return s.count(c, x + 250, y + 60, x + 930, y + 630);
  }
};

class WindowLook : public WindowWorld {
 protected:
  // Opens the window and waits until it shows the sign-in screen with a
  // status answer behind it; gives its place on the screen.
  Layout open_window() {
    window_ = std::make_unique<WindowProcess>(SARVO_UI_PATH, root_ / "ui.err");
    EXPECT_TRUE(window_->wait_trace("screen 0 Sign in")) << window_->output();
    EXPECT_TRUE(window_->wait_trace("status ")) << window_->output();
    const std::string id = wait_window(true);
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(testing::run("xdotool windowfocus --sync " + id), 0);
    Layout layout;
    std::istringstream lines(capture("xdotool getwindowgeometry --shell " + id));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("X=")) layout.x = std::stoi(line.substr(2));
      if (line.starts_with("Y=")) layout.y = std::stoi(line.substr(2));
    }
    return layout;
  }

  // A screenshot once `ready` holds for one (bounded: the window repaints
  // within 300 ms, but typing arrives when it arrives).
  template <typename F>
  std::optional<Shot> shot_when(const std::string& name, F ready) {
    std::optional<Shot> shot;
    (void)eventually([&] {
      shot = Shot::take(*platform::get_env("DISPLAY"), root_ / (name + ".png"));
      return shot && ready(*shot);
    }, 15s);
    return shot;
  }
  bool xdotool(const std::string& args) { return testing::run("xdotool " + args) == 0; }

};

TEST_F(WindowLook, SignInScreenShowsTheLogoTheColumnAndTheButtonOnceFilled) {
  const Layout at = open_window();
  auto first = shot_when("first", [&](const Shot& s) { return at.logo_count(s, kAccent) > 20; });
  ASSERT_TRUE(first);
  EXPECT_GT(at.logo_count(*first, kAccent), 20);
  EXPECT_GT(at.logo_count(*first, kLogoLight), 100);
  EXPECT_TRUE(first->at(at.x + 120, at.y + 450).near(kSideColumn));
  EXPECT_TRUE(first->at(at.x + 4, at.y + 636).near(kSideColumn));
  // With empty fields the button is disabled and shows no full accent.
  EXPECT_EQ(at.content_count(*first, kAccent), 0);
  EXPECT_EQ(at.content_count(*first, kAmber), 0) << "no signed-out reason, no box";

  ASSERT_TRUE(xdotool(fmt::format("type --delay 30 {}", testing::sh_quote(kEmail))));
  ASSERT_TRUE(xdotool("key Tab"));
  ASSERT_TRUE(xdotool(fmt::format("type --delay 30 {}", testing::sh_quote(kPassword))));
  auto filled = shot_when("filled", [&](const Shot& s) { return at.content_count(s, kAccent) > 8000; });
  ASSERT_TRUE(filled);
  // The 380 x 34 button, filled with the accent.
  EXPECT_GT(at.content_count(*filled, kAccent), 8000);
}

TEST_F(WindowLook, ASignOutByTheServiceShowsItsReasonInAnAmberBox) {
  ASSERT_EQ(login(false), kOk);
  ASSERT_EQ(reply_to(syncd::Request::Mount{sync_folder().string(), syncd::SyncMode::sync, {}, false, true}), kOk);
  auto revoked = core::post_json_unread(core::new_api_client(server_->url()), "/__test/account/revoke",
                                       {{"email", std::string(kEmail)}});
  ASSERT_TRUE(revoked) << revoked.error().message();
  ASSERT_TRUE(eventually([&] {
    static_cast<void>(ask(syncd::Request::SyncNow{}));
    return status().signed_out_reason.has_value();
  }, 60s)) << service_log();

  const Layout at = open_window();
  auto shot = shot_when("reason", [&](const Shot& s) { return at.content_count(s, kAmber) > 500; });
  ASSERT_TRUE(shot);
  // The 1 px border around the reason, above the form.
  EXPECT_GT(at.content_count(*shot, kAmber), 500);
}

}  // namespace
}  // namespace sarvo::e2e
