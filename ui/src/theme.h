// The window's look: the embedded fonts and text styles, the palette laid onto
// the toolkit's dark style, the custom widgets every screen draws, and the drawn
// logo with its wordmark. install_theme runs once when the window exists (or in
// a test, in a context without one); everything else runs every frame on the
// window's thread. The logo, tick and chevron geometry are pure functions.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <imgui.h>

#include "core/src/sync_engine/sync_mode.h"

namespace sarvo::ui {

// ---- Palette (opaque RGB) ----

struct Rgb {
  unsigned char r, g, b;
  [[nodiscard]] ImU32 u32() const { return IM_COL32(r, g, b, 255); }
  [[nodiscard]] ImVec4 vec4() const { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }
};

namespace colour {
inline constexpr Rgb kPanel{18, 18, 23};         // window background
inline constexpr Rgb kWindow{26, 26, 33};        // window fill, non-interactive widgets
inline constexpr Rgb kExtreme{32, 32, 40};       // text fields, inactive widgets, unticked box
inline constexpr Rgb kSelection{38, 38, 47};     // selection, open widgets, ticked box, selected nav item
inline constexpr Rgb kHovered{40, 40, 50};       // hovered widgets and nav items
inline constexpr Rgb kPressed{48, 48, 60};
inline constexpr Rgb kSeparator{42, 42, 52};     // separators and window border
inline constexpr Rgb kBorderInactive{64, 64, 76};
inline constexpr Rgb kBorderHovered{84, 84, 98};
inline constexpr Rgb kBorderPressed{96, 96, 112};
inline constexpr Rgb kBorderOpen{60, 60, 60};
inline constexpr Rgb kTickBorder{88, 88, 104};   // a tick box that is not hovered
inline constexpr Rgb kText{218, 219, 226};
inline constexpr Rgb kStrongText{242, 243, 247};
inline constexpr Rgb kMuted{146, 146, 160};
inline constexpr Rgb kLightAccent{238, 157, 138};  // links, focus rings, ticks, text cursor
inline constexpr Rgb kAccent{232, 144, 124};       // primary buttons, logo accent, nav bar
inline constexpr Rgb kLogoLight{238, 240, 244};    // the logo's light shape and the wordmark
inline constexpr Rgb kOnPrimary{26, 11, 7};        // text on primary buttons
inline constexpr Rgb kSideColumn{23, 23, 30};      // brand and navigation column fill
inline constexpr Rgb kBanner{235, 110, 110};       // the red error line
inline constexpr Rgb kAmber{230, 170, 80};         // notices and the signed-out reason box
}  // namespace colour

// ---- Fonts and text styles ----

// Faces: DM Sans Regular (all ordinary text), DM Sans Medium (the `medium`
// family: headings, buttons, titles), Outfit SemiBold (the wordmark only), and
// the toolkit's own monospace. Every embedded face has DejaVu Sans merged in for
// Greek and Cyrillic.
enum class Face { Regular, Medium, Outfit, Mono };

// Sizes in logical pixels.
inline constexpr float kHeadingSize = 22.0f;
inline constexpr float kBodySize = 14.0f;
inline constexpr float kButtonSize = 14.0f;
inline constexpr float kSmallSize = 12.0f;
inline constexpr float kMonoSize = 13.0f;
inline constexpr float kControlHeight = 30.0f;  // minimum height of interactive widgets

// Loads the fonts into the current context's atlas (the regular face at body
// size becomes the default font) and lays the palette and spacing onto the dark
// style. `scale` is the monitor's content scale: fonts are rasterised and sizes
// scaled by it. Call once, before the first frame; the atlas is not built here
// (the renderer builds it, a test calls io.Fonts->Build()).
void install_theme(float scale = 1.0f);

// The scale given to install_theme (1 before it): logical px times this is
// the toolkit's px.
[[nodiscard]] float ui_scale();

// The loaded font of `face` nearest to `size` (logical px). Only after install_theme.
[[nodiscard]] ImFont* font(Face face, float size);

// Text in `face` at `size`, in `colour`, wrapped at the available width.
void styled_text(const std::string& text, Face face, float size, Rgb colour);

// Moves the layout down so that exactly `logical_px` separate the last item
// from the next (the style's item spacing included).
void vertical_space(float logical_px);

// ---- Widgets (each returns true when clicked or changed, as the toolkit does) ----

void muted_label(const std::string& text);      // 12.5, muted grey, wrapped
void section_heading(const std::string& text);  // 13, medium family, muted grey
// Widths are logical px. A filled accent button at least width x 34; hand
// pointer while hovered.
bool primary_button(const std::string& text, float width, bool enabled = true);
bool wide_primary_button(const std::string& text, bool enabled = true);
bool secondary_button(const std::string& text, float width = 0.0f, bool enabled = true);
bool link_button(const std::string& text);
// Single-line field `width` logical px wide (0 = the available width), inner margins 10/9;
// `password` masks what is typed. `id` names the field for focus and wiping.
bool text_field(const char* id, std::string& text, bool password = false, float width = 0.0f);
// A tick box with its text, flipping `flag` when clicked; known by its text,
// so two in one ID scope need different texts.
bool tick_card(const std::string& text, bool& flag, bool enabled = true);
bool nav_item(const std::string& text, bool selected);
// The three mode cards of the folder set-up; true when the mode changed.
bool mode_cards(core::sync::SyncMode& mode);

void draw_logo(float size);
void draw_wordmark(float size);

// Forgets what the toolkit keeps of the text field that was last edited (its
// edit buffers and undo record), overwriting them first. Used after a password
// has served its purpose.
void wipe_text_edit_state();

// ---- Geometry (pure) ----

// An arc of n + 1 points on a circle, angles in degrees, 0 pointing right and
// 90 down; from > to sweeps through 360.
struct Arc {
  int n;
  ImVec2 centre;
  float radius;
  float from;
  float to;
};

[[nodiscard]] std::vector<ImVec2> arc_points(const Arc& arc);
// The two logo polygons in design units of the 48-unit grid (origin at (8, 8)):
// the light shape (37 points) and the accent shape (19 points).
[[nodiscard]] std::vector<ImVec2> logo_light_shape();
[[nodiscard]] std::vector<ImVec2> logo_accent_shape();
// A design point drawn into a size x size square at top_left.
[[nodiscard]] ImVec2 logo_point(ImVec2 design, ImVec2 top_left, float size);
// The tick inside a 16 x 16 box whose top-left corner is `box`.
[[nodiscard]] std::array<ImVec2, 3> tick_path(ImVec2 box);
// The expander's open chevron around `centre`: pointing right when closed,
// down when open.
[[nodiscard]] std::array<ImVec2, 3> chevron_points(ImVec2 centre, bool open);

}  // namespace sarvo::ui
