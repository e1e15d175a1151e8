// A small harness for end-to-end tests: a temporary world per test, the real
// `sarvo-testserver` program on a fresh loopback port, and runs of the real
// programs with a controlled environment, standard input or a pseudo-terminal,
// and a time-out. Tests may use OS facilities directly; product code may not.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/files.h"

namespace sarvo::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test_support::read_text;
using test_support::TempDir;

using Env = std::vector<std::pair<std::string, std::string>>;

// The environment of a program under test: everything points into `root`;
// only the sanitizer settings are taken from the test's own environment.
inline Env isolated_env(const fs::path& root) {
  Env env;
  for (const char* dir : {"home", "tmp", "config", "data", "cache", "run"}) {
    std::error_code ec;
    fs::create_directories(root / dir, ec);
    fs::permissions(root / dir, fs::perms::owner_all, ec);
  }
  env.emplace_back("HOME", (root / "home").string());
  env.emplace_back("TMPDIR", (root / "tmp").string());
  env.emplace_back("XDG_CONFIG_HOME", (root / "config").string());
  env.emplace_back("XDG_DATA_HOME", (root / "data").string());
  env.emplace_back("XDG_CACHE_HOME", (root / "cache").string());
  env.emplace_back("XDG_RUNTIME_DIR", (root / "run").string());
  env.emplace_back("LANG", "C.UTF-8");
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.emplace_back(name, value);
  return env;
}

inline void set_env(Env& env, const std::string& name, std::optional<std::string> value) {
  std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
  if (value) env.emplace_back(name, std::move(*value));
}

struct RunResult {
  int exit_code = -1;  // -1 when the program did not exit by itself
  bool timed_out = false;
  std::string out;  // standard output (the whole terminal transcript for a pty run)
  std::string err;  // standard error
};

namespace detail {

// argv and envp arrays that live as long as the object.
struct ExecStrings {
  std::vector<std::string> storage;
  std::vector<char*> argv, envp;
  ExecStrings(const std::string& program, const std::vector<std::string>& args, const Env& env) {
    storage.reserve(1 + args.size() + env.size());
    storage.push_back(program);
    for (const auto& a : args) storage.push_back(a);
    const std::size_t n_args = storage.size();
    for (const auto& [k, v] : env) storage.push_back(k + "=" + v);
    for (std::size_t i = 0; i < n_args; ++i) argv.push_back(storage[i].data());
    argv.push_back(nullptr);
    for (std::size_t i = n_args; i < storage.size(); ++i) envp.push_back(storage[i].data());
    envp.push_back(nullptr);
  }
};

inline void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reaps the child, killing it first when `kill_first`; gives the exit code or -1.
inline int reap(pid_t pid, bool kill_first) {
  if (kill_first) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool drain(int fd, std::string& into) {  // false at end of file or on error
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;
  }
}

}  // namespace detail

// Runs a program with exactly `env`, `input` on standard input (then end of
// input) and no controlling terminal, and collects both output streams.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             const Env& env, std::string input = {},
                             std::chrono::milliseconds timeout = 60s) {
  detail::ExecStrings strings(program, args, env);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();  // no controlling terminal: /dev/tty cannot be opened
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(strings.argv[0], strings.argv.data(), strings.envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  int in_fd = in_pipe[1];
  detail::set_nonblocking(in_fd);
  detail::set_nonblocking(out_pipe[0]);
  detail::set_nonblocking(err_pipe[0]);
  ::signal(SIGPIPE, SIG_IGN);

  RunResult result;
  std::size_t written = 0;
  bool out_open = true, err_open = true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_open || err_open) {
    if (in_fd >= 0 && written == input.size()) {
      ::close(in_fd);
      in_fd = -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      result.timed_out = true;
      break;
    }
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 200)));
    if (out_open) out_open = detail::drain(out_pipe[0], result.out);
    if (err_open) err_open = detail::drain(err_pipe[0], result.err);
    if (in_fd >= 0) {
      const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();  // reader gone
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  result.exit_code = detail::reap(pid, result.timed_out);
  if (result.timed_out) result.exit_code = -1;
  return result;
}

// One step of a terminal dialogue: wait until the transcript shows `expect`
// (counted from the end of the previous match), then type `type`.
struct PtyStep {
  std::string expect;
  std::string type;
};

