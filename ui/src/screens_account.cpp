#include "ui/src/screens_account.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "ui/src/explorer.h"
#include "ui/src/format.h"
#include "ui/src/screen_parts.h"
#include "ui/src/screens_signin.h"
#include "ui/src/theme.h"
#include "ui/src/workers.h"

namespace sarvo::ui {
namespace {

float px(float logical) { return logical * ui_scale(); }

void plan_card(AppState& app) {
  const DaemonStatus& s = app.snapshot;
  Card card;
  styled_text(app.email, Face::Medium, kBodySize, colour::kText);
  if (s.plan_name) {
    vertical_space(2);
    styled_text(plan_line(s), Face::Regular, 13, colour::kMuted);
    trace_item("plan:" + plan_line(s));
    const std::uint64_t quota = s.quota_bytes.value_or(0);
    if (quota > 0) {
      vertical_space(6);
      const double used = static_cast<double>(s.used_bytes.value_or(0)) / static_cast<double>(quota);
      ImGui::PushStyleColor(ImGuiCol_PlotHistogram, colour::kAccent.vec4());
      ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
      ImGui::ProgressBar(static_cast<float>(std::min(used, 1.0)), ImVec2(-FLT_MIN, px(6)), "");
      ImGui::PopStyleVar();
      ImGui::PopStyleColor();
      trace_item("quota-bar");
    }
  }
  vertical_space(8);
  if (link_button("Manage your plan on the web")) explorer_open(fmt::format("{}/#/settings/storage", app.server));
  trace_item("link:Manage your plan on the web");
}

}  // namespace

void draw_account_screen(AppState& app) {
  begin_traced_items();
  const DaemonStatus& s = app.snapshot;
  plan_card(app);

  vertical_space(16);
  {
    Card card;
    // Shows the service's answer: a click asks, the next status shows.
    bool autostart = s.autostart;
    if (tick_card("Start Sarvo when I sign in", autostart))
      send_command(app, Request{Request::SetAutostart{autostart}});
    trace_item(fmt::format("tick:Start Sarvo when I sign in:{}", s.autostart ? 1 : 0));
  }

  vertical_space(16);
  if (secondary_button("Sign out", 120, !app.busy)) send_sign_out(app);
  trace_item("button:Sign out");
  muted_label("Signing out stops syncing on this computer. Your files stay here and on the web.");

  vertical_space(22);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, px(6)));
  ImGui::Separator();
  ImGui::PopStyleVar();
  vertical_space(8);
  sized_text(fmt::format("Sarvo Desktop {}", kVersion), Face::Regular, 12.5f, colour::kMuted);
  if (!s.daemon_version.empty() && service_outdated(app))
    sized_text(fmt::format("Background service {}", s.daemon_version), Face::Regular, 12.5f, colour::kAmber);
  if (link_button("Open log file")) open_log();
  trace_item("link:Open log file");
  muted_label("The log lists file and folder names from this computer; check it before sending it to anyone.");
  end_traced_items();
}

}  // namespace sarvo::ui
