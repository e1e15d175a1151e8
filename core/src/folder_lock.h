// What identifies one synced folder in the files kept for it, and the lock
// that lets one sync pass at a time work on it, across processes: the console
// client takes it for its one pass, the service's runner for each of its
// passes. The lock file lives in the data folder's "locks" folder and is
// released by the kernel when the process ends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/instance_lock.h"

namespace sarvo::core {

// The folder's full canonical path exactly as the file system spells it
// (relative paths taken from the current folder). Never case-folded: on Linux
// two folders whose names differ only in case are two folders.
[[nodiscard]] std::string folder_identity(const std::filesystem::path& folder);

// 16 lower-case hex digits: the first 8 bytes of SHA-256 over folder_identity.
[[nodiscard]] std::string folder_digest(const std::filesystem::path& folder);

struct FolderLockError {
  enum class Kind { Busy, Unusable };
  Kind kind = Kind::Unusable;
  std::filesystem::path folder;  // the synced folder
  std::string detail;            // Unusable: why the lock could not be taken

  // Busy: "{folder} is being synced by another sync run (another `sarvo sync`
  // or the Sarvo service); try again when it has finished". Unusable: "cannot
  // take the sync lock of {folder}".
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const;
};

// Held for as long as the object lives.
class FolderLock {
 public:
  explicit FolderLock(platform::InstanceLock lock) : lock_(std::move(lock)) {}

 private:
  platform::InstanceLock lock_;
};

// Takes the folder's lock without waiting: Busy when another process (or this
// one) holds it. Creates the data folder and its "locks" folder (0700) first.
[[nodiscard]] std::expected<FolderLock, FolderLockError> lock_sync_folder(
    const std::filesystem::path& folder);

}  // namespace sarvo::core
