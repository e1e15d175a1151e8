/*
 * Reads facts about entries, lists folders and deletes whole trees through POSIX calls. Links are
 * followed only where the caller asks for it; deletion removes a link itself and not what it
 * points to. remove_tree tries a plain unlink first and hands a folder to remove_contents, which
 * recurses by descriptor so that each name is resolved relative to its already opened parent.
 */
#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sarvo::platform {
namespace {

// Reads errno, so it has to run before another call can overwrite it; that is why errors are saved
// before close.
std::error_code last_error() { return {errno, std::generic_category()}; }

// A time of 5 s and 250,000,000 ns becomes 5250 ms. Times before 1970 leave mtime_ms at its
// default, and size is set for regular files only.
EntryInfo info_of(const struct stat& st) {
  EntryInfo info;
  if (S_ISREG(st.st_mode)) info.kind = EntryKind::file;
  else if (S_ISDIR(st.st_mode)) info.kind = EntryKind::directory;
  else if (S_ISLNK(st.st_mode)) info.kind = EntryKind::symlink;
  else info.kind = EntryKind::other;
  if (st.st_mtim.tv_sec >= 0)
    info.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  if (info.kind == EntryKind::file && st.st_size > 0) info.size = static_cast<std::uint64_t>(st.st_size);
  return info;
}

// Owns the stream. closedir also closes the descriptor given to fdopendir, so that descriptor must
// not be closed separately.
class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (d_ != nullptr) ::closedir(d_);
  }
  [[nodiscard]] DIR* get() const { return d_; }

 private:
  DIR* d_;
};

// Matches "." and ".." but not ".a" or "...". Without this filter remove_contents would try to
// descend into the folder itself and its parent.
bool is_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// All names of the folder open at fd (which this takes over), or the error
// that stopped the listing.
std::expected<std::vector<std::string>, std::error_code> names_of(int fd) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  Dir dir(d);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      return names;
    }
    if (!is_dot(e->d_name)) names.emplace_back(e->d_name);
  }
}

// Empties the folder open at fd (taken over), descending only through real
// folders opened relative to their parent.
std::error_code remove_contents(int fd) {
  // names_of closes the descriptor it is given, so it gets a duplicate and fd stays open for the
  // unlinkat and openat calls.
  const int list_fd = ::dup(fd);
  if (list_fd < 0) {
    const auto ec = last_error();
    ::close(fd);
    return ec;
  }
  // The names are collected in full before the first removal, so deleting entries cannot disturb
  // the listing.
  auto names = names_of(list_fd);
  std::error_code result;
  if (!names) result = names.error();
  else {
    for (const auto& name : *names) {
      // Plain unlink comes first, so files and links go without being opened. EISDIR, or EPERM as
      // POSIX has it, hints at a folder; an entry that is already gone counts as removed.
      if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR && errno != EPERM) {
        result = last_error();
        break;
      }
      const auto unlink_error = last_error();
      const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (errno == ENOENT) continue;
        // Not a folder after all: the unlink's own refusal is the answer.
        result = errno == ENOTDIR ? unlink_error : last_error();
        break;
      }
      // The callee closes child on all its paths. This level's fd stays open meanwhile, so a tree
      // uses one descriptor per level of depth.
      if (auto ec = remove_contents(child)) {
        result = ec;
        break;
      }
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        result = last_error();
        break;
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

std::expected<EntryInfo, std::error_code> entry_info(const std::filesystem::path& path,
                                                     bool follow_links) {
  struct stat st {};
  // With follow_links a dangling link is an error; without it, the link itself is described.
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(last_error());
  return info_of(st);
}

std::expected<DirListing, std::error_code> list_dir(const std::filesystem::path& folder,
                                                    bool follow_link) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  const int fd = ::open(folder.c_str(), flags);
  if (fd < 0) return std::unexpected(last_error());
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  Dir dir(d);
  DirListing listing;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      // A failure partway keeps the entries found so far and is recorded beside them, so callers
      // must check read_error before taking the list as complete.
      if (errno != 0) listing.read_error = last_error();
      break;
    }
    if (is_dot(e->d_name)) continue;
    DirEntry entry;
    entry.name = e->d_name;
    struct stat st {};
    // A failed stat, such as for an entry deleted since readdir, is stored in that entry and does
    // not end the listing.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.info = info_of(st);
    else entry.info = std::unexpected(last_error());
    listing.entries.push_back(std::move(entry));
  }
  return listing;
}

std::expected<void, std::error_code> remove_tree(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // A missing path is an error here, unlike a name that vanishes inside the tree.
  if (::unlink(path.c_str()) == 0) return {};
  if (errno != EISDIR && errno != EPERM) return std::unexpected(last_error());
  const auto unlink_error = last_error();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno == ENOTDIR ? unlink_error : last_error());
  if (auto ec = remove_contents(fd)) return std::unexpected(ec);
  // Fails if something was added to the folder after its names were read.
  if (::rmdir(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace sarvo::platform
