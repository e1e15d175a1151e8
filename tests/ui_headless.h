// Runs the window's drawing code without a window: a toolkit context with the
// theme installed and its font atlas built on the CPU, frames driven by hand,
// and a mouse that can be moved and clicked between frames.
#pragma once

#include <functional>

#include <imgui.h>

#include "ui/src/theme.h"

namespace sarvo::testing {

class HeadlessUi {
 public:
  HeadlessUi() : context_(ImGui::CreateContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(940, 640);
    io.DeltaTime = 1.0f / 60.0f;
    ui::install_theme();
    built_ = io.Fonts->Build();
  }
  ~HeadlessUi() { ImGui::DestroyContext(context_); }
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  [[nodiscard]] bool built() const { return built_; }

  // One frame with `draw` inside a full-size window.
  void frame(const std::function<void()>& draw) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("headless", nullptr, ImGuiWindowFlags_NoDecoration);
    draw();
    ImGui::End();
    ImGui::Render();
  }

  // Hover, press and release at `at`, one frame each.
  void click(ImVec2 at, const std::function<void()>& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame(draw);
    io.MouseDown[0] = true;
    frame(draw);
    io.MouseDown[0] = false;
    frame(draw);
  }

 private:
  ImGuiContext* context_;
  bool built_ = false;
};

}  // namespace sarvo::testing
