// A piece of test code run in a forked child process: as another user, for
// permission failures in tests that CI runs as root, or to change what a
// process may do (its limits) without touching the test program. Test code only.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace sarvo::test_support {

inline constexpr uid_t kOtherUser = 65534;

// Runs `work` in a forked child of this test program, as uid and gid 65534 with
// no supplementary groups when `other_user` is set and this process is root
// (what `setpriv --reuid=65534 --regid=65534 --clear-groups` does), else as
// this user. Unlike a program started under setpriv, the child need not reach
// the test program, so a build folder closed to that user (one in root's home
// folder) does not matter; only what `work` opens must be open to it. The
// child is killed after a minute. Gives the text `work` returned, or
// "child: …" when it failed.
inline std::string run_in_child(const std::function<std::string()>& work, bool other_user) {
  int fds[2];
  if (::pipe(fds) != 0) return "child: no pipe";
  std::fflush(nullptr);  // or the child would write out what this process had buffered
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "child: fork failed";
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(60);
    if (other_user && ::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                             ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0))
      ::_exit(125);
    std::string out;
    try {
      out = work();
    } catch (...) {
      out = "child: an exception escaped";
    }
    for (std::size_t at = 0; at < out.size();) {
      const auto n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) ::_exit(124);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const auto n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child: ended with status " + std::to_string(status) + (out.empty() ? "" : ": " + out);
  return out;
}

inline std::string run_as_other_user(const std::function<std::string()>& work) { return run_in_child(work, true); }

}  // namespace sarvo::test_support
