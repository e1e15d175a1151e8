/*
 * Starts a program detached from this process, in a session of its own, with default signal
 * handling and its standard streams on /dev/null. Attributes and file actions are prepared first,
 * handed to posix_spawn and destroyed whether or not it succeeds; a small thread then waits for
 * the child.
 */
#include "platform/session_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace sarvo::platform {

std::expected<void, std::error_code> start_in_own_session(const std::filesystem::path& program) {
  posix_spawnattr_t attr;
  // The posix_spawn functions return the error number rather than setting errno, so `e` is what
  // goes into the error_code.
  if (int e = posix_spawnattr_init(&attr); e != 0) return std::unexpected(std::error_code(e, std::system_category()));
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) {
    posix_spawnattr_destroy(&attr);
    return std::unexpected(std::error_code(e, std::system_category()));
  }
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // Handlers are reset by exec anyway; ignored signals (SIGPIPE here) are not.
  for (int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A blocked-signal mask survives exec, so without this the child would start with the calling
  // thread's mask.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  // The child keeps no stream of ours: a pipe reading our output would not
  // see its end until the child ended.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  const int e = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (e != 0) return std::unexpected(std::error_code(e, std::system_category()));
  // Collects the exit status so the ended child does not stay a zombie; pid is captured by value
  // because this function returns first.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace sarvo::platform
