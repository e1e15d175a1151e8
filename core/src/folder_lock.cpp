/*
 * Reduces a folder's path to a short fixed-length name and takes the lock of that name, so
 * processes that resolve a folder to the same path and share a data folder compete for one lock.
 */
#include "core/src/folder_lock.h"

#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/src/crypto.h"
#include "core/src/paths.h"

namespace sarvo::core {

namespace fs = std::filesystem;

std::string folder_identity(const fs::path& folder) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  // When the absolute path cannot be formed, the path is canonicalised as given.
  return canonical_path(ec ? folder : absolute).string();
}

std::string folder_digest(const fs::path& folder) {
  const auto digest = sha256(folder_identity(folder));
  return to_hex(std::span(digest).first(8));
}

std::string FolderLockError::message() const {
  if (kind == Kind::Busy)
    return fmt::format(
        "{} is being synced by another sync run (another `sarvo sync` or the Sarvo service); try "
        "again when it has finished",
        folder.string());
  return fmt::format("cannot take the sync lock of {}", folder.string());
}

std::vector<std::string> FolderLockError::causes() const {
  if (detail.empty()) return {};
  return {detail};
}

std::expected<FolderLock, FolderLockError> lock_sync_folder(const fs::path& folder) {
  const fs::path data = data_dir();
  // The lock folder lies inside the data folder, so this comes first; failure here is Unusable,
  // not Busy.
  if (auto made = ensure_data_dir(data); !made)
    return std::unexpected(FolderLockError{FolderLockError::Kind::Unusable, folder, made.error().message()});
  auto lock = platform::InstanceLock::try_acquire(data / "locks", "folder-" + folder_digest(folder));
  if (lock) return FolderLock(std::move(*lock));
  // Only Held means another holder; Busy carries no detail, so causes() is empty and message()
  // says it all.
  if (lock.error().kind == platform::LocalSocketError::Kind::Held)
    return std::unexpected(FolderLockError{FolderLockError::Kind::Busy, folder, {}});
  return std::unexpected(FolderLockError{FolderLockError::Kind::Unusable, folder, lock.error().message()});
}

}  // namespace sarvo::core
