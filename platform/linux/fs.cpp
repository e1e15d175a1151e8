#include "platform/fs.h"

#include "platform/atomic_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <limits>

namespace sarvo::platform {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Absolute, lexically normal, no trailing separator.
fs::path clean(const fs::path& path) {
  // If the current folder cannot be determined, the path stays relative and is only normalized.
  std::error_code ec;
  fs::path p = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) p = path;
  p = p.lexically_normal();
  // "/a/b/" normalizes to a path with an empty last part, which parent_path drops to give "/a/b".
  // "/" has no relative part and is left alone.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// With only /data present, /data/new/x gives /data. lstat makes a dangling link count as existing,
// and an lstat failure of whatever kind moves one level up. There is no result once the path has
// no further parent.
std::optional<fs::path> existing_ancestor(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  fs::path candidate = clean(path);
  for (;;) {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) return candidate;
    fs::path parent = candidate.parent_path();
    if (parent.empty() || parent == candidate) return std::nullopt;
    candidate = std::move(parent);
  }
}

// Component-wise: is `prefix` the path itself or one of its ancestors?
bool starts_with_path(const fs::path& path, const fs::path& prefix) {
  // "/mnt/ab" does not start with "/mnt/a", which a comparison of the raw text would claim. The
  // prefix "/" fits every absolute path.
  auto [pi, mi] = std::mismatch(path.begin(), path.end(), prefix.begin(), prefix.end());
  (void)pi;
  return mi == prefix.end();
}

// The entry whose mount point holds the (resolved, absolute) path most
// closely; of equal mount points the later one, which hides the earlier.
const MountEntry* mount_holding(const std::vector<MountEntry>& mounts, const fs::path& path) {
  // Points into mounts, so the vector must outlive the result and stay unchanged.
  const MountEntry* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& m : mounts) {
    if (!starts_with_path(path, m.mount_point)) continue;
    // Counted in components, the root being one: "/" is 1 and "/home" is 2, so /home/x is assigned
    // to "/home".
    std::size_t len = static_cast<std::size_t>(std::distance(m.mount_point.begin(), m.mount_point.end()));
    if (best == nullptr || len >= best_len) {
      best = &m;
      best_len = len;
    }
  }
  return best;
}

