// The status and account screens in the real window under Xvfb, beside the
// real service (on its private bus) and test server: a sync that ends up to
// date, a new file in the recent activity, the guard's answers, a refused file
// shown in the file manager (a mock FileManager1 on the service's bus), and
// the account's plan, the start-at-sign-in tick and signing out. The window
// reports where its controls sit in its trace; clicks go there with xdotool.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/src/session.h"
#include "platform/env.h"
#include "tests/desktop_rig.h"
#include "tests/e2e/screenshot.h"
#include "tests/e2e/service_harness.h"
#include "tests/e2e/window_world.h"
#include "tests/testserver_client.h"
#include "tests/web_device.h"
#include "ui/src/format.h"

namespace sarvo::e2e {
namespace {

using syncd::Request;
using syncd::SyncStatus;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

class WindowScreens : public WindowWorld {
 protected:
  void SetUp() override {
    WindowWorld::SetUp();
    // The window's folder opener records what it was asked to open.
    fs::create_directories(root_ / "bin");
    testing::write_text(root_ / "bin" / "xdg-open",
                        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$SARVO_XDG_OPEN_LOG\"; done\n");
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    for (const auto& [name, value] : Env{{"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
                                         {"SARVO_XDG_OPEN_LOG", (root_ / "xdg-open.log").string()}}) {
      saved_.emplace_back(name, platform::get_env(name));
      platform::set_env(name, value);
    }
  }

  bool control(const std::string& path, const nlohmann::json& body) {
    testserver::client::Http http(server_->url());
    const auto r = http.post("/__test/" + path, body);
    return r.status >= 200 && r.status < 300;
  }

  // Signs the service in, sets the folder syncing and waits for the first
  // pass to end.
  void sign_in_and_mount(bool remember = false) {
    ASSERT_EQ(login(remember), kOk);
    ASSERT_EQ(reply_to(Request::Mount{sync_folder().string(), syncd::SyncMode::sync, {}, false, true}), kOk);
    ASSERT_TRUE(eventually([&] {
      const auto s = status();
      return s.sync_status == SyncStatus::idle && s.last_check;
    }, 60s)) << service_log();
  }

  // The bus the service runs on (dbus-run-session listens in the world's
  // root); the window and the mock file manager join it.
  std::string join_service_bus() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_, ec)) {
      if (!e.path().filename().string().starts_with("dbus-") || !e.is_socket(ec)) continue;
      const std::string address = "unix:path=" + e.path().string();
      platform::set_env("DBUS_SESSION_BUS_ADDRESS", address);
      return address;
    }
    return {};
  }

  void open_window() {
    window_ = std::make_unique<WindowProcess>(SARVO_UI_PATH, root_ / "ui.err");
    const std::string id = wait_window(true);
    ASSERT_FALSE(id.empty()) << window_->output();
    std::istringstream lines(capture("xdotool getwindowgeometry --shell " + id));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("X=")) origin_x_ = std::stoi(line.substr(2));
      if (line.starts_with("Y=")) origin_y_ = std::stoi(line.substr(2));
    }
  }

  // Where the window last drew the control traced under `name`; none while
  // it is not shown.
  std::optional<Box> item(const std::string& name) const {
    const std::string trace = window_->output();
    const std::string key = "trace item " + name + " ";
    const auto at = trace.rfind(key);
    if (at == std::string::npos) return std::nullopt;
    std::istringstream rest(trace.substr(at + key.size(), trace.find('\n', at) - at - key.size()));
    Box box;
    if (!(rest >> box.x >> box.y >> box.w >> box.h)) return std::nullopt;  // "gone"
    return box;
  }
  std::optional<Box> wait_item(const std::string& name, std::chrono::milliseconds bound = 60s) const {
    std::optional<Box> box;
    eventually([&] { return (box = item(name)).has_value(); }, bound);
    return box;
  }
  bool traced(const std::string& text) const { return window_->output().find(text) != std::string::npos; }

  bool click_at(int x, int y) {
    if (testing::run(fmt::format("xdotool mousemove {} {}", origin_x_ + x, origin_y_ + y)) != 0) return false;
    std::this_thread::sleep_for(400ms);  // a frame sees the pointer over the control first
    return testing::run("xdotool click 1") == 0;
  }
  bool click(const std::string& name) {
    auto box = wait_item(name);
    EXPECT_TRUE(box) << name << "\n" << window_->output();
    return box && click_at(box->x + box->w / 2, box->y + box->h / 2);
  }

  // Kept in SARVO_TEST_SHOTS, when set, for a look at the screen.
  void screenshot(const std::string& name) {
    const fs::path png = root_ / (name + ".png");
    (void)Shot::take(platform::get_env("DISPLAY").value_or(""), png);
    if (const char* keep = std::getenv("SARVO_TEST_SHOTS")) {
      std::error_code ec;
      fs::copy_file(png, fs::path(keep) / (name + ".png"), fs::copy_options::overwrite_existing, ec);
    }
  }

  int origin_x_ = 0, origin_y_ = 0;
};

