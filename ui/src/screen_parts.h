// Pieces the status and account screens share: the framed card, a text line
// at a size of its own, the hover text of a shortened path, and the test
// trace of where clickable controls sit. Window's thread only.
#pragma once

#include <string>
#include <string_view>
#include <map>

#include <imgui.h>

#include "ui/src/theme.h"

namespace sarvo::ui {

// A card: fill (26,26,33), a 1 px border (42,42,52), corner radius 8 and inner
// margins 16 and 14, as wide as the available width and as high as what is
// drawn between construction and destruction. Text inside wraps at the inner
// margin. Cards do not nest.
class Card {
 public:
  Card();
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

 private:
  ImDrawListSplitter splitter_;
  ImVec2 top_left_;
  float width_ = 0;
  float saved_work_max_x_ = 0;
  float saved_content_max_x_ = 0;
};

// One line of `text` (wrapped) in `face` at any size: the nearest loaded size
// scaled to `size`.
void sized_text(const std::string& text, Face face, float size, Rgb colour);

// The full text as hover text of the last item.
void hover_text(const std::string& text);

// Records the last item under `name`; with SARVO_UI_TRACE=1 also tells the
// test where it sits: "trace item NAME X Y W H" in window pixels when it moved
// or showed again, and "trace item NAME gone" after a frame (between
// begin_traced_items and end_traced_items) that did not draw it, so that a
// test never clicks where a control no longer is.
void trace_item(std::string_view name);
void begin_traced_items();
void end_traced_items();
// The items recorded and still shown, by name: x, y, width, height.
[[nodiscard]] std::map<std::string, ImVec4> traced_item_rects();

}  // namespace sarvo::ui
