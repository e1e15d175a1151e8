// Screenshots of a test's X server read as RGB pixels, for probes of what the
// window drew. Test code only.
#pragma once

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"

namespace sarvo::e2e {

struct Rgb {
  int r = 0, g = 0, b = 0;
  [[nodiscard]] bool near(Rgb o, int tolerance = 2) const {
    return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
  }
};

// The whole screen of `display` at one moment.
class Shot {
 public:
  // Takes it with ImageMagick's import, keeping it as `png` for a look.
  static std::optional<Shot> take(const std::string& display, const fs::path& png) {
    const Env env{{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}};
    if (run_program("/usr/bin/import", {"-window", "root", png.string()}, env, {}, 30s).exit_code != 0)
      return std::nullopt;
    const RunResult ppm = run_program("/usr/bin/convert", {png.string(), "-depth", "8", "ppm:-"}, env, {}, 30s);
    if (ppm.exit_code != 0) return std::nullopt;
    // A binary PPM: "P6", width, height, 255, one white-space byte, the pixels.
    std::istringstream in(ppm.out);
    std::string magic;
    Shot shot;
    int max = 0;
    if (!(in >> magic >> shot.width_ >> shot.height_ >> max) || magic != "P6" || max != 255) return std::nullopt;
    const auto start = static_cast<std::size_t>(in.tellg()) + 1;
    shot.rgb_ = ppm.out.substr(start);
    if (shot.rgb_.size() != static_cast<std::size_t>(shot.width_) * shot.height_ * 3) return std::nullopt;
    return shot;
  }

  [[nodiscard]] Rgb at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {-1000, -1000, -1000};
    const std::size_t i = (static_cast<std::size_t>(y) * width_ + x) * 3;
    return {static_cast<unsigned char>(rgb_[i]), static_cast<unsigned char>(rgb_[i + 1]),
            static_cast<unsigned char>(rgb_[i + 2])};
  }
  // Pixels within ±2 of `colour` in the rectangle [x0, x1) x [y0, y1).
  [[nodiscard]] int count(Rgb colour, int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += at(x, y).near(colour) ? 1 : 0;
    return n;
  }

 private:
  int width_ = 0, height_ = 0;
  std::string rgb_;
};

}  // namespace sarvo::e2e
