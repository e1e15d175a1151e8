// Writing inside a synced folder without ever going through a link: a folder
// opened by walking down from the synced folder one name at a time (a link on
// the way is refused, never followed), and the operations done relative to it
// so that a name swapped for a link afterwards cannot redirect them: fresh
// files, renames that never replace by accident, removals, file times.
// Used by the sync engine's transfers, conflicts and moves. Safe from any
// thread; each handle is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/dir.h"

namespace sarvo::platform {

// Why a folder could not be reached: the system's error (ELOOP for a link,
// ENOTDIR for something that is not a folder) and the index of the name in
// `below` that failed (below.size() when the root itself failed).
struct WalkError {
  std::error_code code;
  std::size_t failed_at = 0;
};

// A file just made by create_new, kept open.
class NewFile {
 public:
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // A path that opens this very file whatever happens to its name meanwhile
  // (the process's descriptor link); empty when the system has none, and the
  // caller then uses the file's own path.
  [[nodiscard]] const std::filesystem::path& stable_path() const { return stable_path_; }

 private:
  friend class FolderHandle;
  NewFile(int fd, std::filesystem::path stable_path) : fd_(fd), stable_path_(std::move(stable_path)) {}
  int fd_ = -1;
  std::filesystem::path stable_path_;
};

class FolderHandle {
 public:
  // Opens `root` (a link there is followed: it is the folder the user chose),
  // then each name of `below` in turn without following links. With `create`,
  // missing folders are made (mode 0777 less the umask).
  [[nodiscard]] static std::expected<FolderHandle, WalkError> open(
      const std::filesystem::path& root, std::span<const std::string> below, bool create);

  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  // The folder's own metadata.
  [[nodiscard]] std::expected<EntryInfo, std::error_code> self_info() const;
  // An entry's metadata: of a link itself unless follow_links.
  [[nodiscard]] std::expected<EntryInfo, std::error_code> info(std::string_view name,
                                                               bool follow_links) const;
  // Creates a file that did not exist (never through a link): EEXIST when
  // anything is there.
  [[nodiscard]] std::expected<NewFile, std::error_code> create_new(std::string_view name) const;
  // Whether the name still holds that very file.
  [[nodiscard]] bool holds(std::string_view name, const NewFile& file) const;
  // Removes a file or link (never a folder). no_such_file_or_directory when
  // nothing is there.
  [[nodiscard]] std::expected<void, std::error_code> remove_file(std::string_view name) const;
  // Renames within this folder or into `to_folder`. Without `replace`, EEXIST
  // when the target name is taken at that moment; nothing is ever replaced.
  [[nodiscard]] std::expected<void, std::error_code> rename(std::string_view from,
                                                            const FolderHandle& to_folder,
                                                            std::string_view to, bool replace) const;
  // Sets only the entry's last-write time, to the millisecond; a link itself,
  // never what it points at.
  [[nodiscard]] std::expected<void, std::error_code> set_mtime(std::string_view name,
                                                               std::int64_t unix_ms) const;

 private:
  explicit FolderHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Renames `from` to `to` only when nothing is at `to` at that moment (EEXIST
// otherwise); neither path's last name is followed when it is a link. Works on
// file systems without a no-replace rename too (several network, FUSE and
// removable-drive ones), as does FolderHandle::rename.
[[nodiscard]] std::expected<void, std::error_code> rename_no_replace(
    const std::filesystem::path& from, const std::filesystem::path& to);

// Tests: with an errno value (EINVAL, ENOSYS), the system's no-replace rename
// answers as a file system without it does, so the other way is taken; 0
// restores the system's own answer. Process-wide.
void refuse_no_replace_rename_for_tests(int error);

// Sets only the last-write time of the entry at `path`, to the millisecond;
// a link at the end is not followed.
[[nodiscard]] std::expected<void, std::error_code> set_modified_time(
    const std::filesystem::path& path, std::int64_t unix_ms);

// A file time (seconds and nanoseconds since 1970) in Unix milliseconds,
// rounded down; times before 1970 give 0.
[[nodiscard]] std::int64_t file_time_to_unix_ms(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace sarvo::platform
