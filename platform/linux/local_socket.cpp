/*
 * Carries lines of text between processes of one user over Unix stream sockets, each bound to a
 * file in a folder of mode 0700. A server calls listen, which checks the name, prepares the folder
 * and binds, and then calls accept repeatedly; a client calls connect_local, which creates no
 * files. Both sides compare the peer's user id with their own before handing out a LocalSocket, so
 * no data moves before that check. Descriptors are owned by move-only objects in which -1 means
 * none. Failures travel as LocalSocketError values, and waits on a socket are measured against a
 * steady clock.
 */
#include "platform/local_socket.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/env.h"

namespace sarvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

// `call` is a system call's name for kind System, but a readable reason for BadName and
// UnsafeFolder; message() prints it accordingly.
LocalSocketError error(LocalSocketError::Kind kind, std::string call = {}, int code = 0) {
  LocalSocketError e;
  e.kind = kind;
  e.call = std::move(call);
  e.code = code;
  return e;
}

// The default argument reads errno at the moment of each call, so call this before anything else
// can change errno, or pass a saved value as the code.
LocalSocketError system_error(std::string call, int code = errno) {
  return error(LocalSocketError::Kind::System, std::move(call), code);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// With this pause, a caller that loops on accept() during a shortage fails at most about ten times
// a second.
constexpr auto kOutOfDescriptorsPause = std::chrono::milliseconds(100);

// A descriptor kept in reserve by a listener, given up when the process runs
// out of them; -1 when even this one cannot be had.
int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Milliseconds left until `deadline`, rounded up, for poll().
int remaining_ms(Clock::time_point deadline) {
  // Rounding down would turn 0.4 ms into 0 and report a time-out early; ceil gives 1. The result
  // is never negative, because poll() takes a negative time-out as waiting forever.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline: true when ready.
std::expected<bool, LocalSocketError> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    // POLLERR and POLLHUP also count as ready: the send, recv or accept that follows then reports
    // the actual condition.
    if (n > 0) return true;
    if (n == 0) return false;
    // After a signal the loop polls again with the time that is left, so interruptions do not
    // extend the deadline.
    if (errno != EINTR) return std::unexpected(system_error("poll"));
  }
}

LocalSocketError bad_name(std::string reason) { return error(LocalSocketError::Kind::BadName, std::move(reason)); }

// Builds the address without touching the file system. The name must be a single path component,
// so that the socket file lands directly in the folder.
std::expected<sockaddr_un, LocalSocketError> socket_address(const std::filesystem::path& folder,
                                                            std::string_view name) {
  if (name.empty()) return std::unexpected(bad_name("the name is empty"));
  if (name == "." || name == "..") return std::unexpected(bad_name(fmt::format("the name is \"{}\"", name)));
  if (name.find('\0') != std::string_view::npos) return std::unexpected(bad_name("the name holds a NUL byte"));
  if (name.find('/') != std::string_view::npos) return std::unexpected(bad_name("the name holds \"/\""));
  const std::string full = (folder / std::string(name)).string();
  sockaddr_un addr{};
  if (full.find('\0') != std::string::npos) return std::unexpected(bad_name("the folder holds a NUL byte"));
  // The terminating NUL must fit as well: with Linux's 108-byte sun_path, a path of 107 bytes
  // passes and one of 108 is refused rather than cut short.
  if (full.size() + 1 > sizeof(addr.sun_path))
    return std::unexpected(bad_name(fmt::format("the socket's path would be {} bytes long, more than the {} allowed",
                                                full.size(), sizeof(addr.sun_path) - 1)));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, full.c_str(), full.size() + 1);
  return addr;
}

// The folder must be a real folder of this user with mode 0700.
std::expected<void, LocalSocketError> verify_private_folder(const std::filesystem::path& folder) {
  // O_NOFOLLOW refuses a link in the last component, and the owner and mode are then read from
  // this descriptor, so they belong to the very folder that was opened.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(error(LocalSocketError::Kind::UnsafeFolder, "not a folder"));
    }
    return std::unexpected(system_error("open folder"));
  }
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  // close() may overwrite errno, so the result of fstat is kept first.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(system_error("stat folder", saved));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(error(LocalSocketError::Kind::UnsafeFolder, "owned by another user"));
  }
  // The mask includes the set-id and sticky bits, so 02700 is refused just like 0750.
  if ((st.st_mode & 07777) != 0700) {
    return std::unexpected(error(LocalSocketError::Kind::UnsafeFolder,
                                 fmt::format("mode {:o}, not 700", st.st_mode & 07777)));
  }
  return {};
}

