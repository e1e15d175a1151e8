/*
 * Checks the drawing geometry as plain numbers and the widgets by running them in a headless ImGui
 * context. The geometry tests compare computed points with known coordinates and need no context.
 * The font and widget tests build a HeadlessUi first, then pass it a draw lambda that records the
 * item's rectangle. One frame has to run before a click, because the click position is taken from
 * that rectangle.
 */
#include "ui/src/theme.h"

#include <gtest/gtest.h>

#include <string_view>

#include "tests/ui_headless.h"
#include "ui/fonts/embedded_fonts.h"

namespace sarvo::ui {
namespace {

using testing::HeadlessUi;

// Expected coordinates carry at most four decimals, so the comparison has to allow for their
// rounding as well as for float error.
constexpr float kTolerance = 1e-3f;

void expect_point(ImVec2 got, ImVec2 want) {
  EXPECT_NEAR(got.x, want.x, kTolerance);
  EXPECT_NEAR(got.y, want.y, kTolerance);
}

TEST(LogoGeometry, ShapesHaveTheirPointsAtKnownPlaces) {
  const auto light = logo_light_shape();
  const auto accent = logo_accent_shape();
  // The sizes are asserted first because the rows below index into the shapes. The light outline's
  // 37 points fit arcs of 5, 9, 9, 9 and 5, and the accent's 19 fit 9, 5 and 5. Arcs keep both end
  // points, which is why light points 4 and 5 coincide.
  ASSERT_EQ(light.size(), 37u);
  ASSERT_EQ(accent.size(), 19u);
  struct Case {
    std::string_view name;
    const std::vector<ImVec2>& shape;
    std::size_t index;
    ImVec2 want;
  };
  const Case cases[] = {
      {"light: first point of the first fillet", light, 0, {51.5433f, 43.5432f}},
      {"light: the first fillet meets the side", light, 4, {51.9801f, 44.6902f}},
      {"light: the side arc starts where the fillet ends", light, 5, {51.9801f, 44.6902f}},
      {"light: bottom of the lower right corner", light, 13, {40, 56}},
      {"light: left of the lower left corner", light, 22, {8, 44}},
      {"light: middle of the upper left corner, which ends past 360", light, 27, {11.2741f, 15.7624f}},
      {"light: top end of the upper left corner, past 360", light, 31, {19.3098f, 12.0199f}},
      {"light: last point lies on the cut", light, 36, {20.4568f, 12.4567f}},
      {"accent: top of the upper right corner", accent, 0, {44, 8}},
      {"accent: right of the upper right corner", accent, 8, {56, 20}},
      {"accent: lower fillet ends on the cut", accent, 13, {53.4393f, 33.4394f}},
      {"accent: middle of the upper fillet, which wraps to 270", accent, 16, {30.2355f, 8.926f}},
      {"accent: upper fillet wraps to 270", accent, 18, {31.6213f, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_point(c.shape[c.index], c.want);
  }
  // Both shapes stay inside the 48-unit grid that starts at (8, 8).
  for (const auto* shape : {&light, &accent})
    for (ImVec2 p : *shape) {
      EXPECT_GE(p.x, 8 - kTolerance);
      EXPECT_LE(p.x, 56 + kTolerance);
      EXPECT_GE(p.y, 8 - kTolerance);
      EXPECT_LE(p.y, 56 + kTolerance);
    }
}

TEST(LogoGeometry, ArcsSweepForwardAndThroughZero) {
  struct Case {
    std::string_view name;
    Arc arc;
    std::vector<ImVec2> want;
  };
  // An arc's first number counts segments, so 2 gives three points. An end angle below the start
  // is raised by 360: 270 to 0 runs to 360 with its middle at 315, and 180 to -90 ends at 270,
  // which is (10, 10 - 2) = (10, 8). The y axis points down, so 90 degrees lies at (0, 1).
  const Case cases[] = {
      {"forward", {2, {0, 0}, 1, 0, 90}, {{1, 0}, {0.7071f, 0.7071f}, {0, 1}}},
      {"from after to wraps through 360", {2, {0, 0}, 1, 270, 0}, {{0, -1}, {0.7071f, -0.7071f}, {1, 0}}},
      {"negative end", {1, {10, 10}, 2, 180, -90}, {{8, 10}, {10, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = arc_points(c.arc);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) expect_point(got[i], c.want[i]);
  }
}

TEST(LogoGeometry, DesignPointsScaleIntoTheSquare) {
  struct Case {
    std::string_view name;
    ImVec2 design;
    float size;
    ImVec2 want;
  };
  // The grid's corner (8, 8) maps to the given origin and its 48 units to the size: 32 at size 28
  // gives 100 + (32 - 8) * 28 / 48 = 114.
  const Case cases[] = {
      {"origin at 48", {8, 8}, 48, {100, 200}},
      {"far corner at 48, one to one", {56, 56}, 48, {148, 248}},
      {"centre at 28", {32, 32}, 28, {114, 214}},
      {"far corner at 22", {56, 56}, 22, {122, 222}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_point(logo_point(c.design, {100, 200}, c.size), c.want);
  }
}

TEST(WidgetGeometry, TickAndChevronPoints) {
  const auto tick = tick_path({10, 20});
  expect_point(tick[0], {13.84f, 28.32f});
  expect_point(tick[1], {16.88f, 31.36f});
  expect_point(tick[2], {22.32f, 24.96f});

  // The argument is the chevron's centre. Closed points right and open points down; the open
  // offsets are the closed ones with x and y exchanged, (-2, -4) becoming (-4, -2).
  const auto closed = chevron_points({50, 60}, false);
  expect_point(closed[0], {48, 56});
  expect_point(closed[1], {52, 60});
  expect_point(closed[2], {48, 64});
  const auto open = chevron_points({50, 60}, true);
  expect_point(open[0], {46, 58});
  expect_point(open[1], {50, 62});
  expect_point(open[2], {54, 58});
}

TEST(ThemeFonts, EveryFamilyCoversGreekAndCyrillic) {
  HeadlessUi ui;
  ASSERT_TRUE(ui.built());
  struct Case {
    std::string_view name;
    Face face;
    float size;
    std::span<const unsigned char> embedded;
  };
  const Case cases[] = {
      {"regular body", Face::Regular, kBodySize, fonts::kDmSansRegular},
      {"regular small", Face::Regular, kSmallSize, fonts::kDmSansRegular},
      {"regular muted", Face::Regular, 12.5f, fonts::kDmSansRegular},
      {"medium heading", Face::Medium, kHeadingSize, fonts::kDmSansMedium},
      {"medium button", Face::Medium, kButtonSize, fonts::kDmSansMedium},
      {"medium section", Face::Medium, 13, fonts::kDmSansMedium},
      {"outfit brand", Face::Outfit, 21, fonts::kOutfitSemiBold},
      {"outfit navigation", Face::Outfit, 16, fonts::kOutfitSemiBold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImFont* f = font(c.face, c.size);
    ASSERT_NE(f, nullptr);
    EXPECT_FLOAT_EQ(f->FontSize, c.size);
    // The primary face is the embedded one, the fallback comes second.
    ASSERT_GE(f->ConfigDataCount, 2);
    // The byte length of the font data stands in for its identity, telling which embedded face was
    // loaded first.
    EXPECT_EQ(f->ConfigData[0].FontDataSize, static_cast<int>(c.embedded.size()));
    // FindGlyphNoFallback gives null for a missing character, where FindGlyph would return the
    // substitute glyph and hide the gap.
    for (ImWchar ch : {ImWchar(u'é'), ImWchar(u'Ж'), ImWchar(u'Ω'), ImWchar(u'a')})
      EXPECT_NE(f->FindGlyphNoFallback(ch), nullptr) << "U+" << std::hex << ch;
  }
  EXPECT_EQ(ImGui::GetIO().FontDefault, font(Face::Regular, kBodySize));
}

TEST(Widgets, TickCardTogglesOnClickOnlyWhenEnabled) {
  HeadlessUi ui;
  ASSERT_TRUE(ui.built());
  struct Case {
    std::string_view name;
    std::string text;
    bool enabled;
    bool want_flag;
  };
  const Case cases[] = {
      {"labelled", "Remember this device", true, false},
      {"empty text keeps a 25 x 24 row", "", true, false},
      {"disabled", "Remember this device", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from true separates the outcomes: a click that counts clears the flag, and a
    // disabled card leaves it set.
    bool flag = true;
    ImVec2 min, max;
    const auto draw = [&] {
      tick_card(c.text, flag, c.enabled);
      min = ImGui::GetItemRectMin();
      max = ImGui::GetItemRectMax();
    };
    ui.frame(draw);
    if (c.text.empty()) {
      EXPECT_FLOAT_EQ(max.x - min.x, 25);
      EXPECT_FLOAT_EQ(max.y - min.y, 24);
    }
    ui.click(ImVec2(min.x + 5, (min.y + max.y) / 2), draw);
    EXPECT_EQ(flag, c.want_flag);
  }
}

// The screens hand in a copy of their setting made afresh each frame, so the
// flag's address is no part of the tick's identity: press and release land on
// the same tick wherever the copy lives.
TEST(Widgets, TickCardIsClickedWhenItsFlagIsACopyMadeEachFrame) {
  HeadlessUi ui;
  ASSERT_TRUE(ui.built());
  bool setting = false;
  // Rotating through three slots gives consecutive frames different flag addresses, so a tick
  // identified by address would lose the press before the release arrives.
  bool copies[3] = {};
  int frames = 0;
  ImVec2 min, max;
  const auto draw = [&] {
    bool& copy = copies[frames++ % 3];
    copy = setting;
    // The copy is written back only when tick_card reports a change; otherwise the next frame
    // overwrites it from the setting.
    if (tick_card("Start Sarvo when I sign in", copy)) setting = copy;
    min = ImGui::GetItemRectMin();
    max = ImGui::GetItemRectMax();
  };
  ui.frame(draw);
  ui.click(ImVec2(min.x + 5, (min.y + max.y) / 2), draw);
  EXPECT_TRUE(setting);
}

TEST(Widgets, ModeCardsChooseTheClickedMode) {
  HeadlessUi ui;
  ASSERT_TRUE(ui.built());
  auto mode = core::sync::SyncMode::sync;
  std::vector<float> centres;
  bool changed = false;
  const auto draw = [&] {
    centres.clear();
    const float top = ImGui::GetCursorScreenPos().y;
    // mode_cards stands on the left of || so that it still draws once changed is true; the other
    // way round, short-circuiting would skip it. Keeping the old value lets a change in one frame
    // survive the later frames of the same click.
    changed = mode_cards(mode) || changed;
    // Three cards of equal height, stacked with the item spacing between.
    const float bottom = ImGui::GetItemRectMax().y;
    // Two gaps separate three cards. With a total height of 200 and a spacing of 10, each card is
    // 60 high and the centres lie 30, 100 and 170 below the top.
    const float card = (bottom - top - 2 * ImGui::GetStyle().ItemSpacing.y) / 3;
    for (int i = 0; i < 3; ++i) centres.push_back(top + i * (card + ImGui::GetStyle().ItemSpacing.y) + card / 2);
  };
  ui.frame(draw);
  ASSERT_EQ(centres.size(), 3u);
  ui.click(ImVec2(40, centres[2]), draw);
  EXPECT_EQ(mode, core::sync::SyncMode::backup_only);
  EXPECT_TRUE(changed);
  // The flag accumulates over frames, so it must be cleared before the second click can show that
  // nothing changed.
  changed = false;
  ui.click(ImVec2(40, centres[2]), draw);
  EXPECT_FALSE(changed) << "the current mode again is no change";
  ui.click(ImVec2(40, centres[1]), draw);
  EXPECT_EQ(mode, core::sync::SyncMode::download_only);
}

// Whether the last frame drew anything in `colour` (opaque).
bool drew(Rgb colour) {
  // The packed colours must match exactly, alpha included, so a faded or blended use of the colour
  // does not count.
  const ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; i < data->CmdListsCount; ++i)
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer)
      if (v.col == colour.u32()) return true;
  return false;
}

TEST(Widgets, SecondaryButtonBorderAndTextFollowTheHover) {
  HeadlessUi ui;
  ASSERT_TRUE(ui.built());
  ImVec2 centre;
  const auto draw = [&] {
    secondary_button("Back", 120);
    centre = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                    (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
  };
  // The pointer is parked away from the button to get the idle look. Each state is drawn twice
  // because ImGui picks the hovered window at the start of a frame from the windows it already
  // knows, so a new window or pointer position may show its effect one frame late.
  ImGui::GetIO().MousePos = ImVec2(900, 600);
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_TRUE(drew(colour::kBorderInactive));
  EXPECT_FALSE(drew(colour::kBorderHovered));
  EXPECT_FALSE(drew(colour::kStrongText));
  // The centre was filled in by the frames above, so the pointer can move there only after they
  // have run.
  ImGui::GetIO().MousePos = centre;
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_TRUE(drew(colour::kBorderHovered));
  EXPECT_TRUE(drew(colour::kStrongText));
  ImGui::GetIO().MouseDown[0] = true;
  ui.frame(draw);
  ui.frame(draw);
  EXPECT_TRUE(drew(colour::kBorderPressed));
  ImGui::GetIO().MouseDown[0] = false;
}

}  // namespace
}  // namespace sarvo::ui
