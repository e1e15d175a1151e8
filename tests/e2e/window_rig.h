// Rig for tests of the real window: a private X server (Xvfb, no window
// manager), the sarvo-ui process with its trace on standard error, xdotool for
// focus and typing, and screenshots of the whole screen read as RGB pixels.
// Test code only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/harness.h"

namespace sarvo::e2e {

// Xvfb on a display number it picks itself, 1024 x 768 x 24.
class XDisplay {
 public:
  static constexpr int kWidth = 1024;
  static constexpr int kHeight = 768;

  XDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = fmt::format("{}x{}x24", kWidth, kHeight);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::fcntl(fds[1], F_SETFD, 0);  // the display number is written here
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
              screen.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    const auto until = std::chrono::steady_clock::now() + 30s;
    detail::set_nonblocking(fds[0]);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      if (!detail::drain(fds[0], number) && number.find('\n') == std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      stop();
      throw std::runtime_error("Xvfb did not start");
    }
    name_ = ":" + number.substr(0, number.find('\n'));
  }
  ~XDisplay() { stop(); }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    detail::reap(pid_, false);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  std::string name_;
};

struct Rgb {
  int r = 0, g = 0, b = 0;
  [[nodiscard]] bool near(Rgb o, int tolerance = 2) const {
    return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance && std::abs(b - o.b) <= tolerance;
  }
};

// The whole screen at one moment.
class Shot {
 public:
  // Takes it with ImageMagick's import; also keeps it as `png` for a look.
  static std::optional<Shot> take(const std::string& display, const fs::path& png) {
    Env env{{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}};
    if (run_program("/usr/bin/import", {"-window", "root", png.string()}, env, {}, 30s).exit_code != 0)
      return std::nullopt;
    const fs::path raw = png.string() + ".rgb";
    if (run_program("/usr/bin/convert", {png.string(), "-depth", "8", "rgb:" + raw.string()}, env, {}, 30s)
            .exit_code != 0)
      return std::nullopt;
    std::ifstream in(raw, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    Shot shot;
    shot.rgb_ = bytes.str();
    if (shot.rgb_.size() != static_cast<std::size_t>(XDisplay::kWidth * XDisplay::kHeight * 3)) return std::nullopt;
    return shot;
  }

  [[nodiscard]] Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * XDisplay::kWidth + static_cast<std::size_t>(x)) * 3;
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
  std::string rgb_;
};

// The window program, its standard error (the trace) kept in a file; ended
// with SIGTERM, then SIGKILL, with the object.
class WindowProcess {
 public:
  WindowProcess(const std::string& program, const Env& env, const fs::path& err) : err_(err) {
    detail::ExecStrings strings(program, {}, env);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = ::open("/dev/null", O_RDONLY);
      if (out < 0 || null < 0) ::_exit(126);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(strings.argv[0], strings.argv.data(), strings.envp.data());
      ::_exit(127);
    }
  }
  ~WindowProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    detail::reap(pid_, true);
  }
  WindowProcess(const WindowProcess&) = delete;
  WindowProcess& operator=(const WindowProcess&) = delete;

  [[nodiscard]] std::string output() const {
    std::ifstream in(err_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path err_;
  pid_t pid_ = -1;
};

// xdotool on `display`; its standard output, or none when it failed.
inline std::optional<std::string> xdotool(const std::string& display, const std::vector<std::string>& args) {
  Env env{{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}};
  const RunResult r = run_program("/usr/bin/xdotool", args, env, {}, 30s);
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

}  // namespace sarvo::e2e