TEST_F(WindowScreens, UpToDateANewFileInTheActivityAndTheGuardsTwoAnswers) {
  for (int i = 0; i < 10; ++i) std::ofstream(sync_folder() / fmt::format("doc{}.txt", i)) << "text " << i;
  sign_in_and_mount();
  open_window();
  ASSERT_TRUE(wait_item("line:Up to date")) << window_->output();
  ASSERT_TRUE(item("button:Sync now"));
  EXPECT_FALSE(item("button:Restore missing items"));

  std::ofstream(sync_folder() / "new note.txt") << "written here";
  ASSERT_TRUE(wait_item("activity:Uploaded:new note.txt")) << window_->output();
  ASSERT_TRUE(wait_item("line:Up to date"));
  screenshot("status");

  for (int i = 0; i < 8; ++i) fs::remove(sync_folder() / fmt::format("doc{}.txt", i));
  ASSERT_TRUE(wait_item("line:Needs attention")) << service_log() << window_->output();
  ASSERT_TRUE(wait_item("button:Restore missing items"));
  ASSERT_TRUE(wait_item("button:I removed them on purpose"));
  screenshot("guard");
  ASSERT_TRUE(click("button:Restore missing items"));
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < 8; ++i)
      if (!fs::exists(sync_folder() / fmt::format("doc{}.txt", i))) return false;
    return true;
  }, 60s)) << service_log();
  EXPECT_EQ(testing::read_text(sync_folder() / "doc3.txt"), "text 3");
  ASSERT_TRUE(wait_item("line:Up to date"));
  EXPECT_NE(service_log().find("safety guard resolved: restoring missing items from the server"), std::string::npos);

  // Another time, on purpose: the items go to the web trash.
  auto session = core::sign_in(server_->url(), kEmail, kPassword, "test device", std::nullopt);
  ASSERT_TRUE(session) << session.error().message();
  core::sync::testing::WebDevice web(*session, dir_.path() / "other");
  ASSERT_TRUE(web.node_at("doc3.txt"));
  for (int i = 0; i < 8; ++i) fs::remove(sync_folder() / fmt::format("doc{}.txt", i));
  ASSERT_TRUE(wait_item("button:I removed them on purpose")) << service_log() << window_->output();
  ASSERT_TRUE(click("button:I removed them on purpose"));
  EXPECT_TRUE(eventually([&] { return !web.node_at("doc3.txt").has_value(); }, 60s)) << service_log();
  EXPECT_TRUE(web.node_at("doc9.txt"));
  EXPECT_FALSE(fs::exists(sync_folder() / "doc3.txt"));
  EXPECT_TRUE(wait_item("activity:Moved to web trash:doc0.txt")) << window_->output();
}

TEST_F(WindowScreens, ThePassInFlightShowsUnderTheStatusLine) {
  sign_in_and_mount();
  open_window();
  ASSERT_TRUE(wait_item("line:Up to date")) << window_->output();
  // Each upload takes a while, so the pass lasts several status polls.
  ASSERT_TRUE(control("faults", {{"method", "POST"}, {"path", "/api/v1/nodes/file"}, {"kind", "delay"},
                                 {"delay_ms", 800}, {"times", 12}}));
  for (int i = 0; i < 12; ++i) std::ofstream(sync_folder() / fmt::format("slow{}.txt", i)) << "slow " << i;
  // The pass in flight: its phase under the status line (the service counts
  // new files' uploads without a total), then up to date again.
  EXPECT_TRUE(wait_item("line:Checking for changes")) << window_->output();
  EXPECT_TRUE(wait_item("detail:Checking for changes...")) << window_->output();
  EXPECT_TRUE(eventually([&] { return !item("detail:Checking for changes...") && item("line:Up to date"); }, 60s))
      << window_->output();
  // Drawn at the window's next repaint after that status.
  EXPECT_TRUE(eventually([&] { return traced("trace item activity:Uploaded:slow"); }, 15s)) << window_->output();
}

