#include "ui/src/screens_folders.h"

#include <algorithm>
#include <string>
#include <vector>

#include <imgui.h>

#include "core/src/text.h"
#include "platform/folder_picker.h"
#include "ui/src/app_state.h"
#include "ui/src/folder_tree.h"
#include "ui/src/theme.h"
#include "ui/src/widget_trace.h"
#include "ui/src/workers.h"

namespace sarvo::ui {
namespace {

constexpr Rgb kErrorText{235, 110, 110};
constexpr Rgb kTreeFill{26, 26, 33};
constexpr Rgb kTreeBorder{42, 42, 52};

float px(float logical) { return logical * ui_scale(); }

void amber(const std::string& text, float size) { styled_text(text, Face::Regular, size, colour::kAmber); }

const char* mode_title(SyncMode mode) {
  switch (mode) {
    case SyncMode::sync: return "Two-way sync";
    case SyncMode::download_only: return "Download only";
    case SyncMode::backup_only: return "Back up this folder";
  }
  return "";
}

const char* mode_description(SyncMode mode) {
  switch (mode) {
    case SyncMode::sync: return "Changes on either side show up on the other.";
    case SyncMode::download_only: return "This computer mirrors the web drive; nothing here is ever uploaded.";
    case SyncMode::backup_only: return "Everything in the folder is copied up; the web side is never changed.";
  }
  return "";
}

// ---- Folder section ----

void folder_section(AppState& state) {
  ImGui::TextUnformatted("Folder on this computer");
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float field = std::max(ImGui::GetContentRegionAvail().x - px(80) - spacing - px(28), px(60));
  text_field("folder", state.folder_path, false, field / ui_scale());
  trace_last_item("folder_field");
  ImGui::SameLine();
  if (secondary_button("Browse...", 80)) {
    // Cancelling or a failing dialog leaves the field as it was.
    if (auto picked = platform::pick_folder("Choose a folder to sync", state.folder_path)) state.folder_path = *picked;
  }
  trace_last_item("browse");

  vertical_space(12);
  ImGui::TextUnformatted("Mode");
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - px(5), px(80)));
  const bool open = ImGui::BeginCombo("##mode", mode_title(state.mode));
  // The combo's own rectangle, not the pop-up's last item.
  if (!open) trace_last_item("mode");
  if (open) {
    ImGui::BeginGroup();
    const bool changed = mode_cards(state.mode);
    ImGui::EndGroup();
    trace_last_item("mode_cards");
    if (changed) ImGui::CloseCurrentPopup();
    ImGui::EndCombo();
  }
  vertical_space(4);
  muted_label(mode_description(state.mode));

  const auto service_mode = state.snapshot.mode ? state.snapshot.mode : state.snapshot.saved_mode;
  if (service_mode && *service_mode != state.mode) {
    if (state.mode == SyncMode::download_only) {
      vertical_space(4);
      amber("Download only puts the web copy back over files you changed here that are not on the web yet. "
            "Your versions go to the trash.",
            12.5f);
    } else if (state.mode == SyncMode::backup_only && *service_mode == SyncMode::sync) {
      vertical_space(4);
      amber("Upload only no longer brings changes or new files from the web to this computer.", 12.5f);
    }
  }
  if (state.mode == SyncMode::backup_only) {
    vertical_space(8);
    tick_card("Upload new and changed files only", state.upload_new_only);
    muted_label(state.upload_new_only
                    ? "A file you delete on the web stays deleted there, unless you change it on this computer."
                    : "A file you delete on the web is uploaded again, so this folder is always fully backed up.");
  }
}

// ---- Start buttons ----

