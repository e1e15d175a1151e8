/*
 * Sets up fonts, palette and sizes in install_theme, then draws widgets and logo from them frame
 * by frame. install_theme stores the scale in g_scale, fills g_fonts through add_face and rewrites
 * the toolkit's style, so it must run before font() can find a face. Widgets take logical pixels,
 * turn them into toolkit pixels with px(), and pop whatever style they push before they return.
 * The tick card and nav item submit an invisible button for layout and input, then paint over its
 * rectangle. The logo passes from arcs through polygon to logo_point.
 */
#include "ui/src/theme.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "ui/fonts/embedded_fonts.h"

namespace sarvo::ui {
namespace {

// DejaVu Sans fills in Greek, Cyrillic and the wider Latin that the embedded
// Latin subsets lack, so that file names in those scripts do not show as "?".
constexpr const char* kFallbackFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// What the embedded subsets hold: Basic Latin, Latin-1 and common punctuation.
const ImWchar kPrimaryRanges[] = {
    0x0020, 0x00FF, 0x0131, 0x0131, 0x0152, 0x0153, 0x02C6, 0x02C6, 0x02DA, 0x02DA,
    0x02DC, 0x02DC, 0x2000, 0x206F, 0x20AC, 0x20AC, 0x2122, 0x2122, 0x2212, 0x2212,
    0xFFFD, 0xFFFD, 0,
};
// Taken from the fallback only where the primary face has no glyph.
const ImWchar kFallbackRanges[] = {
    0x0100, 0x024F,  // Latin Extended-A and -B
    0x0370, 0x03FF,  // Greek
    0x0400, 0x052F,  // Cyrillic
    0x2000, 0x206F,  // general punctuation
    0x20A0, 0x20CF,  // currency
    0x2190, 0x21FF,  // arrows
    0x2212, 0x2212,  // minus
    0x2713, 0x2714,  // check marks
    0xFFFD, 0xFFFD, 0,
};

// The size is kept unscaled, so font() compares logical pixels with logical pixels, whatever the
// monitor. The ImFont belongs to the atlas and dies when the atlas is cleared.
struct LoadedFont {
  Face face;
  float size;  // logical px
  ImFont* font;
};

// Set by install_theme on the window's thread, read by the widgets there.
std::vector<LoadedFont> g_fonts;
// Factor from logical to toolkit pixels. It stays above zero, which wide_primary_button relies on
// when it divides by it.
float g_scale = 1.0f;

// Reads the file once, at the first call, and keeps the bytes for the rest of the program, because
// the atlas holds a pointer to them. A file that is absent or unreadable gives an empty vector,
// and add_face then leaves the fallback out.
const std::vector<unsigned char>& fallback_font_data() {
  static const std::vector<unsigned char> data = [] {
    std::ifstream in(kFallbackFontPath, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }();
  return data;
}

// Registers one face at one size and remembers it in g_fonts. Glyphs are rasterised at size *
// g_scale, so 14 at scale 1.5 is loaded at 21 pixels, while g_fonts records 14.
void add_face(Face face, const char* name, std::span<const unsigned char> data, float size) {
  ImGuiIO& io = ImGui::GetIO();
  ImFontConfig config;
  // Left at its default of true, the atlas would free memory it did not allocate.
  config.FontDataOwnedByAtlas = false;  // the bytes are the program's own
  config.OversampleH = 2;
  std::snprintf(config.Name, sizeof config.Name, "%s %.1f", name, size);
  // stb_truetype only reads the data; the atlas API merely lacks const.
  ImFont* font = io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                                static_cast<int>(data.size()), size * g_scale,
                                                &config, kPrimaryRanges);
  const auto& fallback = fallback_font_data();
  if (!fallback.empty()) {
    ImFontConfig merge;
    merge.FontDataOwnedByAtlas = false;
    // MergeMode adds the glyphs to the font added just before, so this call has to follow the
    // primary face directly. The pointer worth keeping is the one from the first call.
    merge.MergeMode = true;
    merge.OversampleH = 1;  // rarely shown: keep the atlas small
    std::snprintf(merge.Name, sizeof merge.Name, "DejaVu Sans %.1f", size);
    io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(fallback.data()),
                                   static_cast<int>(fallback.size()), size * g_scale, &merge,
                                   kFallbackRanges);
  }
  g_fonts.push_back({face, size, font});
}

// Overrides the entries listed here and leaves the others as they are, so it has to run after
// StyleColorsDark, which writes the whole table.
void apply_palette(ImGuiStyle& style) {
  ImVec4* c = style.Colors;
  const ImVec4 clear(0, 0, 0, 0);
  c[ImGuiCol_Text] = colour::kText.vec4();
  c[ImGuiCol_TextDisabled] = colour::kMuted.vec4();
  c[ImGuiCol_WindowBg] = colour::kPanel.vec4();
  // Child regions let the window's fill through unless the caller pushes a colour of its own, as
  // the side column does.
  c[ImGuiCol_ChildBg] = clear;
  c[ImGuiCol_PopupBg] = colour::kWindow.vec4();
  c[ImGuiCol_Border] = colour::kBorderInactive.vec4();
  c[ImGuiCol_BorderShadow] = clear;
  c[ImGuiCol_FrameBg] = colour::kExtreme.vec4();
  c[ImGuiCol_FrameBgHovered] = colour::kHovered.vec4();
  c[ImGuiCol_FrameBgActive] = colour::kPressed.vec4();
  c[ImGuiCol_TitleBg] = colour::kWindow.vec4();
  c[ImGuiCol_TitleBgActive] = colour::kSelection.vec4();
  c[ImGuiCol_TitleBgCollapsed] = colour::kWindow.vec4();
  c[ImGuiCol_MenuBarBg] = colour::kWindow.vec4();
  c[ImGuiCol_ScrollbarBg] = clear;
  c[ImGuiCol_ScrollbarGrab] = colour::kBorderInactive.vec4();
  c[ImGuiCol_ScrollbarGrabHovered] = colour::kBorderHovered.vec4();
  c[ImGuiCol_ScrollbarGrabActive] = colour::kBorderPressed.vec4();
  c[ImGuiCol_CheckMark] = colour::kLightAccent.vec4();
  c[ImGuiCol_SliderGrab] = colour::kLightAccent.vec4();
  c[ImGuiCol_SliderGrabActive] = colour::kAccent.vec4();
  c[ImGuiCol_Button] = colour::kExtreme.vec4();
  c[ImGuiCol_ButtonHovered] = colour::kHovered.vec4();
  c[ImGuiCol_ButtonActive] = colour::kPressed.vec4();
  c[ImGuiCol_Header] = colour::kSelection.vec4();
  c[ImGuiCol_HeaderHovered] = colour::kHovered.vec4();
  c[ImGuiCol_HeaderActive] = colour::kPressed.vec4();
  c[ImGuiCol_Separator] = colour::kSeparator.vec4();
  c[ImGuiCol_SeparatorHovered] = colour::kBorderHovered.vec4();
  c[ImGuiCol_SeparatorActive] = colour::kLightAccent.vec4();
  c[ImGuiCol_TableHeaderBg] = colour::kWindow.vec4();
  c[ImGuiCol_TableBorderStrong] = colour::kSeparator.vec4();
  c[ImGuiCol_TableBorderLight] = colour::kSeparator.vec4();
  // Selected text: the selection fill alone would vanish on a text field's
  // background, so the light accent shows through at a third.
  ImVec4 selected = colour::kLightAccent.vec4();
  selected.w = 0.35f;
  c[ImGuiCol_TextSelectedBg] = selected;
  c[ImGuiCol_DragDropTarget] = colour::kLightAccent.vec4();
  c[ImGuiCol_NavHighlight] = colour::kLightAccent.vec4();
}

// The toolkit goes back to the arrow at each new frame, so nothing has to be undone when the
// pointer leaves.
void hand_when_hovered(bool hovered) {
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

// Tells whether a hand-painted widget should draw its own focus ring, since an invisible button
// paints nothing. NavDisableHighlight is set while the mouse is in use, so the ring shows during
// keyboard navigation only. Call it in the window that holds the widget.
bool has_keyboard_focus(ImGuiID id) {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  return g.NavId == id && !g.NavDisableHighlight && g.NavWindow == g.CurrentWindow;
}

float px(float logical) { return logical * g_scale; }

// The toolkit has one border and one text colour for every state of a
// widget; these give the hovered and pressed states their own, going by the
// state the widget with `id` had at the end of the previous frame.
int push_state_colours(ImGuiID id) {
  // Call this before submitting the widget, with the same ID stack. Its hover state for this frame
  // is not known yet, hence HoveredIdPreviousFrame.
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  const bool pressed = g.ActiveId == id;
  const bool hovered = g.HoveredIdPreviousFrame == id;
  // The return value is the number of colours pushed, 0 or 2, and the caller must pop exactly that
  // many. When a widget is both pressed and hovered, the pressed border wins.
  if (!pressed && !hovered) return 0;
  ImGui::PushStyleColor(ImGuiCol_Border, (pressed ? colour::kBorderPressed : colour::kBorderHovered).vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, colour::kStrongText.vec4());
  return 2;
}

}  // namespace

// The scale comes first because add_face and the monospace font below read it. Zero, a negative
// number or NaN fails the comparison and falls back to 1.
void install_theme(float scale) {
  g_scale = scale > 0 ? scale : 1.0f;
  // Clearing the atlas destroys its fonts, so the list of pointers to them is emptied as well.
  g_fonts.clear();
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  // The regular face at body size goes first: it is the default font.
  add_face(Face::Regular, "dm-sans", fonts::kDmSansRegular, kBodySize);
  // font() returns the nearest of the loaded sizes and does not resize it, so a text style that
  // needs an exact size must have that size listed here.
  for (float size : {12.0f, 12.5f, 13.0f}) add_face(Face::Regular, "dm-sans", fonts::kDmSansRegular, size);
  for (float size : {13.0f, 14.0f, 22.0f})
    add_face(Face::Medium, "dm-sans-medium", fonts::kDmSansMedium, size);
  for (float size : {16.0f, 21.0f}) add_face(Face::Outfit, "outfit", fonts::kOutfitSemiBold, size);
  ImFontConfig mono;
  mono.SizePixels = kMonoSize * g_scale;
  g_fonts.push_back({Face::Mono, kMonoSize, io.Fonts->AddFontDefault(&mono)});
  io.FontDefault = g_fonts.front().font;

  ImGuiStyle& style = ImGui::GetStyle();
  // Starting from a fresh style keeps a second call from scaling sizes that are already scaled.
  style = ImGuiStyle();
  ImGui::StyleColorsDark(&style);
  style.ItemSpacing = ImVec2(8, 6);
  style.FramePadding = ImVec2(14, 7);
  style.FrameRounding = 2;
  style.GrabRounding = 2;
  style.WindowRounding = 6;
  style.PopupRounding = 6;
  style.FrameBorderSize = 1;
  apply_palette(style);
  // Runs last, so the logical sizes set above are scaled too. At scale 2 the frame padding of 14
  // by 7 becomes 28 by 14.
  style.ScaleAllSizes(g_scale);
}

float ui_scale() { return g_scale; }

// Picks the smallest distance among entries of the same face. The comparison is strict, so on a
// tie the font loaded first wins: Regular at 13.5 lies 0.5 from both 14 and 13 and gets 14. A face
// with no entry yields the toolkit's current font instead of null.
ImFont* font(Face face, float size) {
  ImFont* best = nullptr;
  float best_distance = FLT_MAX;
  for (const LoadedFont& f : g_fonts) {
    if (f.face != face) continue;
    const float distance = std::fabs(f.size - size);
    if (distance < best_distance) {
      best = f.font;
      best_distance = distance;
    }
  }
  return best != nullptr ? best : ImGui::GetFont();
}

void styled_text(const std::string& text, Face face, float size, Rgb colour) {
  ImGui::PushFont(font(face, size));
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  // Zero wraps at the right edge of the content region; a negative value would turn wrapping off.
  ImGui::PushTextWrapPos(0.0f);
  // Unformatted, so a percent sign in a file name or message is printed as it is.
  ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void vertical_space(float logical_px) {
  // The cursor already stands one item spacing below the last item, so that part is taken off. At
  // scale 1 with a spacing of 6, asking for 20 moves it 14 further. A request smaller than the
  // spacing moves it back up.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + px(logical_px) - ImGui::GetStyle().ItemSpacing.y);
}

void muted_label(const std::string& text) { styled_text(text, Face::Regular, 12.5f, colour::kMuted); }

void section_heading(const std::string& text) { styled_text(text, Face::Medium, 13.0f, colour::kMuted); }

bool primary_button(const std::string& text, float width, bool enabled) {
  ImGui::PushFont(font(Face::Medium, kButtonSize));
  // All three states share one fill, so hovering shows in the pointer and not in the colour.
  ImGui::PushStyleColor(ImGuiCol_Button, colour::kAccent.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour::kAccent.vec4());
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour::kAccent.vec4());
  ImGui::PushStyleColor(ImGuiCol_Text, colour::kOnPrimary.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::BeginDisabled(!enabled);
  // Measured after the font is pushed, so it fits the face the button is drawn in. A label wider
  // than the requested width widens the button instead of being cut off.
  const float natural = ImGui::CalcTextSize(text.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  const bool clicked = ImGui::Button(text.c_str(), ImVec2(std::max(px(width), natural), px(34)));
  hand_when_hovered(ImGui::IsItemHovered());
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  ImGui::PopFont();
  return clicked;
}

bool wide_primary_button(const std::string& text, bool enabled) {
  // The available width is in toolkit pixels and primary_button multiplies by the scale again, so
  // it is divided out first: 300 at scale 1.5 is passed as 200 and becomes 300 again.
  return primary_button(text, ImGui::GetContentRegionAvail().x / g_scale, enabled);
}

bool secondary_button(const std::string& text, float width, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  // GetID hashes the label just as Button does, so the state looked up is this button's. A
  // disabled button keeps the plain colours.
  const int pushed = enabled ? push_state_colours(ImGui::GetID(text.c_str())) : 0;
  // A width of 0 stays 0 after scaling, which makes the toolkit fit the button to its text.
  const bool clicked = ImGui::Button(text.c_str(), ImVec2(px(width), px(34)));
  ImGui::PopStyleColor(pushed);
  ImGui::EndDisabled();
  return clicked;
}

bool link_button(const std::string& text) {
  const ImVec4 clear(0, 0, 0, 0);
  ImGui::PushStyleColor(ImGuiCol_Button, clear);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, clear);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, clear);
  ImGui::PushStyleColor(ImGuiCol_Text, colour::kLightAccent.vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  // No side padding, so the link's text starts flush with the text around it; the vertical padding
  // stays and keeps the height of a normal button.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, ImGui::GetStyle().FramePadding.y));
  const bool clicked = ImGui::Button(text.c_str());
  hand_when_hovered(ImGui::IsItemHovered());
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(4);
  return clicked;
}

bool text_field(const char* id, std::string& text, bool password, float width) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(px(10), px(9)));
  // A tiny negative width reaches to the right edge, whereas 0 would mean the toolkit's default
  // item width.
  ImGui::SetNextItemWidth(width > 0 ? px(width) : -FLT_MIN);
  // The "##" prefix hides the label while it still counts towards the ID. That ID stays active
  // while the field is being edited, so the pressed border marks the field in use.
  const std::string label = std::string("##") + id;
  const int pushed = push_state_colours(ImGui::GetID(label.c_str()));
  const bool changed =
      ImGui::InputText(label.c_str(), &text, password ? ImGuiInputTextFlags_Password : 0);
  ImGui::PopStyleColor(pushed);
  ImGui::PopStyleVar();
  return changed;
}

