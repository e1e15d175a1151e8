/*
 * Tests the tray icon at two levels: the geometry predicates, called with hand-picked points, and
 * the finished pixel buffer that draw_tray_icon() returns. The image tests read pixels through
 * pixel_at and compare them with literal values or with the three icon colours at full opacity.
 * The tests share no mutable state, so their order does not matter.
 */
#include "syncd/src/tray_icon.h"

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string_view>

#include <gtest/gtest.h>

namespace sarvo::syncd {
namespace {

// Channels are widened to int so that PrintTo writes numbers; streaming std::uint8_t values would
// print them as characters.
struct Pixel {
  int r, g, b, a;
  bool operator==(const Pixel&) const = default;
  friend void PrintTo(const Pixel& p, std::ostream* os) {
    *os << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
  }
};

Pixel pixel_at(const std::vector<std::uint8_t>& image, int x, int y) {
  // Rows are stored top to bottom with four bytes a pixel in R, G, B, A order. At a width of 64,
  // pixel (37, 27) starts at byte (27 * 64 + 37) * 4 = 7060. Nothing here checks the range, so x
  // and y must lie inside the image.
  const std::size_t at = (static_cast<std::size_t>(y) * kTrayIconSize + x) * 4;
  return {image[at], image[at + 1], image[at + 2], image[at + 3]};
}

constexpr Pixel opaque(IconColour c) { return {c.r, c.g, c.b, 255}; }

TEST(TrayIcon, RoundedRectangleHoldsItsEdgesAndLosesItsCorners) {
  struct Case {
    std::string_view name;
    double x, y;
    bool inside;
  };
  // The top left arc has its centre at (14, 14) and radius 14. On the diagonal, 9.89 off the
  // centre both ways is a distance of about 13.99, inside; 9.91 gives about 14.01, outside. The
  // point (64, 50) is exactly 14 from the centre (50, 50), so the boundary itself counts as
  // inside.
  const Case cases[] = {
      {"centre", 32, 32, true},
      {"straight edge", 0, 32, true},
      {"left of it", -0.01, 32, false},
      {"below it", 32, 64.01, false},
      {"square corner", 0, 0, false},
      {"just inside the arc", 14 - 9.89, 14 - 9.89, true},
      {"just outside the arc", 14 - 9.91, 14 - 9.91, false},
      {"far corner on the arc", 64, 50, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(in_rounded_rect(c.x, c.y, 0, 0, 64, 64, 14), c.inside);
  }
}

TEST(TrayIcon, CornerCutNeedsThePointsSideAndDistanceFromTheFillet) {
  const CornerCut& cut = kAccentCuts[0];
  struct Case {
    std::string_view name;
    double x, y;
    bool in_cut;
  };
  // A point is cut when it is on the corner's side of the line and more than 1.5 from the fillet
  // centre (31.6213, 9.5). The point (31, 9) passes the first condition but is only about 0.8
  // away, so it stays.
  const Case cases[] = {
      {"the corner point itself", 28, 8, true},
      {"the fillet centre (other side)", 31.6213, 9.5, false},
      {"on the line", 31.6213, 8, false},
      {"the shape's inside", 40, 30, false},
      {"P's side but within 1.5 of the centre", 31.0, 9.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(corner_cut(cut, c.x, c.y), c.in_cut);
  }
}

TEST(TrayIcon, DrawsTheThreeShapesWithSoftEdges) {
  const auto image = draw_tray_icon();
  // Fatal on a wrong size, because pixel_at indexes the buffer unchecked.
  ASSERT_EQ(image.size(), static_cast<std::size_t>(kTrayIconSize * kTrayIconSize * 4));
  struct Case {
    std::string_view name;
    int x, y;
    Pixel want;
  };
  const Case cases[] = {
      {"top left corner", 0, 0, {0, 0, 0, 0}},
      {"top right corner", 63, 0, {0, 0, 0, 0}},
      {"bottom left corner", 0, 63, {0, 0, 0, 0}},
      {"bottom right corner", 63, 63, {0, 0, 0, 0}},
      {"centre is light", 32, 32, opaque(kIconLight)},
      {"upper right is accent", 40, 23, opaque(kIconAccent)},
      {"the gap between them is dark", 37, 27, opaque(kIconDark)},
      {"the border is dark", 32, 1, opaque(kIconDark)},
      {"the straight left edge is opaque", 0, 32, opaque(kIconDark)},
      // The fillet cuts round off the shapes' sharp corners along the diagonal.
      {"light corner rounded off", 23, 17, {63, 65, 71, 255}},
      {"accent corner rounded off", 29, 14, opaque(kIconDark)},
      {"accent corner blend", 30, 15, {61, 47, 48, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pixel_at(image, c.x, c.y), c.want);
  }
  // Where the rounded corners pass through a pixel it is partly transparent.
  for (const auto& [x, y] : {std::pair{3, 5}, {60, 5}, {3, 58}, {60, 58}, {5, 3}, {58, 60}}) {
    SCOPED_TRACE(testing::Message() << "edge pixel " << x << "," << y);
    const Pixel p = pixel_at(image, x, y);
    EXPECT_GT(p.a, 0);
    EXPECT_LT(p.a, 255);
    // Softness at the outer border is carried by alpha alone: the colour stays the full dark one,
    // not darkened or mixed with the transparent black outside.
    EXPECT_EQ((Pixel{p.r, p.g, p.b, 255}), opaque(kIconDark));
  }
}

TEST(TrayIcon, EveryColourStaysWithinTheThreeColours) {
  const auto image = draw_tray_icon();
  // lo and hi take a function that picks one channel and give that channel's range over the three
  // colours. A mix of the colours cannot leave this range, so a value outside it points to a
  // rounding or wrap-around error.
  const auto lo = [](auto f) { return std::min({f(kIconDark), f(kIconLight), f(kIconAccent)}); };
  const auto hi = [](auto f) { return std::max({f(kIconDark), f(kIconLight), f(kIconAccent)}); };
  const auto red = [](IconColour c) { return int{c.r}; };
  const auto green = [](IconColour c) { return int{c.g}; };
  const auto blue = [](IconColour c) { return int{c.b}; };
  int transparent = 0, blended = 0;
  for (int y = 0; y < kTrayIconSize; ++y) {
    for (int x = 0; x < kTrayIconSize; ++x) {
      const Pixel p = pixel_at(image, x, y);
      if (p.a == 0) {
        // Fully transparent pixels must be zero in colour too. They skip the range check below,
        // which the zeros need not meet.
        EXPECT_EQ(p, (Pixel{0, 0, 0, 0}));
        ++transparent;
        continue;
      }
      // Partly transparent border pixels count as blended as well, since their alpha differs from
      // 255.
      if (p != opaque(kIconDark) && p != opaque(kIconLight) && p != opaque(kIconAccent)) ++blended;
      ASSERT_TRUE(p.r >= lo(red) && p.r <= hi(red)) << x << "," << y;
      ASSERT_TRUE(p.g >= lo(green) && p.g <= hi(green)) << x << "," << y;
      ASSERT_TRUE(p.b >= lo(blue) && p.b <= hi(blue)) << x << "," << y;
    }
  }
  // Corners are cut away on all four sides, and shape borders are smoothed.
  EXPECT_GT(transparent, 4 * 4);
  EXPECT_GT(blended, 100);
}

}  // namespace
}  // namespace sarvo::syncd