std::string unescape_mount_field(std::string_view field) {
  // The kernel writes space, tab, newline and backslash as "\" and three octal digits.
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && oct(field[i + 1]) && oct(field[i + 2]) &&
        oct(field[i + 3])) {
      // "\040" gives 0*64 + 4*8 + 0 = 32, a space. "\777" would be 511, which fits no byte, so its
      // characters are copied unchanged.
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (v <= 0xff) {
        out.push_back(static_cast<char>(v));
        // Skips the three digits; the loop's own step passes the backslash.
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool block_device_removable(dev_t dev) {
  if (major(dev) == 0) return false;  // anonymous: tmpfs, overlay, btrfs subvolumes, FUSE
  const std::string base = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  auto read_flag = [](const fs::path& file) -> std::optional<bool> {
    auto text = read_file(file, 1 << 16);
    if (!text) return std::nullopt;
    const auto c = text->find_first_not_of(" \t\n");
    if (c == std::string::npos) return std::nullopt;
    return (*text)[c] == '1';
  };
  if (auto flag = read_flag(fs::path(base) / "removable")) return *flag;
  // A partition carries no flag of its own; its disk, one folder up, does.
  if (auto disk = real_path(base)) {
    if (auto flag = read_flag(disk->parent_path() / "removable")) return *flag;
  }
  return false;
}

// Compared with the low 32 bits of f_type, as drive_kind passes them.
constexpr std::array<std::uint64_t, 9> kRemoteMagic = {
    NFS_SUPER_MAGIC, SMB_SUPER_MAGIC,  CIFS_SUPER_MAGIC, SMB2_SUPER_MAGIC, AFS_SUPER_MAGIC,
    AFS_FS_MAGIC,    CEPH_SUPER_MAGIC, CODA_SUPER_MAGIC, NCP_SUPER_MAGIC};
// Mount-table types of network file systems, FUSE ones with their subtype.
constexpr std::array<std::string_view, 26> kRemoteTypes = {
    "nfs",           "nfs4",           "cifs",          "smb3",           "smbfs",
    "afs",           "ceph",           "coda",          "ncpfs",          "glusterfs",
    "lustre",        "davfs",          "sshfs",         "rclone",         "fuse.sshfs",
    "fuse.rclone",   "fuse.davfs",     "fuse.davfs2",   "fuse.s3fs",      "fuse.gcsfuse",
    "fuse.glusterfs", "fuse.ceph-fuse", "fuse.curlftpfs", "fuse.smbnetfs", "fuse.gvfsd-fuse",
    "fuse.juicefs"};
constexpr std::array<std::uint64_t, 2> kCdMagic = {ISOFS_SUPER_MAGIC, UDF_SUPER_MAGIC};
constexpr std::array<std::string_view, 2> kCdTypes = {"iso9660", "udf"};

template <typename List, typename T>
bool contains(const List& list, const T& value) {
  for (const auto& item : list) {
    if (item == value) return true;
  }
  return false;
}

}  // namespace

// Failures of all kinds read as none, including a denied search of a parent folder and, with
// follow_links, a dangling link.
EntryKind entry_kind(const fs::path& path, bool follow_links) {
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return EntryKind::none;
  if (S_ISREG(st.st_mode)) return EntryKind::file;
  if (S_ISDIR(st.st_mode)) return EntryKind::directory;
  if (S_ISLNK(st.st_mode)) return EntryKind::symlink;
  return EntryKind::other;
}

std::optional<fs::path> real_path(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  // With a null buffer realpath allocates the result, which has to go back through free. It fails
  // unless the whole path exists.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Creates the missing folders with mode 0700, then makes sure that the target is a folder, belongs
// to the effective user and has exactly that mode. Folders above the target that already exist
// keep their modes. An error may leave some of the new folders behind.
std::expected<void, std::error_code> make_private_dir(const fs::path& path) {
  if (path.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const fs::path target = clean(path);

  // Collected from the deepest up and created in reverse: for /a/b/c with only /a present, the
  // list is /a/b/c, /a/b and /a/b is made first.
  std::vector<fs::path> missing;
  for (fs::path p = target;;) {
    struct stat st {};
    // An error other than ENOENT also ends the climb; the calls below then report it.
    if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(p);
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) break;
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      // Something else may have created the folder since the lstat; the checks on the target below
      // still apply.
      if (errno != EEXIST) return std::unexpected(last_error());
    } else if (::chmod(it->c_str(), 0700) != 0) {  // undo a strange umask
      return std::unexpected(last_error());
    }
  }

  struct stat link {};
  if (::lstat(target.c_str(), &link) != 0) return std::unexpected(last_error());
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // The user's own link may stand in for the folder and is followed; a link owned by another user
  // is refused.
  if (S_ISLNK(link.st_mode)) {
    if (link.st_uid != ::geteuid()) {
      return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    }
  } else {
    // If a link takes the folder's place after the lstat, the open fails instead of following it.
    flags |= O_NOFOLLOW;
  }
  int fd = ::open(target.c_str(), flags);
  if (fd < 0) {
    std::error_code ec = last_error();
    if (errno == ELOOP) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(ec);
  }
  struct stat st {};
  std::error_code ec;
  // Type, owner and mode are read from the descriptor that fchmod changes, so the checks and the
  // change concern the same folder. The owner is checked before the mode is touched.
  if (::fstat(fd, &st) != 0) {
    ec = last_error();
  } else if (!S_ISDIR(st.st_mode)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  } else if (st.st_uid != ::geteuid()) {
    ec = std::make_error_code(std::errc::operation_not_permitted);
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    ec = last_error();
  }
  ::close(fd);
  if (ec) return std::unexpected(ec);
  return {};
}

// The line "36 25 8:1 / /mnt/d rw - ext4 /dev/sda1 rw" has its separator at field 6 and yields
// 8:1, /mnt/d and ext4. Optional fields before the dash only move sep further right. Lines that do
// not fit this form are skipped without an error.
std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);

    std::vector<std::string_view> fields;
    // Ends when pos passes the line's length by one. Repeated spaces produce no empty fields.
    for (std::size_t pos = 0; pos <= line.size();) {
      std::size_t sp = line.find(' ', pos);
      if (sp == std::string_view::npos) sp = line.size();
      if (sp > pos) fields.push_back(line.substr(pos, sp - pos));
      pos = sp + 1;
    }
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::size_t sep = 6;
    while (sep < fields.size() && fields[sep] != "-") ++sep;
    if (fields.size() < 7 || sep + 1 >= fields.size()) continue;
    if (fields[2].find(':') == std::string_view::npos || fields[4].empty() || fields[4][0] != '/') continue;
    // Entries keep the order of the text, on which mount_holding relies for mounts stacked at one
    // point.
    out.push_back({std::string(fields[2]), fs::path(unescape_mount_field(fields[4])),
                   unescape_mount_field(fields[sep + 1])});
  }
  return out;
}