// The kernel supplies these credentials, not the peer's data. For a Unix stream socket they date
// from the peer's connect or listen call, not from now.
std::expected<uid_t, LocalSocketError> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(system_error("getsockopt(SO_PEERCRED)"));
  }
  return cred.uid;
}

// A socket file lives at `path`: does a server answer there? A probe that
// cannot decide counts as live, so a server is never pushed aside.
bool server_answers(const sockaddr_un& addr) {
  // Non-blocking, so that a server with a full queue gives EAGAIN at once instead of stalling the
  // probe; that counts as live.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  const int saved = errno;
  ::close(fd);
  if (rc == 0) return true;
  // ECONNREFUSED means the file has no listener behind it, and ENOENT that it has gone meanwhile.
  // Other errors, such as EACCES, leave the question open and give true.
  return !(saved == ECONNREFUSED || saved == ENOENT);
}

// Device and inode together identify one file, which a path cannot do, since another file may take
// the same path later.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

// Uses lstat, so a link at the path is identified as itself and not as its target.
std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

std::string LocalSocketError::message() const {
  switch (kind) {
    case Kind::BadName: return fmt::format("bad pipe name: {}", call);
    case Kind::UnsafeFolder:
      return fmt::format("the folder of the service's socket is not private to this user ({})", call);
    case Kind::InUse: return "another program is already listening on this pipe name";
    case Kind::Held: return "another process holds this instance lock";
    case Kind::NoServer: return "nothing is listening on this pipe name";
    case Kind::WrongPeer: return "the other end of the pipe runs as another user";
    case Kind::TimedOut: return "timed out";
    case Kind::Closed: return "connection closed";
    case Kind::TooLong: return "line too long";
    case Kind::System: return fmt::format("{}: {}", call, std::system_category().message(code));
  }
  return "socket error";
}

// Changes the whole process, so writes to a closed pipe outside send_all also fail with EPIPE. An
// ignored signal stays ignored across exec, so child programs inherit this unless it is reset.
void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

std::filesystem::path runtime_folder(const std::filesystem::path& data_folder) {
  const auto runtime = get_env("XDG_RUNTIME_DIR");
  // An unset, empty or relative value is passed over, and the data folder is used instead.
  if (runtime && runtime->starts_with('/')) return std::filesystem::path(*runtime) / "sarvo";
  return data_folder / "run";
}

std::expected<void, LocalSocketError> ensure_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return std::unexpected(bad_name("the folder is empty"));
  if (folder.native().find('\0') != std::string::npos) return std::unexpected(bad_name("the folder holds a NUL byte"));
  // mkdir each missing component with 0700; only the last one is checked, as
  // the parents are the user's own folders (home, runtime folder).
  std::filesystem::path built;
  // Ends up true only if the last component was made here. A folder that already existed is not
  // given a new mode; if its mode is wrong, verify_private_folder refuses it.
  bool created_last = false;
  for (const auto& part : folder.lexically_normal()) {
    built /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(built.c_str(), 0700) == 0) {
      created_last = true;
    } else if (errno == EEXIST) {
      created_last = false;
    } else {
      return std::unexpected(system_error(fmt::format("mkdir {}", built.string())));
    }
  }
  // A umask may have taken bits away from a folder made just now.
  if (created_last && ::chmod(folder.c_str(), 0700) != 0) return std::unexpected(system_error("chmod folder"));
  return verify_private_folder(folder);
}

// Checks the name and the path length only; whether the folder exists or is private is left to
// listen and connect_local.
std::optional<LocalSocketError> check_socket_name(const std::filesystem::path& folder,
                                                  std::string_view name) {
  if (auto addr = socket_address(folder, name); !addr) return addr.error();
  return std::nullopt;
}

// ---------------------------------------------------------------- LocalSocket

LocalSocket::LocalSocket(LocalSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LocalSocket& LocalSocket::operator=(LocalSocket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far must be closed before it is overwritten, or it would leak; the
    // self-assignment test keeps this from closing the one being moved.
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LocalSocket::~LocalSocket() { close_fd(fd_); }

// One deadline covers the whole text, not each piece. On failure the peer may already have
// received a part of it. Empty input succeeds without a system call if the socket is open.
std::expected<void, LocalSocketError> LocalSocket::send_all(std::string_view bytes,
                                                            std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::unexpected(system_error("send", EBADF));
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE instead of ending the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // A stream socket may take only a part: if 4 of 10 bytes go out, the next round sends the
      // other 6.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto ready = wait_for(fd_, POLLOUT, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::unexpected(error(LocalSocketError::Kind::TimedOut));
      continue;
    }
    return std::unexpected(system_error("send"));
  }
  return {};
}

