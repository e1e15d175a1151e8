/*
 * Prints the last item's rectangle to standard error under a name, and again only when its
 * whole-pixel position or size differs from the one last printed for that name.
 */
#include "ui/src/widget_trace.h"

#include <array>
#include <cstdio>
#include <map>
#include <string>

#include <imgui.h>

#include "platform/env.h"

namespace sarvo::ui {

void trace_last_item(std::string_view name) {
  // Read once, at the first call; later changes to the environment have no effect.
  static const bool enabled = platform::get_env("SARVO_UI_TRACE") == "1";
  if (!enabled) return;
  // The transparent comparison lets find take a string_view without building a string.
  static std::map<std::string, std::array<int, 4>, std::less<>> reported;
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const std::array<int, 4> rect{static_cast<int>(min.x), static_cast<int>(min.y),
                                static_cast<int>(max.x - min.x), static_cast<int>(max.y - min.y)};
  auto it = reported.find(name);
  if (it != reported.end() && it->second == rect) return;
  reported.insert_or_assign(std::string(name), rect);
  std::fprintf(stderr, "trace widget %.*s %d %d %d %d\n", static_cast<int>(name.size()), name.data(), rect[0],
               rect[1], rect[2], rect[3]);
  std::fflush(stderr);
}

}  // namespace sarvo::ui
