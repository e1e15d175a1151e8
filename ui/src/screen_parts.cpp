#include "ui/src/screen_parts.h"

#include <cstdio>
#include <map>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "platform/env.h"

namespace sarvo::ui {
namespace {

struct Traced {
  ImVec4 rect;
  bool seen = false;
};

bool tracing() {
  static const bool on = platform::get_env("SARVO_UI_TRACE") == "1";
  return on;
}

// Name -> where it was last reported; GUI thread only.
std::map<std::string, Traced, std::less<>>& traced_items() {
  static std::map<std::string, Traced, std::less<>> items;
  return items;
}

void trace_line(const std::string& line) {
  std::fprintf(stderr, "trace %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

Card::Card() {
  const float scale = ui_scale();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  top_left_ = ImGui::GetCursorScreenPos();
  width_ = ImGui::GetContentRegionAvail().x;
  splitter_.Split(window->DrawList, 2);
  splitter_.SetCurrentChannel(window->DrawList, 1);
  ImGui::SetCursorScreenPos(ImVec2(top_left_.x + 16 * scale, top_left_.y + 14 * scale));
  ImGui::BeginGroup();
  // The toolkit wraps text and sizes full-width items at the work rectangle
  // inside a table column and at the content region elsewhere.
  saved_work_max_x_ = window->WorkRect.Max.x;
  saved_content_max_x_ = window->ContentRegionRect.Max.x;
  window->WorkRect.Max.x = top_left_.x + width_ - 16 * scale;
  window->ContentRegionRect.Max.x = window->WorkRect.Max.x;
  ImGui::PushTextWrapPos(window->WorkRect.Max.x - window->Pos.x);
}

Card::~Card() {
  const float scale = ui_scale();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGui::PopTextWrapPos();
  window->WorkRect.Max.x = saved_work_max_x_;
  window->ContentRegionRect.Max.x = saved_content_max_x_;
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + 14 * scale;
  splitter_.SetCurrentChannel(window->DrawList, 0);
  const ImVec2 end(top_left_.x + width_, bottom);
  window->DrawList->AddRectFilled(top_left_, end, colour::kWindow.u32(), 8 * scale);
  window->DrawList->AddRect(top_left_, end, colour::kSeparator.u32(), 8 * scale, 0, 1 * scale);
  splitter_.Merge(window->DrawList);
  ImGui::SetCursorScreenPos(top_left_);
  ImGui::Dummy(ImVec2(width_, bottom - top_left_.y));
}

void sized_text(const std::string& text, Face face, float size, Rgb colour) {
  ImFont* f = font(face, size);
  const float loaded = f->FontSize / ui_scale();
  if (loaded == size) {
    styled_text(text, face, size, colour);
    return;
  }
  ImGui::PushFont(f);
  ImGui::SetWindowFontScale(size / loaded);
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopFont();
}

void hover_text(const std::string& text) {
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text.c_str());
}

void trace_item(std::string_view name) {
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const ImVec4 rect(min.x, min.y, max.x - min.x, max.y - min.y);
  auto& items = traced_items();
  auto it = items.find(name);
  if (it == items.end()) it = items.emplace(std::string(name), Traced{ImVec4(-1, -1, -1, -1), false}).first;
  it->second.seen = true;
  const ImVec4& old = it->second.rect;
  if (old.x == rect.x && old.y == rect.y && old.z == rect.z && old.w == rect.w) return;
  it->second.rect = rect;
  if (tracing()) trace_line(fmt::format("item {} {:.0f} {:.0f} {:.0f} {:.0f}", name, rect.x, rect.y, rect.z, rect.w));
}

void begin_traced_items() {
  for (auto& [name, item] : traced_items()) item.seen = false;
}

void end_traced_items() {
  auto& items = traced_items();
  for (auto it = items.begin(); it != items.end();) {
    if (it->second.seen) {
      ++it;
      continue;
    }
    if (tracing()) trace_line(fmt::format("item {} gone", it->first));
    it = items.erase(it);
  }
}

std::map<std::string, ImVec4> traced_item_rects() {
  std::map<std::string, ImVec4> rects;
  for (const auto& [name, item] : traced_items()) rects.emplace(name, item.rect);
  return rects;
}

}  // namespace sarvo::ui
