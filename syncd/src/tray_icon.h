// The drawn program icon: a rounded dark square holding a light and an accent
// shape, 64 x 64 RGBA. Pure drawing with no platform calls, so the service's
// notification-area icon and the desktop window's own icon are the same image.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sarvo::syncd {

inline constexpr int kTrayIconSize = 64;

struct IconColour {
  std::uint8_t r;
  std::uint8_t g;
  std::uint8_t b;
};

inline constexpr IconColour kIconDark{22, 25, 31};
inline constexpr IconColour kIconLight{238, 240, 244};
inline constexpr IconColour kIconAccent{232, 144, 124};

struct IconPoint {
  double x;
  double y;
};

// A rounded fillet cut out of a shape's sharp corner: the points on P's side
// of the line through A and B that lie more than 1.5 from C.
struct CornerCut {
  IconPoint p;
  IconPoint c;
  IconPoint a;
  IconPoint b;
};

inline constexpr std::array<CornerCut, 2> kAccentCuts{{
    {{28, 8}, {31.6213, 9.5}, {31.6213, 8}, {30.5607, 10.5607}},
    {{56, 36}, {54.5, 32.3787}, {56, 32.3787}, {53.4393, 33.4393}},
}};
inline constexpr std::array<CornerCut, 2> kLightCuts{{
    {{20, 12}, {19.3961, 13.5174}, {19.3098, 12.0199}, {20.4567, 12.4567}},
    {{52, 44}, {50.4826, 44.6039}, {51.5433, 43.5433}, {51.9801, 44.6902}},
}};

// Whether (px, py) lies in the rectangle (x0, y0)-(x1, y1) with corners
// rounded by `radius`; the edges count as inside.
[[nodiscard]] bool in_rounded_rect(double px, double py, double x0, double y0, double x1, double y1,
                                   double radius);

// Whether (px, py) lies in the cut (strictly on P's side, strictly more than
// 1.5 from C).
[[nodiscard]] bool corner_cut(const CornerCut& cut, double px, double py);

// The icon: kTrayIconSize x kTrayIconSize pixels, 4 bytes each (R, G, B, A,
// not premultiplied), rows top to bottom. Each pixel averages 4 x 4 samples;
// samples outside the rounded square only lower its alpha.
[[nodiscard]] std::vector<std::uint8_t> draw_tray_icon();

}  // namespace sarvo::syncd
