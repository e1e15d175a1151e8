// The real window under Xvfb beside the real service and test server: a
// person signs in, sets up syncing (the folder picked in the desktop's folder
// dialog, a mode chosen, a web folder unticked in the tree), stops syncing,
// and leaves files out with a preset. Controls are found through the window's
// trace of where it drew them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/session.h"
#include "platform/env.h"
#include "tests/e2e/screenshot.h"
#include "tests/e2e/window_world.h"
#include "tests/web_device.h"

namespace sarvo::e2e {
namespace {

using core::sync::testing::WebDevice;
using core::sync::testing::write_text;
using nlohmann::json;

constexpr std::string_view kPicker = "Choose a folder to sync";
// Centres of the navigation items once a folder is saved: Status, Folders,
// Files to leave out, Account, 36 high and 40 apart from y = 82.
constexpr int kNavFolders = 140;
constexpr int kNavLeaveOut = 180;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

class WindowFolders : public WindowWorld {
 protected:
  void SetUp() override {
    WindowWorld::SetUp();
    auto session = core::sign_in(server_->url(), std::string(kEmail), std::string(kPassword), "other device",
                                 std::nullopt);
    ASSERT_TRUE(session) << session.error().message();
    web_ = std::make_unique<WebDevice>(*session, dir_.path() / "device");
    admin_.emplace(core::new_api_client(server_->url()));
  }

  void open_window() {
    window_ = std::make_unique<WindowProcess>(SARVO_UI_PATH, root_ / "ui.err");
    ASSERT_TRUE(window_->wait_trace("status ")) << trace();
    window_id_ = wait_window(true);
    ASSERT_FALSE(window_id_.empty());
    ASSERT_TRUE(xdotool("windowfocus --sync " + window_id_));
  }

  std::string trace() const { return window_ ? window_->output() : std::string(); }
  bool traced(std::string_view line) const { return trace().find(line) != std::string::npos; }
  // Waits for `line` in the trace after its first `from` bytes.
  bool wait_trace(std::string_view line, std::size_t from = 0, std::chrono::milliseconds bound = 30s) {
    return eventually([&] {
      const std::string text = trace();
      return text.size() > from && text.find(line, from) != std::string::npos;
    }, bound);
  }

  // The last place the window reported for a control.
  std::optional<Rect> widget(const std::string& name) const {
    const std::string text = trace();
    const std::string key = "trace widget " + name + " ";
    const auto at = text.rfind(key);
    if (at == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(at + key.size(), text.find('\n', at) - at - key.size()));
    Rect r;
    fields >> r.x >> r.y >> r.w >> r.h;
    return r;
  }
  bool xdotool(const std::string& args) { return testing::run("xdotool " + args) == 0; }
  // A visible window of that exact title, or "".
  std::string visible_window(std::string_view title) {
    const std::string out = capture(fmt::format("xdotool search --onlyvisible --name {}",
                                                testing::sh_quote(fmt::format("^{}$", title))));
    return out.substr(0, out.find('\n'));
  }
  void click_at(int x, int y) {
    ASSERT_TRUE(xdotool(fmt::format("mousemove --window {} {} {}", window_id_, x, y)));
    std::this_thread::sleep_for(300ms);  // the toolkit sees the pointer arrive before the press
    ASSERT_TRUE(xdotool("mousedown 1"));
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(xdotool("mouseup 1"));
    std::this_thread::sleep_for(300ms);
  }
  void click(const std::string& name) {
    std::optional<Rect> r;
    ASSERT_TRUE(eventually([&] { return (r = widget(name)).has_value(); }, 15s)) << name << "\n" << trace();
    click_at(r->x + r->w / 2, r->y + r->h / 2);
  }
  void type(std::string_view text) { ASSERT_TRUE(xdotool("type --delay 30 " + testing::sh_quote(text))); }
  void key(const std::string& name) { ASSERT_TRUE(xdotool("key " + name)); }
  // Kept in SARVO_TEST_SHOTS when set, for a look at the screen.
  void shot(const std::string& name) {
    const char* keep = std::getenv("SARVO_TEST_SHOTS");
    const fs::path folder = keep != nullptr && *keep != '\0' ? fs::path(keep) : root_;
    (void)Shot::take(*platform::get_env("DISPLAY"), folder / (name + ".png"));
  }