std::expected<std::string, LocalSocketError> LocalSocket::read_line(std::size_t max_bytes,
                                                                    std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::unexpected(system_error("recv", EBADF));
  const auto deadline = Clock::now() + timeout;
  std::string line;
  char buffer[8192];
  for (;;) {
    // Never hold more than one byte past the limit, whatever the peer sends.
    const std::size_t room = max_bytes + 1 - line.size();
    const ssize_t n = ::recv(fd_, buffer, std::min(sizeof(buffer), room), MSG_DONTWAIT);
    if (n == 0) {
      // An end before any byte is Closed; an end after some bytes returns them without a newline,
      // which is how a caller can tell an unfinished line.
      if (line.empty()) return std::unexpected(error(LocalSocketError::Kind::Closed));
      return line;
    }
    if (n > 0) {
      const std::string_view chunk(buffer, static_cast<std::size_t>(n));
      const std::size_t lf = chunk.find('\n');
      if (lf != std::string_view::npos) {
        // The newline counts towards the limit: with max_bytes 10, nine characters and a newline
        // pass, while ten and a newline are too long.
        if (line.size() + lf + 1 > max_bytes) return std::unexpected(error(LocalSocketError::Kind::TooLong));
        line.append(chunk.substr(0, lf + 1));
        return line;
      }
      line.append(chunk);
      if (line.size() > max_bytes) return std::unexpected(error(LocalSocketError::Kind::TooLong));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto ready = wait_for(fd_, POLLIN, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::unexpected(error(LocalSocketError::Kind::TimedOut));
      continue;
    }
    return std::unexpected(system_error("recv"));
  }
}

// Tells the peer that no more data will come, so its reads reach the end, while this side can
// still read the answer.
void LocalSocket::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// ---------------------------------------------------------------- LocalListener

LocalListener::LocalListener(LocalListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      spare_fd_(std::exchange(other.spare_fd_, -1)),
      path_(std::move(other.path_)),
      dev_(other.dev_),
      ino_(other.ino_) {}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    // The old listener must go first, while path_, dev_ and ino_ still describe its own file.
    release();
    fd_ = std::exchange(other.fd_, -1);
    spare_fd_ = std::exchange(other.spare_fd_, -1);
    path_ = std::move(other.path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

LocalListener::~LocalListener() { release(); }

void LocalListener::release() {
  close_fd(spare_fd_);
  // A moved-from listener keeps its dev_ and ino_ values but has fd_ -1, so it stops here and
  // leaves the file to the new owner.
  if (fd_ < 0) return;
  close_fd(fd_);
  // Remove the file only while it is still ours: a newer server may have
  // replaced a file it found stale.
  if (auto id = file_id(path_); id && id->dev == dev_ && id->ino == ino_) ::unlink(path_.c_str());
}

std::expected<LocalListener, LocalSocketError> LocalListener::listen(const std::filesystem::path& folder,
                                                                     std::string_view name) {
  // The name is checked before the folder is made, so a bad name leaves nothing on disk.
  const auto addr = socket_address(folder, name);
  if (!addr) return std::unexpected(addr.error());
  if (auto ok = ensure_private_folder(folder); !ok) return std::unexpected(ok.error());
  const std::filesystem::path path = folder / std::string(name);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(system_error("socket"));
  // The argument is built before the body runs, so errno is read before close_fd can change it.
  const auto fail = [&](LocalSocketError e) {
    close_fd(fd);
    return std::unexpected(std::move(e));
  };
  const auto* sa = reinterpret_cast<const sockaddr*>(&*addr);
  if (::bind(fd, sa, sizeof(*addr)) != 0) {
    // The socket file outlives its server, so EADDRINUSE alone does not prove that one is running;
    // the steps below tell the cases apart.
    if (errno != EADDRINUSE) return fail(system_error("bind"));
    struct stat st {};
    // Only a socket may be removed as stale. A regular file, folder or link of that name is kept
    // and reported as EEXIST.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) return fail(system_error("bind", EEXIST));
    if (server_answers(*addr)) return fail(error(LocalSocketError::Kind::InUse));
    // Stale: left behind by a server that has ended.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_error("unlink stale socket"));
    if (::bind(fd, sa, sizeof(*addr)) != 0) {
      // Another server starting at the same time may have bound the name after the unlink; it
      // keeps it.
      if (errno == EADDRINUSE) return fail(error(LocalSocketError::Kind::InUse));
      return fail(system_error("bind"));
    }
  }
  // Recorded now so that release() can later recognise this very file.
  const auto id = file_id(path);
  if (!id) return fail(system_error("stat socket"));
  // The mode is set before listen, as clients cannot connect until then.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // The error is taken before the unlink, which may change errno.
    const auto e = system_error("listen");
    ::unlink(path.c_str());
    return fail(e);
  }
  return LocalListener(fd, open_spare(), path, id->dev, id->ino);
}

// An empty optional means no usable connection this time: the wait ran out, the client went away,
// or it was another user's. The caller can simply call again; an error is returned only for real
// failures.
std::expected<std::optional<LocalSocket>, LocalSocketError> LocalListener::accept(
    std::chrono::milliseconds wait) {
  auto ready = wait_for(fd_, POLLIN, Clock::now() + wait);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::optional<LocalSocket>{};
  // The listening socket is non-blocking, so if the client vanishes between poll and this call,
  // accept4 returns instead of hanging.
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      return std::optional<LocalSocket>{};
    }
    if (errno == EMFILE || errno == ENFILE) {
      // Out of descriptors, the connection stays queued and every accept
      // would fail again at once. The spare descriptor makes room to take it
      // and close it unanswered (its client sees the end at once instead of
      // waiting), and the pause lets connections in progress finish.
      const int saved = errno;
      if (spare_fd_ >= 0) {
        close_fd(spare_fd_);
        const int dropped = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (dropped >= 0) ::close(dropped);
        // Reopened after the dropped connection is closed, so that its slot can be reused. If this
        // fails, the value is -1 and the next shortage only pauses.
        spare_fd_ = open_spare();
      }
      std::this_thread::sleep_for(kOutOfDescriptorsPause);
      return std::unexpected(system_error("accept", saved));
    }
    return std::unexpected(system_error("accept"));
  }
  // Takes ownership before the peer check, so the early return below closes the descriptor.
  LocalSocket conn(fd);
  auto uid = peer_uid(fd);
  // Another user's connection is closed unanswered.
  if (!uid || *uid != ::geteuid()) return std::optional<LocalSocket>{};
  return std::optional<LocalSocket>(std::move(conn));
}