bool tick_card(const std::string& text, bool& flag, bool enabled) {
  ImFont* body = font(Face::Regular, kBodySize);
  const ImVec2 text_size = body->CalcTextSizeA(body->FontSize, FLT_MAX, 0.0f, text.c_str(),
                                               text.c_str() + text.size());
  // The text starts 25 in: 16 for the box and 9 for the gap. The whole row, text included, takes
  // the click.
  const ImVec2 row(text_size.x + px(25), std::max(text_size.y, px(24)));
  // Read before the button is submitted, because submitting it moves the cursor on.
  const ImVec2 pos = ImGui::GetCursorScreenPos();

  // Known by its text, not by the flag: callers pass a copy made each frame,
  // whose address may change between the press and the release.
  ImGui::PushID(text.c_str(), text.c_str() + text.size());
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::InvisibleButton("##tick", row);
  const bool hovered = enabled && ImGui::IsItemHovered();
  const bool focused = has_keyboard_focus(ImGui::GetItemID());
  if (clicked) {
    flag = !flag;
    // An invisible button knows nothing of the flag, so the edit is reported by hand for callers
    // that ask the toolkit whether the last item was edited.
    ImGui::MarkItemEdited(ImGui::GetItemID());
  }
  const bool visible = ImGui::IsItemVisible();
  ImGui::EndDisabled();
  ImGui::PopID();
  // A row scrolled out of view has already taken its place in the layout and handled input; only
  // the painting is skipped.
  if (!visible) return clicked;

  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Centres the 16-pixel box in the row: in a row 24 high it runs from 4 to 20.
  const ImVec2 box(pos.x, pos.y + row.y / 2 - px(8));
  const ImVec2 box_end(box.x + px(16), box.y + px(16));
  draw->AddRectFilled(box, box_end, (flag ? colour::kSelection : colour::kExtreme).u32(), px(3));
  draw->AddRect(box, box_end, (hovered ? colour::kLightAccent : colour::kTickBorder).u32(), px(3), 0,
                px(1));
  if (focused) {
    const float ring = px(2.5f);
    draw->AddRect(ImVec2(box.x - ring, box.y - ring), ImVec2(box_end.x + ring, box_end.y + ring),
                  colour::kLightAccent.u32(), px(4), 0, px(2));
  }
  if (flag) {
    // The tick is taken at the origin so that scaling affects only its offsets and not the box's
    // screen position. At scale 2 the first point, (3.84, 8.32), lands at (7.68, 16.64) from the
    // box's corner.
    std::array<ImVec2, 3> tick = tick_path(ImVec2(0, 0));
    for (ImVec2& p : tick) p = ImVec2(box.x + px(p.x), box.y + px(p.y));
    draw->AddPolyline(tick.data(), static_cast<int>(tick.size()),
                      (enabled ? colour::kLightAccent : colour::kMuted).u32(), ImDrawFlags_None, px(2));
  }
  draw->AddText(body, body->FontSize, ImVec2(pos.x + px(25), pos.y + (row.y - text_size.y) / 2),
                (enabled ? colour::kText : colour::kMuted).u32(), text.c_str(),
                text.c_str() + text.size());
  hand_when_hovered(hovered);
  return clicked;
}

