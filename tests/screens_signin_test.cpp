/*
 * Covers two things: which log file gets opened, and how the sign-in and two-step forms handle
 * focus, Enter and the password. The log tests fill a private data folder and read back the path
 * recorded for xdg-open. The form tests share one AppState and one headless toolkit: a frame draws
 * the screen the state names and then runs the password clean-up, so a test sets the state, draws,
 * types and looks at the result. A table-driven form test calls fresh() for each case, because the
 * active field lives in the toolkit and not in AppState.
 */
#include "ui/src/screens_signin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include <imgui_internal.h>

#include "platform/env.h"
#include "tests/desktop_rig.h"
#include "tests/ui_headless.h"
#include "ui/src/app_state.h"

namespace sarvo::ui {
namespace {

namespace fs = std::filesystem;
using testing::DesktopTree;
using testing::HeadlessUi;
using testing::read_text;
using testing::write_text;

class OpenLogTest : public DesktopTree {};

TEST_F(OpenLogTest, OpensTheNewestDailyLogElseTheOldName) {
  struct Case {
    std::string_view name;
    std::vector<std::string> files;
    std::string want;
  };
  // The look-alikes carry the year 2027 and the one real daily log 2026, so accepting a look-alike
  // and going by its date would fail that case.
  const Case cases[] = {
      {"two daily files: the later date", {"syncd-2026-12-30.log", "syncd-2026-12-31.log"}, "syncd-2026-12-31.log"},
      {"a daily file beside the old log", {"syncd.log", "syncd-2026-01-02.log"}, "syncd-2026-01-02.log"},
      {"only the old log", {"syncd.log"}, "syncd.log"},
      {"none: the old name, missing", {}, "syncd.log"},
      {"look-alikes are not logs",
       {"syncd-2027-01-01.log.1", "xsyncd-2027-01-01.log", "syncd_2027.log", "Syncd-2027.log", "syncd-2026-05-05.log"},
       "syncd-2026-05-05.log"},
  };
  const fs::path data = root_ / "data" / "Sarvo";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left from the case before would change the answer: syncd-2026-12-31.log from the first
    // case would beat syncd-2026-01-02.log in the second.
    fs::remove_all(data);
    fs::create_directories(data);
    for (const auto& f : c.files) write_text(data / f, "log\n");
    // Without this the wait below could be met by the path recorded for the previous case.
    fs::remove(xdg_open_log());
    open_log();
    // The record may be written after open_log() returns. Waiting for the newline keeps a
    // half-written path from being compared.
    ASSERT_TRUE(testing::eventually([&] { return read_text(xdg_open_log()).ends_with("\n"); }));
    EXPECT_EQ(read_text(xdg_open_log()), (data / c.want).string() + "\n");
  }
}

TEST_F(OpenLogTest, AFolderThatCannotBeListedCountsAsEmpty) {
  const fs::path missing = root_ / "no-such-folder";
  // A missing folder and, below, a plain file in the folder's place both give the old name under
  // the given path, though no such log exists.
  EXPECT_EQ(log_to_open(missing), missing / "syncd.log");
  const fs::path file = root_ / "a-file";
  write_text(file, "x");
  EXPECT_EQ(log_to_open(file), file / "syncd.log");
}

// The sign-in form driven headless: typed characters, the Enter key and the
// toolkit's text-edit state are observed directly.
class SignInForm : public DesktopTree {
 protected:
  // Serves only as an index into KeysDown; the KeyMap entry set in fresh() must use the same one.
  static constexpr int kEnter = 13;

  void SetUp() override {
    DesktopTree::SetUp();
    // A sign-in that is sent goes nowhere: nobody listens on this name.
    platform::set_env("SARVO_PIPE", "sarvo-test-" + root_.filename().string());
    fresh();
  }

  // A new toolkit context and state, so that no field is left active.
  void fresh() {
    ui_.reset();
    ui_.emplace();
    // The key map belongs to the toolkit context, so each new context needs it again before Enter
    // is recognised.
    ImGui::GetIO().KeyMap[ImGuiKey_Enter] = kEnter;
    app_ = AppState{};
  }

