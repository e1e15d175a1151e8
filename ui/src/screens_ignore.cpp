/*
 * Draws the leave-out form from three fields of AppState: the ticked presets, the rules text and
 * the name to test. They are loaded from the ignore file when the screen opens, and the widgets
 * then edit them in place, frame by frame. form_of gathers the presets and the rules into one
 * form, which both the tester and Save use, so the tester answers for edits that are not yet
 * saved. Save and Cancel both lead back to the status screen, and the next opening reads the file
 * again, so abandoned edits do not come back.
 */
#include "ui/src/screens_ignore.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "ui/src/app_state.h"
#include "ui/src/ignore_form.h"
#include "ui/src/theme.h"
#include "ui/src/widget_trace.h"
#include "ui/src/workers.h"

namespace sarvo::ui {
namespace {

float px(float logical) { return logical * ui_scale(); }

IgnoreForm form_of(const AppState& state) { return {state.leave_out_presets, state.leave_out_rules}; }

// The form is read from the file each time the screen is opened, that is on
// its first frame after another screen was shown.
void load_when_opened(AppState& state) {
  // Starts at -2 because -2 + 1 is no frame number, so the very first call counts as an opening
  // even at frame 0.
  static int last_frame = -2;
  const int frame = ImGui::GetFrameCount();
  const bool opened = frame != last_frame + 1;
  // Must be stored before the early return. Drawn at frames 10 and 11 the screen stays open; drawn
  // next at 40, 40 differs from 12 and the form is reloaded. Stored only on opening, it would
  // reload every other frame and lose typing.
  last_frame = frame;
  if (!opened) return;
  // Stays empty when there is no folder, which clears whatever an earlier visit left in the state.
  IgnoreForm form;
  if (auto folder = leave_out_folder(state)) form = read_ignore_rules(*folder);
  state.leave_out_presets = std::move(form.ticked_presets);
  state.leave_out_rules = std::move(form.rules_text);
  state.leave_out_test_name.clear();
  state.banner.reset();
}

void presets(AppState& state) {
  const auto& table = ignore_presets();
  // EndTable may be called only after a BeginTable that returned true, hence the return here.
  if (!ImGui::BeginTable("##presets", 2, ImGuiTableFlags_SizingStretchSame)) return;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const IgnorePreset& preset = table[i];
    ImGui::TableNextColumn();
    const std::string id(preset.id);
    bool ticked = state.leave_out_presets.contains(id);
    ImGui::PushID(id.c_str());
    if (tick_card(std::string(preset.label), ticked)) {
      if (ticked) {
        state.leave_out_presets.insert(id);
      } else {
        state.leave_out_presets.erase(id);
      }
    }
    ImGui::PopID();
    trace_last_item("preset " + id);
    std::string patterns;
    for (const auto pattern : preset.patterns) {
      if (!patterns.empty()) patterns += "  ";
      patterns += pattern;
    }
    // Takes back the gap the toolkit adds after an item, so the patterns sit right under their
    // card.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
    ImGui::Indent(px(25));
    styled_text(patterns, Face::Regular, 12, colour::kMuted);
    ImGui::Unindent(px(25));
    // Two cards make a row, so the gap follows the odd indexes 1, 3, 5, when a row is complete.
    if (i % 2 == 1) vertical_space(6);
  }
  ImGui::EndTable();
}

// A text box that shows `hint` while empty (the toolkit's multi-line box has
// no hint of its own).
void own_rules(AppState& state) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(px(10), px(7)));
  const float height = 3 * ImGui::GetTextLineHeight() + 2 * px(7);
  // Taken before the box is drawn, since the cursor then moves below it; the hint is painted over
  // the box from this corner.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::InputTextMultiline("##own_rules", &state.leave_out_rules, ImVec2(-FLT_MIN, height));
  trace_last_item("own_rules");
  if (state.leave_out_rules.empty() && !ImGui::IsItemActive()) {
    ImGui::GetWindowDrawList()->AddText(ImVec2(pos.x + px(10), pos.y + px(7)), colour::kMuted.u32(),
                                        "*.bak\nSecret folder/\n/build");
  }
  ImGui::PopStyleVar();
}

void tester(AppState& state) {
  section_heading("Test a file name");
  vertical_space(4);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(px(10), px(7)));
  ImGui::SetNextItemWidth(px(250));
  ImGui::InputTextWithHint("##test_name", "e.g. Photos/holiday.mov or build/", &state.leave_out_test_name);
  ImGui::PopStyleVar();
  trace_last_item("test_name");
  // An empty result means there is no verdict, and nothing is drawn; otherwise the inner value
  // says whether the name is left out.
  const auto left_out = test_ignore_name(form_of(state), state.leave_out_test_name);
  if (!left_out) return;
  vertical_space(4);
  if (*left_out) {
    styled_text("This would be left out.", Face::Regular, 12.5f, colour::kAmber);
  } else {
    styled_text("This would sync.", Face::Regular, 12.5f, colour::kMuted);
  }
}

}  // namespace

std::optional<std::filesystem::path> leave_out_folder(const AppState& state) {
  if (state.snapshot.syncing_path) return std::filesystem::path(*state.snapshot.syncing_path);
  if (state.snapshot.saved_path) return std::filesystem::path(*state.snapshot.saved_path);
  return std::nullopt;
}

void save_ignore_rules(AppState& state) {
  const auto folder = leave_out_folder(state);
  if (!folder) {
    state.banner = "Could not save the rules: no folder is set up for syncing";
    return;
  }
  if (auto saved = save_ignore_form(*folder, form_of(state)); !saved) {
    state.banner = fmt::format("Could not save the rules: {}", saved.error().message());
    return;
  }
  // Reached only once the file is written, so the pass requested below comes after the new rules
  // are in place.
  state.screen = Screen::StatusScreen;
  state.banner.reset();
  send_command(state, Request{Request::SyncNow{}});
}

void leave_out_screen(AppState& state) {
  load_when_opened(state);
  // The content scrolls above the Save row, which stays in view.
  const float visible = std::max(ImGui::GetContentRegionAvail().y - px(50), px(120));
  // Leaves 50 px for the Save row but never shrinks below 120: at scale 1, 600 px of room gives
  // 550, and 150 gives 120. EndChild is due whatever BeginChild returns, so the result is ignored.
  ImGui::BeginChild("##leave_out", ImVec2(0, visible), false);
  muted_label(
      "Matching files are not uploaded, and matching web files are not downloaded. Unlike unticking a folder, "
      "nothing here is removed from this computer.");
  vertical_space(10);
  section_heading("Leave out");
  presets(state);
  vertical_space(4);
  section_heading("Your own rules");
  own_rules(state);
  muted_label(
      "One per line: * matches any characters, ? one character, a trailing / means folders only, a leading / "
      "means from the top folder, # starts a comment.");
  vertical_space(10);
  tester(state);
  // Must be read before EndChild, as it asks about the current window. A line is drawn above Save
  // only when the content scrolls.
  const bool taller = ImGui::GetScrollMaxY() > 0;
  ImGui::EndChild();
  if (taller) {
    ImGui::Separator();
  } else {
    vertical_space(6);
  }
  vertical_space(4);
  if (primary_button("Save", 120)) save_ignore_rules(state);
  trace_last_item("save");
  ImGui::SameLine();
  if (secondary_button("Cancel", 90)) {
    state.screen = Screen::StatusScreen;
    state.banner.reset();
  }
}

}  // namespace sarvo::ui