TEST_F(WindowScreens, ARefusedFileCantSyncAndShowSelectsItInTheFileManager) {
  ASSERT_FALSE(join_service_bus().empty());
  testing::MockService fm(root_, "org.freedesktop.FileManager1",
                          "org.freedesktop.FileManager1 /org/freedesktop/FileManager1 org.freedesktop.FileManager1");
  ASSERT_TRUE(fm.ready());
  ASSERT_EQ(testing::run("gdbus call --session --dest org.freedesktop.FileManager1 --object-path "
                         "/org/freedesktop/FileManager1 --method org.freedesktop.DBus.Mock.AddMethod "
                         "'' ShowItems 'ass' '' '' >/dev/null"),
            0);
  sign_in_and_mount();
  ASSERT_TRUE(control("faults", {{"method", "POST"}, {"path", "/api/v1/nodes/file"}, {"status", 400},
                                 {"error", "bad_request"}, {"message", "That is not allowed."}}));
  fs::create_directories(sync_folder() / "Work");
  std::ofstream(sync_folder() / "Work" / "refused 100%.txt") << "no";
  open_window();
  ASSERT_TRUE(wait_item("line:1 file can't sync")) << service_log() << window_->output();
  screenshot("problem");
  ASSERT_TRUE(click("show-problem:Work/refused 100%.txt"));
  const std::string want =
      fmt::format("ShowItems [\"file://{}/Work/refused%20100%25.txt\"] \"\"", sync_folder().string());
  EXPECT_TRUE(eventually([&] { return fm.calls().find(want) != std::string::npos; }, 15s)) << fm.calls();
  // Selected in its folder, never opened.
  EXPECT_FALSE(fs::exists(root_ / "xdg-open.log"));
}

TEST_F(WindowScreens, AccountShowsPlanAndUseTheTickWritesTheAutostartEntryAndSignOutForgetsTheDevice) {
  ASSERT_TRUE(control("account/quota", {{"email", std::string(kEmail)}, {"quota", 10ull << 30}}));
  // A keyring, so that the device is remembered (and forgotten at sign-out).
  service_.reset();
  start_service(true);
  sign_in_and_mount(/*remember=*/true);
  ASSERT_TRUE(fs::exists(data() / "device.dat"));
  open_window();
  ASSERT_TRUE(wait_item("line:Up to date")) << window_->output();
  // The navigation: "Status" (selected, its accent bar at the left edge),
  // "Folders", "Files to leave out", "Account", each 36 high and 4 apart.
  std::optional<int> status_middle;
  eventually([&] {
    auto shot = Shot::take(platform::get_env("DISPLAY").value_or(""), root_ / "nav.png");
    if (!shot) return false;
    for (int y = 0; y < 300; ++y)
      if (shot->at(origin_x_ + 12, origin_y_ + y).near(Rgb{232, 144, 124}, 6)) {
        status_middle = y + 10;  // the bar starts 8 below the item's top
        return true;
      }
    return false;
  }, 15s);
  ASSERT_TRUE(status_middle);
  ASSERT_TRUE(click_at(90, *status_middle + 3 * 40));
  ASSERT_TRUE(window_->output().find("trace screen 5 Account") != std::string::npos ||
              eventually([&] { return traced("trace screen 5 Account"); }, 15s))
      << window_->output();

  const syncd::DaemonStatus s = status();
  ASSERT_EQ(s.quota_bytes, 10ull << 30);
  EXPECT_TRUE(wait_item(fmt::format("plan:Free plan  ·  {} of 10.0 GB used", ui::format_size(s.used_bytes.value_or(0)))))
      << window_->output();
  EXPECT_TRUE(item("quota-bar"));
  screenshot("account");

  // XDG_CONFIG_HOME of the world.
  const fs::path entry = root_ / "config" / "autostart" / "sarvo-syncd.desktop";
  ASSERT_FALSE(fs::exists(entry));
  auto to_account = [&] {
    return wait_item("line:Up to date") && click_at(90, *status_middle + 3 * 40) &&
           wait_item("button:Sign out").has_value();
  };
  ASSERT_TRUE(click("tick:Start Sarvo when I sign in:0"));
  EXPECT_TRUE(eventually([&] { return fs::exists(entry); }, 15s));
  // Every command's answer leads to the status screen; the tick then shows
  // the service's state.
  ASSERT_TRUE(wait_item("line:Up to date"));
  ASSERT_TRUE(to_account());
  ASSERT_TRUE(wait_item("tick:Start Sarvo when I sign in:1", 15s)) << window_->output();
  ASSERT_TRUE(click("tick:Start Sarvo when I sign in:1"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry); }, 15s));

  ASSERT_TRUE(wait_item("line:Up to date"));
  ASSERT_TRUE(to_account());
  ASSERT_TRUE(click("button:Sign out"));
  EXPECT_TRUE(eventually([&] {
    const std::string t = window_->output();
    return t.rfind("trace screen 0 Sign in") != std::string::npos &&
           t.rfind("trace screen 0 Sign in") > t.rfind("trace screen 5 Account");
  }, 30s)) << window_->output();
  EXPECT_FALSE(fs::exists(data() / "device.dat"));
  EXPECT_EQ(status().logged_in_as, std::nullopt);
}

}  // namespace
}  // namespace sarvo::e2e
