// Rig for end-to-end tests of the window: an X server of the test's own
// (Xvfb), the real sarvo-ui as a process with its trace in a file, xdotool
// and xprop as the hands and eyes, and the services a window started, found
// by their home folder and stopped by process id. Test code only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/env.h"
#include "tests/desktop_rig.h"

extern char** environ;

namespace sarvo::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The standard output of a shell command, bounded in time.
inline std::string capture(const std::string& command, int seconds = 20) {
  std::string out;
  FILE* pipe = ::popen(fmt::format("timeout {} sh -c {}", seconds, testing::sh_quote(command)).c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Starts `argv` with this process's environment and both output streams in
// `out`; nothing else is inherited.
inline pid_t start_process(const std::vector<std::string>& argv, const fs::path& out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  return pid;
}

// The exit code once the process ended within the bound (-1 for a signal).
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

inline void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!wait_exit(pid, 5s)) {
    ::kill(pid, SIGKILL);
    (void)wait_exit(pid, 5s);
  }
}

// Xvfb on a free display, which becomes DISPLAY for the test and its children.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x800x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) {
      display_ = ":" + number;
      platform::set_env("DISPLAY", display_);
    }
  }
  ~XServer() { stop_process(pid_); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  [[nodiscard]] bool ready() const { return !display_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// One sarvo-ui with SARVO_UI_TRACE=1; its stderr (the trace) goes to a file.
class WindowProcess {
 public:
  WindowProcess(const fs::path& program, const fs::path& out) : out_(out) {
    platform::set_env("SARVO_UI_TRACE", "1");
    // Under AddressSanitizer the software OpenGL driver, unloaded by the time
    // the window exits, reports its own allocations as leaks and turns the
    // window's exit code into 1; the window's own code is leak-checked by the
    // unit tests that run it in process.
    if (auto asan = platform::get_env("ASAN_OPTIONS"); asan && !asan->empty())
      platform::set_env("ASAN_OPTIONS", *asan + ":detect_leaks=0");
    pid_ = start_process({program.string()}, out_);
  }
  ~WindowProcess() { stop_process(pid_); }
  WindowProcess(const WindowProcess&) = delete;
  WindowProcess& operator=(const WindowProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string output() const { return testing::read_text(out_); }
  // True once a trace line starting with `line` was written.
  [[nodiscard]] bool traced(std::string_view line) const {
    const std::string text = output();
    const std::string needle = fmt::format("trace {}", line);
    return text.starts_with(needle) || text.find("\n" + needle) != std::string::npos;
  }
  bool wait_trace(std::string_view line, std::chrono::seconds bound = 30s) const {
    return testing::eventually([&] { return traced(line); }, bound);
  }
  std::optional<int> wait_exit(std::chrono::milliseconds bound) {
    auto code = e2e::wait_exit(pid_, bound);
    if (code) pid_ = -1;
    return code;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
};

// The X window titled "Sarvo" (only mapped ones when `visible`), or "".
inline std::string find_window(bool visible = false) {
  std::string out = capture(fmt::format("xdotool search {} --name '^Sarvo$'", visible ? "--onlyvisible" : ""));
  return out.substr(0, out.find('\n'));
}

inline std::string wait_window(bool visible = false, std::chrono::seconds bound = 30s) {
  std::string id;
  testing::eventually([&] { return !(id = find_window(visible)).empty(); }, bound);
  return id;
}

// Processes named `comm` whose HOME is `home`.
inline std::vector<pid_t> processes_of(const fs::path& home, std::string_view comm) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string c = testing::read_text(entry.path() / "comm");
    if (!c.empty() && c.back() == '\n') c.pop_back();
    if (c != comm) continue;
    const std::string env = testing::read_text(entry.path() / "environ");
    const std::string wanted = "HOME=" + home.string();
    std::size_t at = 0;
    while (at < env.size()) {
      const std::size_t end = std::min(env.find('\0', at), env.size());
      if (env.compare(at, end - at, wanted) == 0) {
        out.push_back(std::stoi(name));
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

// Ends the services started for this home (they run in sessions of their
// own, so nothing else stops them).
inline void stop_services_of(const fs::path& home) {
  for (pid_t pid : processes_of(home, "sarvo-syncd")) ::kill(pid, SIGTERM);
  if (!testing::eventually([&] { return processes_of(home, "sarvo-syncd").empty(); }, 10s)) {
    for (pid_t pid : processes_of(home, "sarvo-syncd")) ::kill(pid, SIGKILL);
  }
}

inline std::size_t thread_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// The session id of a process (field 6 of /proc/PID/stat).
inline long session_of(pid_t pid) {
  const std::string stat = testing::read_text(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  long parent = 0, group = 0, session = -1;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &parent, &group, &session) != 4) return -1;
  return session;
}

}  // namespace sarvo::e2e