  void sign_in() {
    ASSERT_TRUE(wait_trace("trace screen 0 Sign in\n")) << trace();
    type(kEmail);
    key("Tab");
    type(kPassword);
    key("Return");
  }

  std::vector<json> logged(const std::string& method, const std::string& prefix) {
    std::vector<json> out;
    auto got = core::get_json(*admin_, "/__test/log");
    EXPECT_TRUE(got);
    if (!got) return out;
    for (auto& r : (*got)["requests"]) {
      if (r["method"] == method && std::string(r["path"]).starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

  std::string window_id_;
  std::unique_ptr<WebDevice> web_;
  std::optional<core::ApiClient> admin_;
};

TEST_F(WindowFolders, SetUpWithThePickerAModeAndAnUntickedFolderThenStop) {
  web_->put("Work/Old/old.txt", "old");
  web_->put("Work/w.txt", "work");
  web_->put("Photos/p.txt", "photo");
  web_->put("Docs/d.txt", "doc");
  open_window();
  sign_in();
  ASSERT_TRUE(wait_trace("trace screen 2 Set up syncing\n")) << trace();

  // "Browse..." opens the desktop's folder dialog; the path is typed into
  // its location box.
  click("browse");
  std::string dialog;
  ASSERT_TRUE(eventually([&] { return !(dialog = visible_window(kPicker)).empty(); }, 30s)) << trace();
  ASSERT_TRUE(xdotool("windowfocus --sync " + dialog));
  std::this_thread::sleep_for(500ms);
  shot("picker");
  key("ctrl+l");
  type(sync_folder().string());
  // The dialog may complete the name with a selected "/", which Delete
  // drops; its Select button (Alt+S) then picks the typed folder.
  std::this_thread::sleep_for(700ms);
  key("Delete");
  for (int i = 0; i < 3 && !visible_window(kPicker).empty(); ++i) {
    key("alt+s");
    (void)eventually([&] { return visible_window(kPicker).empty(); }, 3s);
  }
  ASSERT_TRUE(visible_window(kPicker).empty()) << "the dialog did not close\n" << trace();
  ASSERT_TRUE(xdotool("windowfocus --sync " + window_id_));

  // Mode: the second card of the drop-down.
  click("mode");
  std::this_thread::sleep_for(700ms);  // the pop-up settles below the drop-down
  std::optional<Rect> cards;
  ASSERT_TRUE(eventually([&] { return (cards = widget("mode_cards")).has_value(); }, 15s)) << trace();
  click_at(cards->x + cards->w / 2, cards->y + cards->h / 2);
  shot("mode");

  // Open "Work", wait for its subfolder, then untick it.
  ASSERT_TRUE(eventually([&] { return widget("expander Work").has_value(); }, 30s)) << trace();
  click("expander Work");
  shot("opened");
  ASSERT_TRUE(eventually([&] { return widget("tick Work/Old").has_value(); }, 30s)) << trace();
  click("tick Work");
  std::this_thread::sleep_for(500ms);
  shot("set-up");

  click("start");
  ASSERT_TRUE(eventually([&] {
    return traced(fmt::format("\"syncing_path\":\"{}\"", sync_folder().string())) &&
           traced("\"excluded\":[\"Work\"]") && traced("\"mode\":\"download_only\"");
  }, 60s)) << trace() << service_log();
  ASSERT_TRUE(eventually([&] {
    return fs::exists(sync_folder() / "Photos" / "p.txt") && fs::exists(sync_folder() / "Docs" / "d.txt");
  }, 60s)) << service_log();
  ASSERT_TRUE(eventually([&] { return status().sync_status == syncd::SyncStatus::idle; }, 60s)) << service_log();
  EXPECT_FALSE(fs::exists(sync_folder() / "Work")) << "the unticked folder stays on the web only";
  EXPECT_NE(service_log().find("(mode DownloadOnly, 1 folder(s) excluded)"), std::string::npos) << service_log();

  // Stop syncing from the foot of the folders screen.
  click_at(94, kNavFolders);
  ASSERT_TRUE(wait_trace("trace screen 2 Folders\n")) << trace();
  click("stop");
  click("stop_confirm");
  ASSERT_TRUE(eventually([&] { return !status().syncing_path.has_value(); }, 30s)) << trace();
  EXPECT_TRUE(fs::exists(sync_folder() / "Photos" / "p.txt")) << "files stay on this computer";
}

TEST_F(WindowFolders, ATypedFolderKeptThroughACancelledDialogAsksFirstAndStartsOnceConfirmed) {
  const fs::path folder = root_ / "home" / "Typed";
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_text(folder / name, name);
  open_window();
  sign_in();
  ASSERT_TRUE(wait_trace("trace screen 2 Set up syncing\n")) << trace();
  click("folder_field");
  key("ctrl+a");
  type(folder.string());
  // A cancelled folder dialog leaves the typed folder in place.
  click("browse");
  ASSERT_TRUE(eventually([&] { return !visible_window(kPicker).empty(); }, 30s)) << trace();
  ASSERT_TRUE(xdotool("windowfocus --sync " + visible_window(kPicker)));
  // A dialog still settling (a slow build) may miss the first key.
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 3 && !visible_window(kPicker).empty(); ++i) {
    key("Escape");
    (void)eventually([&] { return visible_window(kPicker).empty(); }, 5s);
  }
  ASSERT_TRUE(visible_window(kPicker).empty()) << "the dialog did not close\n" << trace();
  ASSERT_TRUE(xdotool("windowfocus --sync " + window_id_));
  click("start");
  ASSERT_TRUE(eventually([&] { return widget("start_anyway").has_value(); }, 30s)) << trace();
  std::this_thread::sleep_for(500ms);
  shot("warning");
  EXPECT_FALSE(status().syncing_path) << "nothing starts before the answer";
  click("start_anyway");
  ASSERT_TRUE(eventually([&] { return status().syncing_path == folder.string(); }, 60s)) << trace() << service_log();
  ASSERT_TRUE(eventually([&] { return web_->node_at("c.txt").has_value(); }, 60s)) << service_log();
}

TEST_F(WindowFolders, APresetSavedLeavesMatchingNewFilesOffTheWeb) {
  ASSERT_EQ(login(true), kOk);
  ASSERT_EQ(reply_to(syncd::Request::Mount{sync_folder().string(), syncd::SyncMode::sync, {}, false, true}), kOk);
  ASSERT_TRUE(eventually([&] { return status().sync_status == syncd::SyncStatus::idle; }, 60s)) << service_log();
  open_window();
  ASSERT_TRUE(wait_trace("trace screen 3 ")) << trace();
  click_at(94, kNavLeaveOut);
  ASSERT_TRUE(wait_trace("trace screen 4 Files to leave out\n")) << trace();

  click("preset logs");
  click("test_name");
  type("a/server.LOG");
  std::this_thread::sleep_for(500ms);
  shot("leave-out");
  ASSERT_TRUE(core::post_json_unread(*admin_, "/__test/log/clear", json::object()));
  const std::size_t before_save = trace().size();
  click("save");
  ASSERT_TRUE(wait_trace("trace screen 3 ", before_save)) << trace();
  EXPECT_EQ(testing::read_text(sync_folder() / ".sarvoignore"),
            "# Sarvo ignore rules. One pattern per line: * is any run of characters, ? is one character,\n"
            "# a trailing / means folders only, a leading / means from the top folder, # starts a comment.\n"
            "\n"
            "# preset: logs\n*.log\n\n");
  EXPECT_FALSE(fs::exists(sync_folder() / ".sarvoignore.tmp"));
  // The pass asked for lists the web drive with the new rules.
  ASSERT_TRUE(eventually([&] { return !logged("GET", "/api/v1/").empty(); }, 60s)) << service_log();

  write_text(sync_folder() / "x.log", "left out");
  write_text(sync_folder() / "x.txt", "synced");
  ASSERT_TRUE(eventually([&] {
    (void)ask(syncd::Request::SyncNow{});
    return web_->node_at("x.txt").has_value();
  }, 90s)) << service_log();
  ASSERT_TRUE(eventually([&] { return status().sync_status == syncd::SyncStatus::idle; }, 60s)) << service_log();
  EXPECT_FALSE(web_->node_at("x.log").has_value());
}

}  // namespace
}  // namespace sarvo::e2e