bool nav_item(const std::string& text, bool selected) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // At least 1 wide, since the toolkit asserts on a zero-sized invisible button and reads a
  // negative size as a distance from the right edge.
  const ImVec2 row(std::max(ImGui::GetContentRegionAvail().x, 1.0f), px(36));
  ImGui::PushID(text.c_str());
  const bool clicked = ImGui::InvisibleButton("##nav", row);
  const bool hovered = ImGui::IsItemHovered();
  const bool focused = has_keyboard_focus(ImGui::GetItemID());
  ImGui::PopID();

  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 end(pos.x + row.x, pos.y + row.y);
  // Selection takes precedence over hover. The accent bar is inset by 8 at both ends, so it is 20
  // high in a row of 36.
  if (selected) {
    draw->AddRectFilled(pos, end, colour::kSelection.u32(), px(6));
    draw->AddRectFilled(ImVec2(pos.x, pos.y + px(8)), ImVec2(pos.x + px(3), end.y - px(8)),
                        colour::kAccent.u32(), px(1.5f));
  } else if (hovered) {
    draw->AddRectFilled(pos, end, colour::kHovered.u32(), px(6));
  }
  if (focused) draw->AddRect(pos, end, colour::kLightAccent.u32(), px(6), 0, px(2));
  ImFont* f = font(selected ? Face::Medium : Face::Regular, kBodySize);
  const ImVec2 size = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, text.c_str());
  draw->AddText(f, f->FontSize, ImVec2(pos.x + px(14), pos.y + (row.y - size.y) / 2),
                (selected ? colour::kStrongText : colour::kText).u32(), text.c_str());
  hand_when_hovered(hovered);
  return clicked;
}

