#include "ui/src/screens_signin.h"

#include <optional>
#include <string>
#include <system_error>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/src/paths.h"
#include "core/src/text.h"
#include "platform/launch.h"
#include "ui/src/app_state.h"
#include "ui/src/theme.h"
#include "ui/src/workers.h"

namespace sarvo::ui {
namespace {

namespace fs = std::filesystem;

// Room for any password typed by hand, so that the field never reallocates
// (and leaves a freed copy behind) while it is typed.
constexpr std::size_t kPasswordRoom = 256;

// The password field's id in the toolkit, once it has been drawn.
ImGuiID g_password_field = 0;

void wipe(std::string& secret) {
  secret.assign(secret.capacity(), '\0');
  secret.clear();
}

bool enter_pressed() {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

void label(const char* text) { ImGui::TextUnformatted(text); }

// The amber box with the reason the service signed the user out.
void reason_box(const std::string& reason) {
  const float scale = ui_scale();
  const ImVec2 margin(14 * scale, 10 * scale);
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Text first on a channel above the box, so the box can be sized by it.
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(top_left.x + margin.x, top_left.y + margin.y));
  ImGui::PushFont(font(Face::Regular, 13.0f));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * margin.x);
  ImGui::TextUnformatted(reason.c_str(), reason.c_str() + reason.size());
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
  const float bottom = ImGui::GetItemRectMax().y + margin.y;
  draw->ChannelsSetCurrent(0);
  const ImVec2 end(top_left.x + width, bottom);
  draw->AddRectFilled(top_left, end, colour::kWindow.u32(), 8 * scale);
  draw->AddRect(top_left, end, colour::kAmber.u32(), 8 * scale, 0, 1 * scale);
  draw->ChannelsMerge();
  ImGui::SetCursorScreenPos(top_left);
  ImGui::Dummy(ImVec2(width, bottom - top_left.y));
}

}  // namespace

void draw_brand_column() {
  draw_logo(28);
  ImGui::SameLine(0, 4 * ui_scale());
  draw_wordmark(21);
  vertical_space(6);
  muted_label("Private, end-to-end encrypted storage.");
  vertical_space(40);
  struct Point {
    const char* title;
    const char* text;
  };
  static constexpr Point kPoints[] = {
      {"Locked on this computer first",
       "Files and their names are encrypted here before anything leaves it."},
      {"Only you hold the key",
       "Your password never leaves this device. We only ever store scrambled bytes."},
      {"Your folder, your way", "Two-way sync, download only, or a one-way backup."},
  };
  for (const Point& point : kPoints) {
    styled_text(point.title, Face::Medium, 14, colour::kText);
    vertical_space(2);
    muted_label(point.text);
    vertical_space(18);
  }
  // The version sits at the foot of the column, or under the points when the
  // window is too low for that.
  ImFont* small = font(Face::Regular, kSmallSize);
  const float foot = ImGui::GetWindowContentRegionMax().y - small->FontSize;
  if (ImGui::GetCursorPosY() < foot) ImGui::SetCursorPosY(foot);
  styled_text("Sarvo Desktop " + std::string(kVersion), Face::Regular, kSmallSize, colour::kMuted);
}

void draw_sign_in_screen(AppState& app) {
  if (app.snapshot.signed_out_reason) {
    reason_box(*app.snapshot.signed_out_reason);
    vertical_space(14);
  }
  const bool focus = app.focus_request;
  app.focus_request = false;

  label("Email");
  if (focus && app.email.empty()) ImGui::SetKeyboardFocusHere();
  text_field("email", app.email);
  const bool email_left = ImGui::IsItemDeactivated();

  vertical_space(10);
  label("Password");
  if (app.password.capacity() < kPasswordRoom) app.password.reserve(kPasswordRoom);
  if (focus && !app.email.empty()) ImGui::SetKeyboardFocusHere();
  text_field("password", app.password, true);
  const bool password_left = ImGui::IsItemDeactivated();
  g_password_field = ImGui::GetItemID();

  vertical_space(10);
  tick_card("Remember this device", app.remember_device);

  vertical_space(16);
  const bool enabled = !app.busy && !app.email.empty() && !app.password.empty();
  const bool clicked = wide_primary_button(app.busy ? "Signing in..." : "Sign in", enabled);
  if (enabled && (clicked || ((email_left || password_left) && enter_pressed()))) send_sign_in(app);

  vertical_space(10);
  muted_label(
      "Your password never leaves this device: it only makes the keys that encrypt and decrypt "
      "your files here.");
  keep_password_to_sign_in(app);
}

void draw_two_step_screen(AppState& app) {
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted("Enter your 6-digit authentication code, or a backup code.");
  ImGui::PopTextWrapPos();
  vertical_space(10);
  if (app.focus_request) {
    app.focus_request = false;
    ImGui::SetKeyboardFocusHere();
  }
  text_field("code", app.code);
  const bool code_left = ImGui::IsItemDeactivated();

  vertical_space(16);
  const bool enabled = !app.busy && !app.code.empty();
  const bool clicked = wide_primary_button(app.busy ? "Verifying..." : "Verify", enabled);
  if (enabled && (clicked || (code_left && enter_pressed()))) send_verify(app);

  vertical_space(8);
  if (secondary_button("Back")) {
    app.screen = Screen::SignInScreen;
    app.focus_request = true;
    app.banner.reset();
  }
  keep_password_to_sign_in(app);
}

void draw_not_running_screen(AppState& app) {
  muted_label(
      "Couldn't start the Sarvo background service, which does the syncing. Try again; if it "
      "keeps failing, the log file may say why.");
  vertical_space(16);
  // Stays clickable while a start runs: a second press starts another attempt.
  if (primary_button(app.busy ? "Starting..." : "Retry", 140)) start_service_retry(app);
  ImGui::SameLine();
  if (secondary_button("Open log", 120)) open_log();
}

void keep_password_to_sign_in(AppState& app) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  const bool signing_in = app.screen == Screen::SignInScreen || app.screen == Screen::TwoStepScreen;
  if (!signing_in) {
    if (!app.password.empty() || app.password.capacity() >= kPasswordRoom || !app.code.empty()) {
      wipe(app.password);
      wipe(app.code);
      app.password.shrink_to_fit();
    }
    if (g != nullptr && g_password_field != 0) {
      wipe_text_edit_state();
      g_password_field = 0;
    }
    return;
  }
  // While the sign-in lasts the password stays in the state for a retry; the
  // toolkit's own copy goes as soon as the field is left.
  if (g != nullptr && g_password_field != 0 && g->InputTextState.ID == g_password_field &&
      g->ActiveId != g_password_field)
    wipe_text_edit_state();
}

fs::path log_to_open(const fs::path& data_folder) {
  std::optional<fs::path> newest;
  std::error_code ec;
  for (fs::directory_iterator it(data_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 6 || !name.starts_with("syncd-") || !name.ends_with(".log")) continue;
    if (!core::is_valid_utf8(name)) continue;
    if (!newest || it->path() > *newest) newest = it->path();
  }
  return newest ? *newest : data_folder / "syncd.log";
}

void open_log() {
  // Only the service's own log is handed to the desktop this way: a file from
  // the synced folder would run whatever its type's handler does.
  static_cast<void>(platform::open_in_desktop(log_to_open(core::data_dir())));
}

}  // namespace sarvo::ui
