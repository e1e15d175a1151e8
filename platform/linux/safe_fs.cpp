/*
 * Does file operations relative to an open folder descriptor, so that later changes to the
 * folder's path cannot send them elsewhere. FolderHandle::open walks down from the root one name
 * at a time, and the handle it returns is the base for the calls of the other methods. A method
 * that takes a name passes it through plain_name first, then copies it into a std::string because
 * the system calls need a terminating NUL. create_new hands out a NewFile with its own descriptor,
 * which holds can later compare with a name. Failed system calls are reported through errno, which
 * must be read before another call changes it.
 */
#include "platform/safe_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

namespace sarvo::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

EntryInfo info_of(const struct stat& st) {
  EntryInfo info;
  if (S_ISREG(st.st_mode)) info.kind = EntryKind::file;
  else if (S_ISDIR(st.st_mode)) info.kind = EntryKind::directory;
  else if (S_ISLNK(st.st_mode)) info.kind = EntryKind::symlink;
  else info.kind = EntryKind::other;
  info.mtime_ms = file_time_to_unix_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // st_size is signed, so the test above zero also keeps a negative value from becoming a huge
  // unsigned one.
  if (info.kind == EntryKind::file && st.st_size > 0) info.size = static_cast<std::uint64_t>(st.st_size);
  return info;
}

// One name inside a folder: never empty, ".", ".." or holding "/" or NUL, so
// that an operation relative to the folder stays in it.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Splits milliseconds into whole seconds and nanoseconds from 0 to 999,999,999, the range the
// kernel accepts. For -1500 the division gives -1 and -500, which the adjustment turns into -2 s
// and 500,000,000 ns, the same instant.
timespec to_timespec(std::int64_t unix_ms) {
  std::int64_t secs = unix_ms / 1000;
  std::int64_t rest = unix_ms % 1000;
  if (rest < 0) {  // round towards the past, so the nanoseconds stay positive
    rest += 1000;
    --secs;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs);
  ts.tv_nsec = static_cast<long>(rest * 1'000'000);
  return ts;
}

// The child folder `name` of the folder open at `fd`, never through a link.
int open_child(int fd, const std::string& name) {
  // On Linux, O_NOFOLLOW with O_DIRECTORY fails on a link with ENOTDIR, just as for a plain file,
  // hence the second look below.
  const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (child >= 0) return child;
  // Saved because fstatat may overwrite errno, and FolderHandle::open reads errno after this
  // returns. ENOENT must come through unchanged, as it is what triggers folder creation.
  const int err = errno;
  // Report a link as ELOOP whatever the system said first.
  struct stat st {};
  if (err != ENOENT && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    errno = ELOOP;
  else
    errno = err;
  return -1;
}

std::filesystem::path descriptor_path(int fd) {
  // Tested once per process, on the first call. The path built below is good only while fd stays
  // open, since the system may reuse the number afterwards.
  static const bool has_proc = ::access("/proc/self/fd", X_OK) == 0;
  if (!has_proc) return {};
  return std::filesystem::path("/proc/self/fd") / std::to_string(fd);
}

}  // namespace

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
NewFile::NewFile(NewFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), stable_path_(std::move(other.stable_path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    stable_path_ = std::move(other.stable_path_);
  }
  return *this;
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FolderHandle, WalkError> FolderHandle::open(const std::filesystem::path& root,
                                                          std::span<const std::string> below,
                                                          bool create) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(WalkError{last_error(), below.size()});
  // From here the handle owns fd, so each early return below closes it.
  FolderHandle current(fd);
  for (std::size_t i = 0; i < below.size(); ++i) {
    const std::string& name = below[i];
    if (!plain_name(name))
      return std::unexpected(WalkError{std::make_error_code(std::errc::invalid_argument), i});
    int child = open_child(current.fd_, name);
    if (child < 0 && errno == ENOENT && create) {
      // EEXIST is accepted because another process may have made the name since the first attempt.
      // The second open_child then decides whether it is a real folder; a link there still ends in
      // ELOOP.
      if (::mkdirat(current.fd_, name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(WalkError{last_error(), i});
      child = open_child(current.fd_, name);
    }
    if (child < 0) return std::unexpected(WalkError{last_error(), i});
    // The move assignment closes the parent folder; the child's descriptor does not depend on it.
    current = FolderHandle(child);
  }
  return current;
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<EntryInfo, std::error_code> FolderHandle::self_info() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return info_of(st);
}

std::expected<EntryInfo, std::error_code> FolderHandle::info(std::string_view name,
                                                             bool follow_links) const {
  if (!plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  struct stat st {};
  const std::string n(name);
  if (::fstatat(fd_, n.c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(last_error());
  return info_of(st);
}

std::expected<NewFile, std::error_code> FolderHandle::create_new(std::string_view name) const {
  if (!plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::string n(name);
  // O_EXCL makes the existence check and the creation one step, and it fails even on a dangling
  // link. The umask reduces the mode 0666.
  const int fd = ::openat(fd_, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  return NewFile(fd, descriptor_path(fd));
}

bool FolderHandle::holds(std::string_view name, const NewFile& file) const {
  if (!plain_name(name) || file.fd_ < 0) return false;
  struct stat named {};
  struct stat open {};
  const std::string n(name);
  if (::fstatat(fd_, n.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(file.fd_, &open) != 0)
    return false;
  // Device and inode together identify a file. The open descriptor keeps its inode from being
  // reused, so a match cannot come from a recycled number.
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

std::expected<void, std::error_code> FolderHandle::remove_file(std::string_view name) const {
  if (!plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::string n(name);
  // With flags 0, unlinkat refuses a folder.
  if (::unlinkat(fd_, n.c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> FolderHandle::rename(std::string_view from,
                                                          const FolderHandle& to_folder,
                                                          std::string_view to, bool replace) const {
  if (!plain_name(from) || !plain_name(to))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::string f(from);
  const std::string t(to);
  // With RENAME_NOREPLACE the kernel checks and renames in one step, so no other process can take
  // the target name in between.
  const unsigned flags = replace ? 0u : RENAME_NOREPLACE;
  if (::renameat2(fd_, f.c_str(), to_folder.fd_, t.c_str(), flags) != 0)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> FolderHandle::set_mtime(std::string_view name,
                                                             std::int64_t unix_ms) const {
  if (!plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::string n(name);
  // The first element is the access time, which UTIME_OMIT leaves as it is; the second is the
  // last-write time.
  const timespec times[2] = {{0, UTIME_OMIT}, to_timespec(unix_ms)};
  if (::utimensat(fd_, n.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  // AT_FDCWD resolves a relative path against the process's current folder.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> set_modified_time(const std::filesystem::path& path,
                                                       std::int64_t unix_ms) {
  const timespec times[2] = {{0, UTIME_OMIT}, to_timespec(unix_ms)};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(last_error());
  return {};
}

std::int64_t file_time_to_unix_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  // One second below the largest whole quotient leaves room for the added milliseconds:
  // 9223372036854774 * 1000 + 999 still fits. Later times are clamped to the maximum instead of
  // overflowing. An ordinary value such as 5 s and 1,999,999 ns gives 5001.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
  if (seconds > kMaxSeconds) return std::numeric_limits<std::int64_t>::max();
  return seconds * 1000 + nanoseconds / 1'000'000;
}

}  // namespace sarvo::platform