// Each card is a Selectable with an empty label, which supplies highlight and input; title and
// note are painted on top. Heights are worked out beforehand because Selectable needs its size up
// front.
bool mode_cards(core::sync::SyncMode& mode) {
  using core::sync::SyncMode;
  struct Card {
    SyncMode mode;
    const char* title;
    const char* note;
  };
  static constexpr Card kCards[] = {
      {SyncMode::sync, "Two-way sync", "changes on either side show up on the other"},
      {SyncMode::download_only, "Download only", "a mirror of your web drive"},
      {SyncMode::backup_only, "Back up this folder", "upload only"},
  };
  ImFont* title_font = font(Face::Medium, 14.0f);
  ImFont* note_font = font(Face::Regular, 13.0f);
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  // The minimum keeps the wrap width below positive; a wrap width of 0 would switch wrapping off.
  const float width = std::max(ImGui::GetContentRegionAvail().x, px(300));
  const float wrap = width - 2 * padding.x;
  bool changed = false;
  for (const Card& card : kCards) {
    const std::string title = std::string(card.title) + " - ";
    const float title_width = title_font->CalcTextSizeA(title_font->FontSize, FLT_MAX, 0, title.c_str()).x;
    const float note_width = note_font->CalcTextSizeA(note_font->FontSize, FLT_MAX, 0, card.note).x;
    // The note follows the title on its line when it fits, else wraps below it.
    const bool one_line = title_width + note_width <= wrap;
    const float note_height =
        note_font->CalcTextSizeA(note_font->FontSize, FLT_MAX, wrap, card.note).y;
    const float content = one_line ? std::max(title_font->FontSize, note_font->FontSize)
                                   : title_font->FontSize + note_height;
    // At scale 1 a one-line card needs 14 + 2 * 7 = 28 and is raised to 30. With a note wrapped
    // onto two lines it needs 14 + 26 + 14 = 54.
    const float height = std::max(px(kControlHeight), content + 2 * padding.y);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The cards share one label, so the mode's value tells their IDs apart.
    ImGui::PushID(static_cast<int>(card.mode));
    // Clicking the card already chosen does not count as a change.
    if (ImGui::Selectable("##mode", mode == card.mode, 0, ImVec2(width, height)) && mode != card.mode) {
      mode = card.mode;
      changed = true;
    }
    ImGui::PopID();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 text_pos(pos.x + padding.x, pos.y + padding.y);
    draw->AddText(title_font, title_font->FontSize, text_pos, colour::kText.u32(), title.c_str());
    const ImVec2 note_pos = one_line ? ImVec2(text_pos.x + title_width, text_pos.y + (title_font->FontSize - note_font->FontSize) / 2)
                                     : ImVec2(text_pos.x, text_pos.y + title_font->FontSize);
    draw->AddText(note_font, note_font->FontSize, note_pos, colour::kMuted.u32(), card.note, nullptr,
                  one_line ? 0.0f : wrap);
  }
  return changed;
}