  void frame() {
    ui_->frame([&] {
      if (app_.screen == Screen::SignInScreen) draw_sign_in_screen(app_);
      else if (app_.screen == Screen::TwoStepScreen) draw_two_step_screen(app_);
      // Runs on each frame, also when neither form is drawn; that is how leaving for another
      // screen gets the password cleared.
      keep_password_to_sign_in(app_);
    });
  }
  void type(std::string_view text) {
    // Characters are only queued here and go to whichever field is active in the next frame. The
    // cast suits ASCII text only.
    for (char ch : text) ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(ch));
    frame();
  }
  // Presses Enter; true when that sent a request (the senders clear the
  // banner), in which case the worker's answer is awaited, so that no worker
  // outlives the test.
  bool press_enter() {
    // A marker the senders remove: if it is still there after the key press, nothing was sent.
    app_.banner = "before Enter";
    ImGui::GetIO().KeysDown[kEnter] = true;
    frame();
    // A frame with the key up lets the toolkit see the release, so that a later press counts as
    // new and not as a held key.
    ImGui::GetIO().KeysDown[kEnter] = false;
    frame();
    const bool sent = !app_.banner.has_value();
    if (sent) {
      // The answer is taken and dropped, not applied to app_, so the state stays as the sender
      // left it.
      EXPECT_TRUE(testing::eventually([&] { return app_.results->try_receive().has_value(); }));
    }
    return sent;
  }
  // Whether the toolkit still holds `text` anywhere in its edit buffers.
  bool toolkit_holds(std::string_view text) {
    // Looks at the whole capacity of each buffer and not just the current length, since old text
    // can remain behind the end of a shorter one.
    const ImGuiInputTextState& state = GImGui->InputTextState;
    const auto in = [&](const char* data, int size) {
      return data != nullptr && std::string_view(data, static_cast<std::size_t>(size)).find(text) != std::string_view::npos;
    };
    std::string wide;
    for (int i = 0; i < state.TextW.Capacity; ++i) wide += static_cast<char>(state.TextW.Data[i]);
    return in(state.TextA.Data, state.TextA.Capacity) || in(state.InitialTextA.Data, state.InitialTextA.Capacity) ||
           wide.find(text) != std::string::npos;
  }

  std::optional<HeadlessUi> ui_;
  AppState app_;
};

TEST_F(SignInForm, FocusGoesToThePasswordWhenTheEmailIsFilled) {
  struct Case {
    std::string_view name;
    std::string email;
    std::string want_email;
    std::string want_password;
  };
  const Case cases[] = {
      {"email filled: password field", "ann@example.com", "ann@example.com", "pw"},
      {"email empty: email field", "", "pw", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    app_.email = c.email;
    app_.focus_request = true;
    // Two frames come before the typing because keyboard focus asked for in one frame may take
    // hold only in the next.
    frame();
    frame();
    type("pw");
    EXPECT_EQ(app_.email, c.want_email);
    EXPECT_EQ(app_.password, c.want_password);
    EXPECT_FALSE(app_.focus_request);
  }
}

TEST_F(SignInForm, EnterInAFilledFormSignsIn) {
  struct Case {
    std::string_view name;
    std::string email;
    std::string typed_password;
    bool busy_before;
    bool want_sent;
  };
  const Case cases[] = {
      {"both filled", "ann@example.com", "secret", false, true},
      {"password empty", "ann@example.com", "", false, false},
      {"already signing in", "ann@example.com", "secret", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    app_.email = c.email;
    // With both fields filled, a request already under way is the only thing left to stop Enter.
    app_.busy = c.busy_before;
    frame();
    frame();
    type(c.typed_password);
    EXPECT_EQ(press_enter(), c.want_sent);
    EXPECT_EQ(app_.password, c.typed_password) << "the password stays for a retry";
  }
}

// The password lives in two places with different lifetimes: the toolkit's edit buffers lose it
// once the field is left, while AppState keeps it through the two-step screen and drops it on the
// folders screen.
TEST_F(SignInForm, ThePasswordLeavesTheToolkitWithTheFieldAndTheStateWithTheScreen) {
  app_.email = "ann@example.com";
  frame();
  frame();
  type("hunter22");
  EXPECT_TRUE(toolkit_holds("hunter22"));
  EXPECT_TRUE(press_enter());
  EXPECT_FALSE(toolkit_holds("hunter22")) << "the field was left";
  EXPECT_EQ(app_.password, "hunter22");

  // On to the two-step screen: the password is still needed for the code.
  app_.screen = Screen::TwoStepScreen;
  app_.focus_request = true;
  frame();
  frame();
  type("123456");
  EXPECT_EQ(app_.code, "123456");
  EXPECT_EQ(app_.password, "hunter22");

  // No form is drawn for this screen, so the single frame below does nothing but the clean-up.
  app_.screen = Screen::FoldersScreen;
  frame();
  EXPECT_TRUE(app_.password.empty());
  EXPECT_TRUE(app_.code.empty());
  EXPECT_FALSE(toolkit_holds("123456"));
  EXPECT_FALSE(toolkit_holds("hunter22"));
}

TEST_F(SignInForm, BackKeepsTheCodeAndReturnsToTheFilledForm) {
  app_.screen = Screen::TwoStepScreen;
  app_.email = "ann@example.com";
  app_.password = "pw";
  app_.code = "12";
  app_.banner = "That code was not accepted.";
  ImVec2 back{};
  ui_->frame([&] {
    draw_two_step_screen(app_);
    // Reads the corner of the last item drawn, so this depends on Back being the last item of the
    // two-step screen.
    back = ImGui::GetItemRectMin();
  });
  ui_->click(ImVec2(back.x + 4, back.y + 4), [&] {
    // The click changes the screen while frames are still being drawn; the check stops the
    // two-step form from being drawn after that.
    if (app_.screen == Screen::TwoStepScreen) draw_two_step_screen(app_);
  });
  EXPECT_EQ(app_.screen, Screen::SignInScreen);
  EXPECT_TRUE(app_.focus_request);
  EXPECT_FALSE(app_.banner.has_value());
  EXPECT_EQ(app_.code, "12");
  EXPECT_EQ(app_.password, "pw");
}

}  // namespace
}  // namespace sarvo::ui