std::vector<MountEntry> read_mounts() {
  auto text = read_file("/proc/self/mountinfo", 64 << 20);
  if (!text) return {};
  return parse_mountinfo(*text);
}

// The order decides: a disc file system on a removable device is CdRom, not Removable. Magic
// number or type name alone is enough for a match; network systems built on FUSE share its magic
// number, so only the name tells them apart.
DriveKind classify_drive(std::uint64_t fs_magic, std::string_view fs_type, bool removable_device) {
  if (contains(kRemoteMagic, fs_magic) || contains(kRemoteTypes, fs_type)) return DriveKind::Remote;
  if (contains(kCdMagic, fs_magic) || contains(kCdTypes, fs_type)) return DriveKind::CdRom;
  if (removable_device) return DriveKind::Removable;
  // Plain FUSE gives no hint of what lies behind it. A subtype absent from the lists, such as
  // "fuse.x", falls through to Fixed.
  if (fs_magic == FUSE_SUPER_MAGIC && (fs_type.empty() || fs_type == "fuse")) return DriveKind::Unknown;
  return DriveKind::Fixed;
}

DriveKind drive_kind(const fs::path& folder) {
  auto ancestor = existing_ancestor(folder);
  if (!ancestor) return DriveKind::NoRoot;
  struct statfs sf {};
  struct stat st {};
  // Both calls follow links, so an ancestor that is a dangling link passes the lstat before but
  // ends here as NoRoot.
  if (::statfs(ancestor->c_str(), &sf) != 0 || ::stat(ancestor->c_str(), &st) != 0) {
    return DriveKind::NoRoot;
  }
  // Where f_type is a signed 32-bit field, a magic number with its top bit set would be
  // sign-extended by the cast; the mask restores the value the list holds.
  const auto magic = static_cast<std::uint64_t>(sf.f_type) & 0xffffffffu;
  // The mount table holds resolved paths, so a path through a link would match the wrong entry.
  const fs::path resolved = real_path(*ancestor).value_or(*ancestor);
  const auto mounts = read_mounts();
  const MountEntry* entry = mount_holding(mounts, resolved);
  return classify_drive(magic, entry ? std::string_view(entry->fs_type) : std::string_view{},
                        block_device_removable(st.st_dev));
}

std::optional<std::uint64_t> free_bytes(const fs::path& folder) {
  auto ancestor = existing_ancestor(folder);
  if (!ancestor) return std::nullopt;
  struct statvfs sv {};
  if (::statvfs(ancestor->c_str(), &sv) != 0) return std::nullopt;
  // f_bavail counts in f_frsize units and leaves out blocks reserved for privileged users; f_bsize
  // steps in if that size is zero. 1000 blocks of 4096 give 4,096,000 bytes.
  const std::uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  const std::uint64_t blocks = sv.f_bavail;
  // Dividing first detects a product beyond 64 bits without computing it; the result is then
  // capped at the maximum.
  if (unit != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / unit) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * unit;
}

bool is_mount_point(const fs::path& folder) {
  auto resolved = real_path(folder);
  if (!resolved) return false;
  if (*resolved == "/") return true;
  const auto mounts = read_mounts();
  // A table with entries settles the question, since it also shows bind mounts, whose device
  // number can equal that of the parent folder.
  if (!mounts.empty()) {
    for (const auto& m : mounts) {
      if (m.mount_point == *resolved) return true;
    }
    return false;
  }
  // No mount table (no /proc): a folder on another device than its parent.
  struct stat self {}, parent {};
  if (::stat(resolved->c_str(), &self) != 0 || ::stat(resolved->parent_path().c_str(), &parent) != 0) {
    return false;
  }
  return self.st_dev != parent.st_dev;
}

std::optional<fs::path> mount_point_of(const fs::path& path) {
  auto ancestor = existing_ancestor(path);
  if (!ancestor) return std::nullopt;
  const fs::path resolved = real_path(*ancestor).value_or(*ancestor);
  const auto mounts = read_mounts();
  // The entry for "/" matches every absolute path, so the climb below is reached only when the
  // table has no fitting entry.
  if (const MountEntry* entry = mount_holding(mounts, resolved)) return entry->mount_point;
  // No mount table: climb while the parent is on the same device.
  fs::path p = resolved;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  for (;;) {
    fs::path parent = p.parent_path();
    struct stat up {};
    // Stops at the last folder on the starting device, or at "/", which is its own parent. A
    // parent that cannot be examined also ends the climb.
    if (parent == p || ::stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) return p;
    p = std::move(parent);
  }
}

}  // namespace sarvo::platform
