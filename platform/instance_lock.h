// Single-instance lock of a program: an exclusive lock on NAME.lock in the
// private socket folder. The kernel releases it when the process ends, and the
// descriptor is close-on-exec, so a started child never keeps it alive.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/local_socket.h"

namespace sarvo::platform {

class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();  // releases the lock; the file stays

  // Takes the lock without waiting. Held when another process holds it;
  // BadName and UnsafeFolder as for sockets (the folder is created 0700).
  [[nodiscard]] static std::expected<InstanceLock, LocalSocketError> try_acquire(
      const std::filesystem::path& folder, std::string_view name);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace sarvo::platform