void draw_logo(float size) {
  const float side = px(size);
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  // Reserves the square in the layout, as drawing on the draw list does not move the cursor.
  ImGui::Dummy(ImVec2(side, side));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Takes the points by value and maps them in place. AddConvexPolyFilled needs a convex outline,
  // which both shapes are.
  const auto fill = [&](std::vector<ImVec2> points, Rgb colour) {
    for (ImVec2& p : points) p = logo_point(p, top_left, side);
    draw->AddConvexPolyFilled(points.data(), static_cast<int>(points.size()), colour.u32());
  };
  fill(logo_light_shape(), colour::kLogoLight);
  fill(logo_accent_shape(), colour::kAccent);
}

void draw_wordmark(float size) {
  static constexpr char kLetters[] = "SARVO";
  ImFont* f = font(Face::Outfit, size);
  // Text is measured and drawn at the requested size, even when the nearest loaded font differs:
  // 18 would use the 16 face, enlarged.
  const float font_size = px(size);
  const float spacing = 0.24f * font_size;
  float widths[5];
  // Five letters have four gaps. At size 16 and scale 1 a gap is 3.84, so the gaps add 15.36 to
  // the letters' widths.
  float total = 4 * spacing;
  float height = 0;
  for (int i = 0; i < 5; ++i) {
    const ImVec2 letter = f->CalcTextSizeA(font_size, FLT_MAX, 0, kLetters + i, kLetters + i + 1);
    widths[i] = letter.x;
    total += letter.x;
    height = std::max(height, letter.y);
  }
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(total, height));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  float x = top_left.x;
  for (int i = 0; i < 5; ++i) {
    draw->AddText(f, font_size, ImVec2(x, top_left.y), colour::kLogoLight.u32(), kLetters + i,
                  kLetters + i + 1);
    x += widths[i] + spacing;
  }
}

