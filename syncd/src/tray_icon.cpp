/*
 * Rasterises the icon by testing sample points against shapes instead of filling outlines.
 * draw_tray_icon drops the samples outside the outer square, maps the others into the inner
 * shapes' coordinates and averages the colours that sample_colour picks. The geometry tests keep
 * no state, so the same constants give the same bytes on each call.
 */
#include "syncd/src/tray_icon.h"

#include <algorithm>
#include <cmath>

namespace sarvo::syncd {
namespace {

constexpr int kSamplesPerAxis = 4;
constexpr double kSampleStep = 1.0 / kSamplesPerAxis;
// The inner shapes are drawn at this size about the centre.
constexpr double kInnerScale = 0.72;
constexpr double kCentre = kTrayIconSize / 2.0;
constexpr double kOuterRadius = 14;
constexpr double kInnerRadius = 12;

// Rounds to nearest and caps at 255 before narrowing. There is no lower bound, so the value must
// not be negative.
std::uint8_t rounded_channel(double value) {
  return static_cast<std::uint8_t>(std::min<long>(std::lround(value), 255));
}

bool in_any_cut(const std::array<CornerCut, 2>& cuts, const IconPoint& t) {
  return std::ranges::any_of(cuts, [&](const CornerCut& cut) { return corner_cut(cut, t.x, t.y); });
}

// The colour of one sample inside the outer square, tested at t (the sample
// mapped into the inner shapes' full-size coordinates).
IconColour sample_colour(const IconPoint& t) {
  // The two diagonals leave a dark band between the shapes: at x = 40 the light one needs y >= 32
  // and the accent one y <= 20, so (40, 26) is dark.
  if (in_rounded_rect(t.x, t.y, 8, 12, 52, 56, kInnerRadius) && t.y >= t.x - 8)
    return in_any_cut(kLightCuts, t) ? kIconDark : kIconLight;
  if (in_rounded_rect(t.x, t.y, 12, 8, 56, 52, kInnerRadius) && t.y <= t.x - 20)
    return in_any_cut(kAccentCuts, t) ? kIconDark : kIconAccent;
  return kIconDark;
}

}  // namespace

bool in_rounded_rect(double px, double py, double x0, double y0, double x1, double y1, double radius) {
  if (px < x0 || px > x1 || py < y0 || py > y1) return false;
  // Clamping finds the nearest point of the rectangle shrunk by the radius. In the 64-wide square
  // with radius 14, (1, 1) clamps to (14, 14) and 169 + 169 > 196 puts it outside, while (1, 32)
  // gives 169 and is inside. The radius may be at most half of either side, or std::clamp gets
  // crossed bounds.
  const double cx = std::clamp(px, x0 + radius, x1 - radius);
  const double cy = std::clamp(py, y0 + radius, y1 - radius);
  const double dx = px - cx;
  const double dy = py - cy;
  return dx * dx + dy * dy <= radius * radius;
}

bool corner_cut(const CornerCut& cut, double px, double py) {
  const auto& [p, c, a, b] = cut;
  // d1 and d2 are the same cross product for the tested point and for P; their product is positive
  // only when both lie strictly on one side of the line A-B.
  const double d1 = (b.x - a.x) * (py - a.y) - (px - a.x) * (b.y - a.y);
  const double d2 = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
  const double dx = px - c.x;
  const double dy = py - c.y;
  return d1 * d2 > 0 && dx * dx + dy * dy > 2.25;
}

std::vector<std::uint8_t> draw_tray_icon() {
  std::vector<std::uint8_t> image;
  image.reserve(static_cast<std::size_t>(kTrayIconSize) * kTrayIconSize * 4);
  for (int y = 0; y < kTrayIconSize; ++y) {
    for (int x = 0; x < kTrayIconSize; ++x) {
      unsigned r = 0, g = 0, b = 0, n = 0;
      for (int i = 0; i < kSamplesPerAxis; ++i) {
        for (int j = 0; j < kSamplesPerAxis; ++j) {
          const double sx = x + (i + 0.5) * kSampleStep;
          const double sy = y + (j + 0.5) * kSampleStep;
          if (!in_rounded_rect(sx, sy, 0, 0, kTrayIconSize, kTrayIconSize, kOuterRadius)) continue;
          // Dividing by the scale is the inverse mapping, so the shapes come out smaller: an edge
          // at x = 8 appears at 32 - 24 * 0.72 = 14.72.
          const IconPoint t{(sx - kCentre) / kInnerScale + kCentre, (sy - kCentre) / kInnerScale + kCentre};
          const IconColour colour = sample_colour(t);
          r += colour.r;
          g += colour.g;
          b += colour.b;
          ++n;
        }
      }
      // With no sample inside there is nothing to average, and the division below would be by
      // zero.
      if (n == 0) {
        image.insert(image.end(), {0, 0, 0, 0});
        continue;
      }
      const double count = n;
      // Colour is averaged over the inside samples alone, so edge pixels do not darken; coverage
      // goes into alpha, where 8 of 16 samples give 127.5, stored as 128.
      image.push_back(rounded_channel(r / count));
      image.push_back(rounded_channel(g / count));
      image.push_back(rounded_channel(b / count));
      image.push_back(rounded_channel(count / (kSamplesPerAxis * kSamplesPerAxis) * 255));
    }
  }
  return image;
}

}  // namespace sarvo::syncd
