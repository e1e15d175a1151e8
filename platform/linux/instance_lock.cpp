#include "platform/instance_lock.h"

#include <cerrno>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace sarvo::platform {
namespace {

LocalSocketError lock_error(LocalSocketError::Kind kind, std::string call = {}, int code = 0) {
  LocalSocketError e;
  e.kind = kind;
  e.call = std::move(call);
  e.code = code;
  return e;
}

}  // namespace

// The source is left with -1, so its destructor closes nothing.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<InstanceLock, LocalSocketError> InstanceLock::try_acquire(const std::filesystem::path& folder,
                                                                       std::string_view name) {
  const std::string file = std::string(name) + ".lock";
  if (auto bad = check_socket_name(folder, name)) return std::unexpected(*std::move(bad));
  if (auto ok = ensure_private_folder(folder); !ok) return std::unexpected(ok.error());
  const std::filesystem::path path = folder / file;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(lock_error(LocalSocketError::Kind::System, "open lock file", errno));
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceLock(fd);
    if (errno == EINTR) continue;
    const int saved = errno;
    ::close(fd);
    if (saved == EWOULDBLOCK) return std::unexpected(lock_error(LocalSocketError::Kind::Held));
    return std::unexpected(lock_error(LocalSocketError::Kind::System, "flock", saved));
  }
}

}  // namespace sarvo::platform