void wipe_text_edit_state() {
  ImGuiContext* g = ImGui::GetCurrentContext();
  // Without a context there is no edit state to clear.
  if (g == nullptr) return;
  ImGuiInputTextState& state = g->InputTextState;
  // Ends the edit first if the field is still active, so the toolkit does not go on editing
  // emptied buffers. Another active widget is left alone.
  if (g->ActiveId != 0 && g->ActiveId == state.ID) ImGui::ClearActiveID();
  const auto zero = [](auto& buffer) {
    // Covers the full capacity and not just the current size, because longer text typed earlier
    // can remain beyond the end. Data is null while a buffer has never been allocated.
    if (buffer.Data != nullptr) std::memset(buffer.Data, 0, sizeof(buffer.Data[0]) * buffer.Capacity);
  };
  zero(state.TextW);
  zero(state.TextA);
  zero(state.InitialTextA);
  // The undo record holds typed characters too.
  std::memset(static_cast<void*>(&state.Stb), 0, sizeof state.Stb);
  state.CurLenW = state.CurLenA = 0;
  state.TextAIsValid = false;
  state.ID = 0;  // the next field to be edited starts afresh
}

// Both ends are included, and n must be at least 1 because the step divides by it. Eight steps of
// radius 12 around (44, 20) from 270 to 360 start at (44, 8) and end at (56, 20).
std::vector<ImVec2> arc_points(const Arc& arc) {
  // From 180 to -93.297295 the sweep is -93.297295 + 360 - 180 = 86.702705 degrees. Equal angles
  // give a sweep of 0, not a full circle.
  const float sweep = arc.from <= arc.to ? arc.to - arc.from : arc.to + 360.0f - arc.from;
  std::vector<ImVec2> points;
  points.reserve(static_cast<std::size_t>(arc.n) + 1);
  for (int i = 0; i <= arc.n; ++i) {
    const double degrees = arc.from + static_cast<double>(sweep) * i / arc.n;
    const double radians = degrees * std::numbers::pi / 180.0;
    points.emplace_back(static_cast<float>(arc.centre.x + arc.radius * std::cos(radians)),
                        static_cast<float>(arc.centre.y + arc.radius * std::sin(radians)));
  }
  return points;
}

