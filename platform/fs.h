// File-system facts the core asks about folders: what kind of entry a path
// names, its resolved form, private folders, mount points, what kind of drive
// holds a folder and how much room is left there. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace sarvo::platform {

enum class EntryKind : std::uint8_t { none, file, directory, symlink, other };

// follow_links false looks at the entry itself (a link at the end is a
// symlink); true looks through links. Any failure reads as none.
[[nodiscard]] EntryKind entry_kind(const std::filesystem::path& path, bool follow_links);

// The absolute path with every link, "." and ".." resolved (realpath); none
// when the entry does not exist or a component cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> real_path(const std::filesystem::path& path);

// Creates the folder and any missing parents with mode 0700. An existing
// folder must be owned by this user (else operation_not_permitted) and loses
// any group or other permission bits; something other than a folder there is
// not_a_directory. A link at the end is followed only when this user owns it,
// so a link planted in a shared folder cannot redirect us.
[[nodiscard]] std::expected<void, std::error_code> make_private_dir(
    const std::filesystem::path& path);

// What the folder check and the service need to know about a drive. The
// values are fixed: they travel between programs as small integers.
enum class DriveKind : std::uint8_t {
  Fixed = 0, Removable = 1, Remote = 2, CdRom = 3, NoRoot = 4, Unknown = 5
};

// One line of the mount table.
struct MountEntry {
  std::string device;                // "major:minor" of the mounted file system
  std::filesystem::path mount_point; // escapes such as "\040" decoded
  std::string fs_type;               // as the table spells it, e.g. "ext4", "fuse.sshfs"
  bool operator==(const MountEntry&) const = default;
};

// Reads the text of /proc/self/mountinfo; malformed lines are skipped.
[[nodiscard]] std::vector<MountEntry> parse_mountinfo(std::string_view text);
// This process's mount table; empty when it cannot be read.
[[nodiscard]] std::vector<MountEntry> read_mounts();

// The drive kind of a file system from its statfs magic number, its mount
// table type and whether its block device is marked removable. Network file
// systems (NFS, SMB/CIFS, AFS, Ceph, Coda, network FUSE types) are Remote,
// ISO 9660 and UDF are CdRom, a FUSE mount of unknown type is Unknown.
[[nodiscard]] DriveKind classify_drive(std::uint64_t fs_magic, std::string_view fs_type,
                                       bool removable_device);

// The kind of drive holding the folder, judged on its nearest existing
// ancestor (the folder need not exist yet); NoRoot when no ancestor can be
// asked.
[[nodiscard]] DriveKind drive_kind(const std::filesystem::path& folder);

// Bytes available to this user on the file system holding the folder (or its
// nearest existing ancestor): f_bavail x f_frsize. None when it cannot be asked.
[[nodiscard]] std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder);

// True for "/" and for any folder that a file system is mounted on. False for
// a path that does not exist.
[[nodiscard]] bool is_mount_point(const std::filesystem::path& folder);

// The mount point of the file system holding the path's nearest existing
// ancestor; none when no ancestor exists.
[[nodiscard]] std::optional<std::filesystem::path> mount_point_of(
    const std::filesystem::path& path);

}  // namespace sarvo::platform