void start_buttons(AppState& state) {
  if (state.pending_confirmation &&
      (state.pending_confirmation->folder != state.folder_path || state.pending_confirmation->mode != state.mode)) {
    state.pending_confirmation.reset();
  }
  if (state.pending_confirmation) {
    for (const auto& warning : state.pending_confirmation->warnings) {
      amber(warning, 13);
      vertical_space(4);
    }
    vertical_space(6);
    if (primary_button("Start anyway", 150, !state.busy)) send_mount(state, true);
    trace_last_item("start_anyway");
    ImGui::SameLine();
    if (secondary_button("Choose another folder")) state.pending_confirmation.reset();
    return;
  }
  const bool saved = state.snapshot.saved_path.has_value();
  const bool blank = core::trim_unicode_ws(state.folder_path).empty();
  const char* text = state.busy ? "Starting..." : saved ? "Save and sync" : "Start syncing";
  if (primary_button(text, 150, !state.busy && !blank)) {
    state.busy = true;
    state.pending_confirmation.reset();
    send_check_folder(state);
  }
  trace_last_item("start");
  if (saved) {
    ImGui::SameLine();
    if (secondary_button("Cancel", 90)) {
      state.screen = Screen::StatusScreen;
      state.banner.reset();
      state.confirm_stop = false;
    }
  }
}

// ---- Web-folder tree ----

void expander(WebFolder& folder, AppState& state, std::vector<std::string>& queued) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 size(px(18), px(24));
  const bool clicked = ImGui::InvisibleButton("##expander", size);
  const bool hovered = ImGui::IsItemHovered();
  trace_last_item("expander " + folder.path);
  if (clicked && toggle_expanded(folder, state.expanded_paths)) queued.push_back(folder.path);
  const bool open = is_expanded(folder, state.expanded_paths);
  std::array<ImVec2, 3> points = chevron_points(ImVec2(0, 0), open);
  const ImVec2 centre(pos.x + size.x / 2, pos.y + size.y / 2);
  for (ImVec2& p : points) p = ImVec2(centre.x + px(p.x), centre.y + px(p.y));
  ImGui::GetWindowDrawList()->AddPolyline(points.data(), 3,
                                          (hovered ? colour::kLightAccent : colour::kMuted).u32(),
                                          ImDrawFlags_None, px(1.6f));
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

void indented(int depth, const std::string& text, Rgb colour) {
  ImGui::Dummy(ImVec2(px(18.0f * static_cast<float>(depth + 1) + 26), 1));
  ImGui::SameLine(0, 0);
  styled_text(text, Face::Regular, 12.5f, colour);
}

void tree_rows(AppState& state, std::vector<WebFolder>& level, int depth, bool parent_unticked,
               std::vector<std::string>& queued) {
  for (WebFolder& folder : level) {
    ImGui::PushID(folder.path.c_str());
    if (depth > 0) {
      ImGui::Dummy(ImVec2(px(18.0f * static_cast<float>(depth)), px(24)));
      ImGui::SameLine(0, 0);
    }
    expander(folder, state, queued);
    ImGui::SameLine(0, 0);
    bool ticked = shown_ticked(state.excluded_set, folder.path, parent_unticked);
    if (tick_card(folder.name, ticked, !parent_unticked)) set_ticked(state.excluded_set, folder.path, ticked);
    trace_last_item("tick " + folder.path);
    const bool unticked = parent_unticked || !ticked;
    if (is_expanded(folder, state.expanded_paths)) {
      if (folder.requested) {
        indented(depth, "Loading...", colour::kMuted);
      } else if (folder.error) {
        indented(depth, *folder.error, kErrorText);
      }
      if (folder.children) {
        if (folder.children->empty()) {
          indented(depth, "No subfolders", colour::kMuted);
        } else {
          tree_rows(state, *folder.children, depth + 1, unticked, queued);
        }
      }
    }
    ImGui::PopID();
  }
}