std::expected<LocalSocket, LocalSocketError> connect_local(const std::filesystem::path& folder,
                                                           std::string_view name,
                                                           std::chrono::milliseconds timeout) {
  const auto addr = socket_address(folder, name);
  if (!addr) return std::unexpected(addr.error());
  // Only verifies, unlike listen: a client does not create the folder. A missing folder means that
  // no server has run there, hence NoServer.
  if (auto ok = verify_private_folder(folder); !ok) {
    if (ok.error().kind == LocalSocketError::Kind::System && ok.error().code == ENOENT) {
      return std::unexpected(error(LocalSocketError::Kind::NoServer, "connect", ENOENT));
    }
    return std::unexpected(ok.error());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error("socket"));
  LocalSocket conn(fd);
  // A blocking connect waits while the server's queue is full; the send
  // time-out bounds that wait.
  const auto ms = std::max<std::chrono::milliseconds::rep>(timeout.count(), 1);
  timeval tv{.tv_sec = static_cast<time_t>(ms / 1000), .tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    return std::unexpected(system_error("setsockopt(SO_SNDTIMEO)"));
  }
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EISCONN) break;  // an interrupted connect that completed meanwhile
    if (errno == ENOENT || errno == ECONNREFUSED) {
      return std::unexpected(error(LocalSocketError::Kind::NoServer, "connect", errno));
    }
    // EAGAIN is what a blocking connect on a Unix socket gives when the send time-out expires with
    // the queue still full.
    if (errno == EAGAIN || errno == EINPROGRESS) return std::unexpected(error(LocalSocketError::Kind::TimedOut));
    return std::unexpected(system_error("connect"));
  }
  // Nothing may be sent (a password, say) to a server of another user.
  auto uid = peer_uid(fd);
  if (!uid) return std::unexpected(uid.error());
  if (*uid != ::geteuid()) return std::unexpected(error(LocalSocketError::Kind::WrongPeer));
  return conn;
}

}  // namespace sarvo::platform