namespace {
// Joins the arcs in the order given; the straight edges are the gaps between one arc's last point
// and the next arc's first.
std::vector<ImVec2> polygon(std::initializer_list<Arc> arcs) {
  std::vector<ImVec2> points;
  for (const Arc& arc : arcs) {
    const std::vector<ImVec2> part = arc_points(arc);
    points.insert(points.end(), part.begin(), part.end());
  }
  return points;
}
}  // namespace

// Each arc starts at about the angle where the previous one ended and together they turn once
// around, which keeps the outline convex. Keep that order when changing a corner.
std::vector<ImVec2> logo_light_shape() {
  return polygon({
      {4, {50.4826f, 44.6039f}, 1.5f, -44.997322f, 3.2982736f},
      {8, {40, 44}, 12, 3.2972956f, 90},
      {8, {20, 44}, 12, 90, 180},
      {8, {20, 24}, 12, 180, -93.297295f},
      {4, {19.3961f, 13.5174f}, 1.5f, -93.29827f, -45.002678f},
  });
}

// Three rounded corners, again making one full turn: 90, then about 135 twice.
std::vector<ImVec2> logo_accent_shape() {
  return polygon({
      {8, {44, 20}, 12, 270, 360},
      {4, {54.5f, 32.3787f}, 1.5f, 0, 135.00269f},
      {4, {31.6213f, 9.5f}, 1.5f, 134.9973f, -90},
  });
}

// Here size is in toolkit pixels, already scaled. At 96 a unit is 2 pixels, so design point (56,
// 20) lands 96 right of and 24 below top_left.
ImVec2 logo_point(ImVec2 design, ImVec2 top_left, float size) {
  const float unit = size / 48.0f;
  return ImVec2(top_left.x + (design.x - 8) * unit, top_left.y + (design.y - 8) * unit);
}

// Runs from the left end through the low corner to the upper right end, unscaled; tick_card
// applies the scale.
std::array<ImVec2, 3> tick_path(ImVec2 box) {
  return {ImVec2(box.x + 3.84f, box.y + 8.32f), ImVec2(box.x + 6.88f, box.y + 11.36f),
          ImVec2(box.x + 12.32f, box.y + 4.96f)};
}

// Offsets are unscaled, with the tip as the middle point. Around (10, 10) the open form is (6, 8),
// (10, 12), (14, 8).
std::array<ImVec2, 3> chevron_points(ImVec2 c, bool open) {
  if (open) return {ImVec2(c.x - 4, c.y - 2), ImVec2(c.x, c.y + 2), ImVec2(c.x + 4, c.y - 2)};
  return {ImVec2(c.x - 2, c.y - 4), ImVec2(c.x + 2, c.y), ImVec2(c.x - 2, c.y + 4)};
}

}  // namespace sarvo::ui
