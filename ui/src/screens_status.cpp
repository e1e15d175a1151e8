/*
 * Draws the status screen afresh each frame from the service's last snapshot in AppState.
 * draw_status_screen reads the clocks once and hands the times to two columns: the status column
 * with its buttons and cards, and the recent activity, beside it or below it depending on the
 * width. Buttons send a request, open something through the explorer calls or the log opener, or,
 * for Change, switch the screen. Drawn items are reported to the trace between begin_traced_items
 * and end_traced_items, so new items belong inside that pair.
 */
#include "ui/src/screens_status.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "core/src/progress.h"
#include "ui/src/explorer.h"
#include "ui/src/format.h"
#include "ui/src/screen_parts.h"
#include "ui/src/screens_signin.h"
#include "ui/src/theme.h"
#include "ui/src/workers.h"

namespace sarvo::ui {
namespace {

using namespace std::chrono_literals;
using syncd::SyncStatus;

// Nine problems give six rows and "and 3 more"; activity past its own limit is dropped without a
// word.
constexpr std::size_t kProblemsShown = 6;
constexpr std::size_t kActivityShown = 8;

float px(float logical) { return logical * ui_scale(); }

bool has_runner(const DaemonStatus& s) { return s.syncing_path.has_value(); }

// The times are unsigned, so a stamp ahead of this clock would wrap to a huge age; now 100 and at
// 105 gives 0 instead.
std::uint64_t age(std::uint64_t now_unix, std::uint64_t at) { return now_unix > at ? now_unix - at : 0; }

// Moves the next item to the right end of the current line.
void at_right_end(float item_width) {
  // SameLine comes first so that the cursor stands just after the previous item. If that is
  // already past the target, the next item stays there rather than being drawn over the text.
  ImGui::SameLine();
  const float x = ImGui::GetContentRegionMax().x - item_width;
  if (x > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(x);
}

void status_row(const StatusLine& line) {
  ImFont* f = font(Face::Medium, 18);
  // The font's own size cancels out, leaving 18 * ui_scale(): 27 at scale 1.5, whatever size the
  // font was loaded at.
  const float height = f->FontSize * (18 / (f->FontSize / ui_scale()));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The circle goes straight to the draw list and takes no room in the layout, so this dummy
  // reserves its 10 px.
  ImGui::Dummy(ImVec2(px(10), height));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + px(5), at.y + height / 2), px(5), line.colour.u32());
  ImGui::SameLine(0, px(8));
  sized_text(line.text, Face::Medium, 18, colour::kStrongText);
  trace_item("line:" + line.text);
}

void progress_block(const syncd::ProgressInfo& p, std::uint64_t now_unix) {
  vertical_space(4);
  // Without a total there is no fraction to show, so the verb stands alone and no bar is drawn.
  if (p.total == 0) {
    muted_label(p.verb + "...");
    trace_item("detail:" + p.verb + "...");
    return;
  }
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, colour::kAccent.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  // The empty overlay text suppresses the percentage the toolkit would otherwise print on the bar.
  ImGui::ProgressBar(progress_fraction(p), ImVec2(-FLT_MIN, px(6)), "");
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  trace_item("progress");
  const std::string detail = progress_detail(p, now_unix);
  if (!detail.empty()) {
    vertical_space(3);
    muted_label(detail);
    trace_item("detail:" + detail);
  }
}

// The guard's answers, Sync now / Start syncing and Pause / Resume.
void guard_answers(AppState& app) {
  vertical_space(8);
  // Read once for both answers; a press sets busy, so from the next frame neither can be pressed
  // until busy is cleared.
  const bool enabled = !app.busy;
  if (secondary_button("Restore missing items", 0, enabled)) send_busy_command(app, Request{Request::ResolveGuard{}});
  trace_item("button:Restore missing items");
  ImGui::SameLine();
  if (secondary_button("I removed them on purpose", 0, enabled))
    send_busy_command(app, Request{Request::AcceptDeletions{}});
  trace_item("button:I removed them on purpose");
  muted_label("Removed items go to the web trash, where they stay for 30 days.");
}

void actions(AppState& app, Clock::time_point now) {
  const DaemonStatus& s = app.snapshot;
  vertical_space(12);
  ImGui::BeginDisabled(app.busy);
  // Start syncing is offered only when nothing runs and nothing is paused. A paused service
  // without a runner gets a disabled Sync now beside Resume.
  if (!has_runner(s) && !s.paused) {
    if (primary_button("Start syncing", 130)) send_mount(app, true);
    trace_item("button:Start syncing");
  } else {
    const bool checking = sync_now_checking(app.last_sync_now, now);
    // Each condition alone blocks the button: no runner, paused, over the limit, or a sync asked
    // for moments ago. Busy disables the whole row as well.
    const bool enabled = has_runner(s) && !s.paused && s.sync_status != SyncStatus::over_limit && !checking;
    if (secondary_button(checking ? "Checking..." : "Sync now", 120, enabled))
      send_command(app, Request{Request::SyncNow{}});
    trace_item(checking ? "button:Checking..." : "button:Sync now");
  }
  ImGui::SameLine();
  if (s.paused) {
    if (secondary_button("Resume")) send_command(app, Request{Request::Resume{}});
    trace_item("button:Resume");
  } else {
    if (secondary_button("Pause")) send_command(app, Request{Request::Pause{}});
    trace_item("button:Pause");
  }
  ImGui::EndDisabled();
}

void problems_card(AppState& app) {
  const auto& problems = app.snapshot.problems;
  vertical_space(16);
  section_heading("Can't sync");
  vertical_space(4);
  Card card;
  const float show_width = ImGui::CalcTextSize("Show").x;
  for (std::size_t i = 0; i < std::min(problems.size(), kProblemsShown); ++i) {
    const auto& problem = problems[i];
    // Every row has a link with the same label, and the toolkit tells widgets apart by id, so the
    // index keeps them distinct.
    ImGui::PushID(static_cast<int>(i));
    ImGui::AlignTextToFramePadding();  // level with the link beside it
    ImGui::TextUnformatted(ellipsize_middle(problem.path, 34).c_str());
    hover_text(problem.path);
    at_right_end(show_width);
    if (link_button("Show")) explorer_select(app.folder_path, problem.path);
    trace_item("show-problem:" + problem.path);
    if (problem.detail) styled_text(*problem.detail, Face::Regular, 12, colour::kAmber);
    vertical_space(6);
    ImGui::PopID();
  }
  if (problems.size() > kProblemsShown)
    muted_label(fmt::format("and {} more (see the log)", problems.size() - kProblemsShown));
}

void folder_card(AppState& app) {
  const DaemonStatus& s = app.snapshot;
  vertical_space(18);
  section_heading("Folder");
  vertical_space(4);
  Card card;
  ImGui::TextUnformatted(app.folder_path.c_str());
  hover_text(app.folder_path);
  // With a runner the count comes from its live list, otherwise from the saved one, so the line is
  // right before syncing starts too.
  const std::size_t excluded = has_runner(s) ? s.excluded.size() : s.saved_excluded.size();
  sized_text(folder_mode_line(app.mode, excluded), Face::Regular, 12.5f, colour::kMuted);
  vertical_space(6);
  if (link_button("Open folder")) explorer_open(app.folder_path);
  trace_item("link:Open folder");
  ImGui::SameLine(0, px(16));
  if (link_button("Open on the web")) explorer_open(app.server);
  trace_item("link:Open on the web");
  ImGui::SameLine(0, px(16));
  if (link_button("Change")) {
    // Clears what an earlier visit to the folder screen may have left. The requested flag goes
    // with the tree and its error, so the state does not claim a tree was asked for while none is
    // held.
    app.pending_confirmation.reset();
    app.web_tree.reset();
    app.web_tree_requested = false;
    app.web_tree_error.reset();
    app.banner.reset();
    app.screen = Screen::FoldersScreen;
  }
  trace_item("link:Change");
}

void status_column(AppState& app, Clock::time_point now, std::uint64_t now_unix) {
  const DaemonStatus& s = app.snapshot;
  status_row(status_line(s));
  // This is the only check before s.progress is dereferenced, so shows_progress may be true only
  // when progress is set.
  if (shows_progress(s)) {
    progress_block(*s.progress, now_unix);
  } else if (s.note && *s.note != "Up to date") {
    vertical_space(2);
    muted_label(*s.note);
  }
  if (has_runner(s) && !s.paused && s.last_check) {
    styled_text("Checked " + relative_time(age(now_unix, *s.last_check)), Face::Regular, 12, colour::kMuted);
  }
  if (shows_guard_answers(s)) guard_answers(app);
  // The buttons need a saved folder; without one the column goes straight on to the problems and
  // the folder card.
  if (s.saved_path) actions(app, now);
  if (!s.problems.empty()) problems_card(app);
  folder_card(app);
}

// A small muted button at 12 px.
bool small_muted_button(const char* text) {
  ImGui::PushFont(font(Face::Regular, 12));
  ImGui::PushStyleColor(ImGuiCol_Text, colour::kMuted.vec4());
  // Filled with the window's colour and drawn without a border, the button looks like plain text
  // at rest.
  ImGui::PushStyleColor(ImGuiCol_Button, colour::kWindow.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  const bool clicked = ImGui::SmallButton(text);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
  ImGui::PopFont();
  return clicked;
}

void activity_column(AppState& app, std::uint64_t now_unix) {
  const auto& recent = app.snapshot.recent;
  section_heading("Recent activity");
  vertical_space(8);
  if (recent.empty()) muted_label("Nothing yet.");
  // Measured in the 12 px font that small_muted_button uses; with the default font the button
  // would miss the right edge. A small button keeps its horizontal frame padding, so that is added
  // on both sides.
  ImGui::PushFont(font(Face::Regular, 12));
  const float show_width = ImGui::CalcTextSize("Show").x + 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::PopFont();
  // Tightens the lines within a row; the gap between rows comes from the explicit space at the end
  // of each pass.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, px(2)));
  for (std::size_t i = 0; i < std::min(recent.size(), kActivityShown); ++i) {
    const auto& event = recent[i];
    const Rgb row_colour = event.kind == syncd::ActivityKind::error ? colour::kBanner : colour::kMuted;
    ImGui::PushID(static_cast<int>(i));
    ImGui::TextUnformatted(ellipsize_middle(event.path, 30).c_str());
    hover_text(event.path);
    trace_item(fmt::format("activity:{}:{}", kind_label(event.kind), event.path));
    if (activity_can_show(event.kind)) {
      at_right_end(show_width);
      if (small_muted_button("Show")) explorer_select(app.folder_path, event.path);
      // Asks about the last item drawn, so it has to follow the button directly.
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("Show in folder");
      trace_item("show-activity:" + event.path);
    }
    styled_text(fmt::format("{}  ·  {}", kind_label(event.kind), relative_time(age(now_unix, event.at))),
                Face::Regular, 12, row_colour);
    if (event.detail) styled_text(*event.detail, Face::Regular, 12, row_colour);
    vertical_space(9);
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
  if (link_button("Open log file")) open_log();
  trace_item("link:Open log file");
}

}  // namespace

bool sync_now_checking(const std::optional<Clock::time_point>& last_sync_now, Clock::time_point now) {
  // False when no sync was ever requested; after one, 2499 ms still counts as checking and 2500 ms
  // does not.
  return last_sync_now && now - *last_sync_now < 2500ms;
}

void send_busy_command(AppState& app, const Request& request) {
  // Set before sending, so the action row drawn later in the same frame is already disabled.
  app.busy = true;
  send_command(app, request);
}

void draw_status_screen(AppState& app) {
  begin_traced_items();
  // One reading serves the whole frame, so all ages agree: this one times the Checking label, the
  // Unix time is compared with the service's stamps.
  const Clock::time_point now = Clock::now();
  const std::uint64_t now_unix = core::now_unix_secs();
  // The threshold grows with the scale: 520 px at scale 1, 780 at 1.5.
  const bool side_by_side = ImGui::GetContentRegionAvail().x >= px(520);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(0, 0));
  if (ImGui::BeginTable("##status", side_by_side ? 2 : 1, ImGuiTableFlags_SizingStretchSame)) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    status_column(app, now, now_unix);
    // In a one-column table this starts a new row, which puts the activity under the status.
    ImGui::TableNextColumn();
    if (!side_by_side) {
      vertical_space(14);
      activity_column(app, now_unix);
    } else {
      // The activity column sits 22 px in, behind a line 6 px from its edge.
      const ImVec2 edge = ImGui::GetCursorScreenPos();
      ImGui::GetWindowDrawList()->AddLine(ImVec2(edge.x + px(6), edge.y),
                                          ImVec2(edge.x + px(6), edge.y + ImGui::GetContentRegionAvail().y),
                                          colour::kSeparator.u32(), px(1));
      ImGui::Indent(px(22));
      vertical_space(12);
      activity_column(app, now_unix);
      ImGui::Unindent(px(22));
    }
    ImGui::EndTable();
  }
  // Outside the if, because the padding was pushed whether or not the table opened.
  ImGui::PopStyleVar();
  end_traced_items();
}

}  // namespace sarvo::ui