struct PtyResult : RunResult {
  int signal = 0;              // the signal that ended the program, if one did
  bool echo_after = false;     // whether the terminal echoes input once the program is gone
};

// Runs a program on a fresh pseudo-terminal, its controlling terminal and its
// standard streams, following `steps`; `out` is the whole transcript with the
// terminal's "\r\n" turned back into "\n". `err` stays empty.
inline PtyResult run_in_pty(const std::string& program, const std::vector<std::string>& args,
                            const Env& env, const std::vector<PtyStep>& steps,
                            std::chrono::milliseconds timeout = 60s) {
  detail::ExecStrings strings(program, args, env);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
    throw std::runtime_error("no pseudo-terminal");
  const std::string slave_name = ::ptsname(master);
  // Held open here so the terminal's settings can be read after the program ends.
  const int slave_here = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_here < 0) throw std::runtime_error("cannot open the pseudo-terminal");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();
    const int slave = ::open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
    if (slave < 0) ::_exit(126);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    ::execve(strings.argv[0], strings.argv.data(), strings.envp.data());
    ::_exit(127);
  }
  detail::set_nonblocking(master);

  PtyResult result;
  std::string raw;
  std::size_t step = 0, searched_from = 0;
  int status = 0;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      result.timed_out = true;
      break;
    }
    pollfd fd{master, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
    detail::drain(master, raw);  // after the exit check, so nothing written before it is missed
    if (step < steps.size()) {
      const auto at = raw.find(steps[step].expect, searched_from);
      if (at != std::string::npos) {
        searched_from = at + steps[step].expect.size();
        const std::string& text = steps[step].type;
        if (::write(master, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
          break;
        ++step;
      }
    }
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  struct termios settings {};
  if (::tcgetattr(slave_here, &settings) == 0) result.echo_after = (settings.c_lflag & ECHO) != 0;
  ::close(slave_here);
  ::close(master);
  result.exit_code = !result.timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = !result.timed_out && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  for (char c : raw)
    if (c != '\r') result.out.push_back(c);
  return result;
}

// The server options for one account with a fast key derivation, the test
// controls turned on, then `more`.
inline std::vector<std::string> account_options(std::string_view email, std::string_view password,
                                                std::vector<std::string> more = {}) {
  std::vector<std::string> all = {"--account", std::string(email) + ":" + std::string(password) + ":pbkdf2",
                                  "--test-control"};
  all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return all;
}

// One `sarvo-testserver` process on 127.0.0.1 and a free port, stopped with the object.
class ServerProcess {
 public:
  // `args` are the server's own options besides --listen.
  // `port` 0 picks a free one; another listens there again after a restart.
  ServerProcess(const std::string& program, const std::vector<std::string>& args, const fs::path& dir,
             std::chrono::milliseconds timeout = 60s, int port = 0) {
    out_path_ = dir / "server.out";
    const fs::path err_path = dir / "server.err";
    std::vector<std::string> all = {"--listen", "127.0.0.1:" + std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    Env env = isolated_env(dir / "server-env");
    detail::ExecStrings strings(program, all, env);
    // A previous server's output must not be taken for this one's.
    std::error_code ec;
    fs::remove(out_path_, ec);
    fs::remove(err_path, ec);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = ::open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || null < 0) ::_exit(126);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(strings.argv[0], strings.argv.data(), strings.envp.data());
      ::_exit(127);
    }
    const std::string prefix = "listening on http://127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = output();
      const auto eol = text.find('\n');
      if (eol != std::string::npos) {
        const std::string first = text.substr(0, eol);
        if (first.rfind(prefix, 0) != 0) break;
        port_ = std::stoi(first.substr(prefix.size()));
        url_ = "http://127.0.0.1:" + std::to_string(port_);
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::string why = "test server did not start: " + output() + read_text(err_path);
    stop();
    throw std::runtime_error(why);
  }
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] int port() const { return port_; }
  // Everything the server printed on standard output so far.
  [[nodiscard]] std::string output() const { return read_text(out_path_); }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          detail::reap(pid_, true);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string url_;
  fs::path out_path_;
};

// Occurrences of `needle` in `text`.
inline std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace sarvo::e2e
