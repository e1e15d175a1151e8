#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>

namespace sarvo::platform {
namespace {

// A signal that ends the process while echo is off must not leave the terminal
// silent: its handler puts the saved settings back, then lets the signal do
// what it would have done.
constexpr std::array<int, 4> kFatalSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile sig_atomic_t g_tty_fd = -1;
struct termios g_saved_termios;  // written before g_tty_fd is set

extern "C" void restore_terminal_and_reraise(int sig) {
  const int fd = g_tty_fd;
  if (fd >= 0) {
    ::tcsetattr(fd, TCSANOW, &g_saved_termios);
    const char newline = '\n';
    [[maybe_unused]] auto ignored = ::write(fd, &newline, 1);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // blocked until this handler returns, then delivered with the default action
}

std::string system_text(int err) { return std::generic_category().message(err); }

// Installs the handlers (and ignores the stop key) for the life of the object.
class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction ours {};
    ours.sa_handler = restore_terminal_and_reraise;
    ::sigemptyset(&ours.sa_mask);
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
      ::sigaction(kFatalSignals[i], nullptr, &old_[i]);
      // A signal the program ignores stays ignored.
      installed_[i] = old_[i].sa_handler != SIG_IGN;
      if (installed_[i]) ::sigaction(kFatalSignals[i], &ours, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGTSTP, &ignore, &old_tstp_);
  }
  ~SignalGuard() {
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
      if (installed_[i]) ::sigaction(kFatalSignals[i], &old_[i], nullptr);
    ::sigaction(SIGTSTP, &old_tstp_, nullptr);
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  std::array<struct sigaction, kFatalSignals.size()> old_{};
  std::array<bool, kFatalSignals.size()> installed_{};
  struct sigaction old_tstp_ {};
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::mutex g_read_mu;  // one password read at a time: the signal state is global

}  // namespace

std::expected<std::string, ConsoleError> read_password(std::string_view prompt) {
  std::lock_guard serial(g_read_mu);
  Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) {
    const int err = errno;
    return std::unexpected(ConsoleError{err == ENXIO || err == ENOENT || err == ENODEV, system_text(err)});
  }

  struct termios saved {};
  if (::tcgetattr(tty.get(), &saved) != 0) {
    const int err = errno;
    return std::unexpected(ConsoleError{err == ENOTTY, system_text(err)});
  }
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL | ICANON;  // the Enter key still moves to the next line

  std::string line;
  line.reserve(256);  // fewer reallocations leave fewer stray copies behind
  int read_errno = 0;
  bool ended = false;
  {
    SignalGuard signals;
    g_saved_termios = saved;
    g_tty_fd = tty.get();
    if (::tcsetattr(tty.get(), TCSANOW, &quiet) != 0) {
      const int err = errno;
      g_tty_fd = -1;
      return std::unexpected(ConsoleError{false, system_text(err)});
    }
    // Echo is off before the prompt shows, so nothing typed after it is echoed.
    if (!write_all(tty.get(), prompt)) read_errno = errno;
    while (read_errno == 0) {
      char c = 0;
      const ssize_t n = ::read(tty.get(), &c, 1);
      if (n == 1) {
        if (c == '\n') break;
        if (line.size() == line.capacity()) {
          // Grow by hand so the old buffer is wiped before it is freed.
          std::string bigger;
          bigger.reserve(line.capacity() * 2);
          bigger.assign(line);
          ::explicit_bzero(line.data(), line.size());
          line.swap(bigger);
        }
        line.push_back(c);
        continue;
      }
      if (n == 0) {
        ended = true;
        break;
      }
      if (errno == EINTR) continue;
      read_errno = errno;
      break;
    }
    ::tcsetattr(tty.get(), TCSANOW, &saved);
    g_tty_fd = -1;
  }
  if (ended) write_all(tty.get(), "\n");
  if (read_errno != 0) {
    ::explicit_bzero(line.data(), line.size());
    return std::unexpected(ConsoleError{false, system_text(read_errno)});
  }
  if (ended && line.empty())
    return std::unexpected(ConsoleError{false, "the input ended before a password was given"});
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace sarvo::platform