void web_folder_section(AppState& state, float tree_height) {
  if (state.mode == SyncMode::backup_only) {
    vertical_space(2);
    muted_label("Everything in the folder is copied up, so there is nothing to choose from the web.");
    return;
  }
  ImGui::TextUnformatted("Ticked folders sync to this computer");
  vertical_space(1);
  if (!state.web_tree && !state.web_tree_error && !state.web_tree_requested) {
    state.web_tree_requested = true;
    load_folders(state.results, "");
  }

  // The frame is as high as its rows up to the tree height; the rows'
  // height is known from the frame before.
  static float content_height = 0;
  const float padding = px(8);
  const float height = std::min(std::max(content_height, ImGui::GetFrameHeight()) + 2 * padding, px(tree_height));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, kTreeFill.vec4());
  ImGui::PushStyleColor(ImGuiCol_Border, kTreeBorder.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, px(8));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, px(1));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding, padding));
  ImGui::BeginChild("##web_tree", ImVec2(ImGui::GetContentRegionAvail().x, height), true,
                    ImGuiWindowFlags_AlwaysUseWindowPadding);
  const float top = ImGui::GetCursorPosY();
  bool retry = false;
  std::vector<std::string> queued;
  if (state.web_tree_error) {
    styled_text(*state.web_tree_error, Face::Regular, 12.5f, kErrorText);
    retry = ImGui::SmallButton("Retry");
  } else if (!state.web_tree || !state.web_tree->children) {
    muted_label("Loading...");
  } else if (state.web_tree->children->empty()) {
    muted_label("No folders yet. Everything you add will sync.");
  } else {
    tree_rows(state, *state.web_tree->children, 0, false, queued);
  }
  content_height = ImGui::GetCursorPosY() - top - ImGui::GetStyle().ItemSpacing.y;
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);

  if (retry) {
    state.web_tree_error.reset();
    state.web_tree.reset();
    state.web_tree_requested = false;
  }
  // Folders open before a reload open again, one level per answer.
  if (state.web_tree) {
    for (auto& path : folders_to_reopen(*state.web_tree, state.expanded_paths)) queued.push_back(std::move(path));
  }
  for (const auto& path : queued) load_folders(state.results, path);

  vertical_space(4);
  muted_label("Unticked folders stay on the web only.");
  if (state.snapshot.saved_path) {
    const auto& previous = state.snapshot.syncing_path ? state.snapshot.excluded : state.snapshot.saved_excluded;
    if (newly_unticked(state.excluded_set, previous)) {
      amber("The copies of newly unticked folders on this computer are removed (files you changed here are kept).",
            12.5f);
    }
  }
}

// ---- Stop syncing ----

void stop_syncing(AppState& state) {
  vertical_space(26);
  ImGui::Separator();
  vertical_space(8);
  if (!state.confirm_stop) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour::kMuted.vec4());
    ImGui::BeginDisabled(state.busy);
    if (ImGui::Button("Stop syncing this folder")) state.confirm_stop = true;
    ImGui::EndDisabled();
    ImGui::PopStyleColor();
    trace_last_item("stop");
    return;
  }
  ImGui::TextWrapped("Stop syncing this folder? Files stay on this computer and on the web.");
  vertical_space(6);
  if (secondary_button("Stop syncing", 140)) {
    state.confirm_stop = false;
    state.busy = true;
    send_command(state, Request{Request::Unmount{}});
  }
  trace_last_item("stop_confirm");
  ImGui::SameLine();
  if (secondary_button("Keep syncing")) state.confirm_stop = false;
}

}  // namespace

void folders_screen(AppState& state) {
  const float content_height = ImGui::GetWindowHeight();
  muted_label("Choose a folder on this computer and how it should sync.");
  vertical_space(14);
  const float width = ImGui::GetContentRegionAvail().x;
  if (width >= px(520)) {
    const float tree_height = std::clamp(content_height / ui_scale() - 210, 150.0f, 320.0f);
    if (ImGui::BeginTable("##folders", 2, ImGuiTableFlags_SizingStretchSame)) {
      ImGui::TableNextColumn();
      folder_section(state);
      vertical_space(18);
      start_buttons(state);
      ImGui::TableNextColumn();
      web_folder_section(state, tree_height);
      ImGui::EndTable();
    }
  } else {
    folder_section(state);
    if (state.mode != SyncMode::backup_only) {
      vertical_space(10);
      web_folder_section(state, 170);
    }
    vertical_space(18);
    start_buttons(state);
  }
  if (state.snapshot.syncing_path) stop_syncing(state);
}

}  // namespace sarvo::ui
