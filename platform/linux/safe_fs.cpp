#include "platform/safe_fs.h"

#include "platform/linux/stat_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

namespace sarvo::platform {
namespace {

using linux_detail::entry_info_of;
using linux_detail::last_error;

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

std::atomic<int> g_refused_no_replace{0};

// The no-replace rename, or the error a file system without the flag gives
// (EINVAL, or ENOSYS from an old kernel) so that the caller falls back.
int renameat_no_replace(int from_fd, const char* from, int to_fd, const char* to) {
  if (const int refused = g_refused_no_replace.load(std::memory_order_relaxed); refused != 0) {
    errno = refused;
    return -1;
  }
  return ::renameat2(from_fd, from, to_fd, to, RENAME_NOREPLACE);
}

bool no_hard_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP; }

// A rename that never replaces, on every file system: the system's own
// no-replace rename where it has one; else a file (or link) gets its new name
// as a second hard link, which fails with EEXIST when the name is taken, and
// then loses the old one; a folder, and a file where hard links are refused,
// is renamed after a check that the new name is free (a small window remains
// there, which only a file system without the flag leaves open).
int rename_never_replacing(int from_fd, const char* from, int to_fd, const char* to) {
  if (renameat_no_replace(from_fd, from, to_fd, to) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat source {};
  if (::fstatat(from_fd, from, &source, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(source.st_mode)) {
    if (::linkat(from_fd, from, to_fd, to, 0) == 0) {
      if (::unlinkat(from_fd, from, 0) == 0) return 0;
      const int err = errno;
      (void)::unlinkat(to_fd, to, 0);  // back to one name, the old one
      errno = err;
      return -1;
    }
    if (!no_hard_links(errno)) return -1;
  }
  struct stat target {};
  if (::fstatat(to_fd, to, &target, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(from_fd, from, to_fd, to);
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
  return entry_info_of(st);
}

std::expected<EntryInfo, std::error_code> FolderHandle::info(std::string_view name,
                                                             bool follow_links) const {
  if (!plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  struct stat st {};
  const std::string n(name);
  if (::fstatat(fd_, n.c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(last_error());
  return entry_info_of(st);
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
  const int done = replace ? ::renameat(fd_, f.c_str(), to_folder.fd_, t.c_str())
                           : rename_never_replacing(fd_, f.c_str(), to_folder.fd_, t.c_str());
  if (done != 0) return std::unexpected(last_error());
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
  if (rename_never_replacing(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0)
    return std::unexpected(last_error());
  return {};
}

void refuse_no_replace_rename_for_tests(int error) {
  g_refused_no_replace.store(error, std::memory_order_relaxed);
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
