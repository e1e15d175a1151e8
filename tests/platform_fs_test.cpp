/*
 * Checks what the platform layer reports about drives, mounts, folders, environment variables and
 * the running program. Drive classification and mount-table parsing are fed literal values, so
 * apart from one look at the live table they give the same result on any machine. The fixture's
 * tests work in a temporary folder and on live paths such as / and /proc. Within a test, later
 * steps reuse entries made by earlier ones, so their order matters. The environment test changes
 * process-wide variables and puts TMPDIR back at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/files.h"

namespace sarvo::platform {
namespace {

namespace fs = std::filesystem;

class PlatformFs : public ::testing::Test {
 protected:
  static void write(const fs::path& p, std::string_view text = "x") { std::ofstream(p) << text; }
  static fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

  test_support::TempDir tmp_{"sarvo-platform", test_support::kOpenFolder};
  fs::path root_ = tmp_.path();
};

// The inputs can disagree, and the cases fix which one wins. Network and optical types beat the
// removable flag: nfs with the flag set stays Remote and udf stays CdRom, while ext4 turns
// Removable. FUSE has one magic for many file systems, so its type text decides: fuse.sshfs is
// Remote, fuse.gocryptfs Fixed, and a bare or empty type Unknown.
TEST(DriveClassification, ByMagicTypeAndRemovableFlag) {
  // Magic numbers as statfs reports them.
  constexpr std::uint64_t kExt4 = 0xEF53, kTmpfs = 0x01021994, kVfat = 0x4d44, kNfs = 0x6969,
                          kCifs = 0xFF534D42, kSmb2 = 0xFE534D42, kAfs = 0x5346414F, kCeph = 0x00C36400,
                          kFuse = 0x65735546, kIso = 0x9660, kUdf = 0x15013346;
  struct Case {
    std::uint64_t magic;
    std::string_view type;
    bool removable;
    DriveKind kind;
  };
  const Case cases[] = {
      {kExt4, "ext4", false, DriveKind::Fixed},
      {kTmpfs, "tmpfs", false, DriveKind::Fixed},
      {kVfat, "vfat", true, DriveKind::Removable},
      {kExt4, "ext4", true, DriveKind::Removable},
      {kNfs, "nfs4", false, DriveKind::Remote},
      {kCifs, "cifs", false, DriveKind::Remote},
      {kSmb2, "smb3", false, DriveKind::Remote},
      {kAfs, "afs", false, DriveKind::Remote},
      {kCeph, "ceph", false, DriveKind::Remote},
      {kNfs, "", false, DriveKind::Remote},  // mount table unreadable: the magic decides
      {kNfs, "nfs", true, DriveKind::Remote},
      {kFuse, "fuse.sshfs", false, DriveKind::Remote},
      {kFuse, "fuse.rclone", false, DriveKind::Remote},
      {kFuse, "fuse.davfs2", false, DriveKind::Remote},
      {kFuse, "fuse.gocryptfs", false, DriveKind::Fixed},
      {kFuse, "fuseblk", false, DriveKind::Fixed},
      {kFuse, "fuse", false, DriveKind::Unknown},
      {kFuse, "", false, DriveKind::Unknown},
      {kIso, "iso9660", false, DriveKind::CdRom},
      {kUdf, "udf", true, DriveKind::CdRom},
      {kIso, "", false, DriveKind::CdRom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.magic << " " << c.type << " " << c.removable);
    EXPECT_EQ(classify_drive(c.magic, c.type, c.removable), c.kind);
  }
  // The numbers themselves are pinned, so reordering the enumeration fails here even if all names
  // still match.
  EXPECT_EQ(static_cast<int>(DriveKind::Unknown), 5);
  EXPECT_EQ(static_cast<int>(DriveKind::NoRoot), 4);
}

TEST(MountTable, ParsesLinesAndSkipsMalformedOnes) {
  // The number of optional fields before the lone dash varies (none on the first line, shared:5
  // and master:2 on the second), so the file system type has to be found from the dash, not by
  // counting. Octal escapes are decoded: \040 gives a space and \134 a backslash.
  const std::string text =
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "30 28 0:27 / /dev/pts rw shared:5 master:2 - devpts devpts rw\n"
      "41 28 8:17 / /media/me/My\\040Disk\\134x rw - vfat /dev/sdb1 rw\n"
      "50 28 0:50 / /home/me/remote rw,nosuid - fuse.sshfs me@host:/ rw\n"
      "garbage line\n"
      "51 28 0:51 / /no/separator rw ext4 /dev/x rw\n"
      "52 28 0:52 / relative - ext4 /dev/x rw\n"
      "\n";
  const std::vector<MountEntry> want = {
      {"254:0", "/", "ext4"},
      {"0:27", "/dev/pts", "devpts"},
      {"8:17", "/media/me/My Disk\\x", "vfat"},
      {"0:50", "/home/me/remote", "fuse.sshfs"},
  };
  EXPECT_EQ(parse_mountinfo(text), want);
  EXPECT_TRUE(parse_mountinfo("").empty());
  // The live table has at least the root.
  const auto live = read_mounts();
  EXPECT_TRUE(std::any_of(live.begin(), live.end(), [](const auto& m) { return m.mount_point == "/"; }));
}

TEST_F(PlatformFs, DrivesAndMountsOfLiveFolders) {
  const DriveKind root_kind = drive_kind("/");
  // Either kind passes because the root may sit on a removable disk on some machines.
  EXPECT_TRUE(root_kind == DriveKind::Fixed || root_kind == DriveKind::Removable) << static_cast<int>(root_kind);
  const fs::path scratch = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  EXPECT_EQ(drive_kind(scratch), DriveKind::Fixed);
  // A folder that does not exist yet is judged by its nearest existing ancestor.
  EXPECT_EQ(drive_kind(root_ / "not" / "yet"), drive_kind(root_));
  EXPECT_EQ(drive_kind(""), DriveKind::NoRoot);

  EXPECT_TRUE(free_bytes("/").has_value());
  EXPECT_TRUE(free_bytes(root_ / "not" / "yet").has_value());
  EXPECT_FALSE(free_bytes("").has_value());

  EXPECT_TRUE(is_mount_point("/"));
  EXPECT_TRUE(is_mount_point("/proc"));
  EXPECT_TRUE(is_mount_point("/proc/"));
  EXPECT_FALSE(is_mount_point("/proc/self/fd"));
  EXPECT_FALSE(is_mount_point(root_));
  EXPECT_FALSE(is_mount_point(root_ / "missing"));

  EXPECT_EQ(mount_point_of("/"), fs::path("/"));
  EXPECT_EQ(mount_point_of("/proc/self/status"), fs::path("/proc"));
  EXPECT_EQ(mount_point_of(root_ / "a" / "b"), mount_point_of(root_));
  fs::create_directory_symlink("/proc", root_ / "to-proc");
  // Links are resolved before the mount is looked up: to-proc/self becomes a path under /proc,
  // although its own text lies under the temporary folder.
  EXPECT_EQ(mount_point_of(root_ / "to-proc" / "self"), fs::path("/proc"));
  EXPECT_TRUE(is_mount_point(root_ / "to-proc"));
}

TEST_F(PlatformFs, EntryKindsAndResolvedPaths) {
  fs::create_directory(root_ / "dir");
  write(root_ / "file");
  fs::create_directory_symlink(root_ / "dir", root_ / "link");
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  struct Case {
    fs::path path;
    EntryKind own, followed;
  };
  // own is the kind of the entry itself, followed that of a link's target. A dangling link is
  // therefore symlink and then none, and a path that runs through a regular file is none both
  // times rather than an error.
  const Case cases[] = {
      {root_ / "dir", EntryKind::directory, EntryKind::directory},
      {root_ / "file", EntryKind::file, EntryKind::file},
      {root_ / "link", EntryKind::symlink, EntryKind::directory},
      {root_ / "dangling", EntryKind::symlink, EntryKind::none},
      {root_ / "missing", EntryKind::none, EntryKind::none},
      {root_ / "file" / "below", EntryKind::none, EntryKind::none},
      {"/dev/null", EntryKind::other, EntryKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(entry_kind(c.path, false), c.own);
    EXPECT_EQ(entry_kind(c.path, true), c.followed);
  }
  // The temporary folder may itself be reached through a link, so the expected path starts from
  // its canonical form.
  const fs::path real_root = fs::canonical(root_);
  EXPECT_EQ(real_path(root_ / "link" / "." / ".." / "link"), real_root / "dir");
  EXPECT_EQ(real_path(root_ / "dangling"), std::nullopt);
  EXPECT_EQ(real_path(""), std::nullopt);
}

TEST_F(PlatformFs, PrivateFolders) {
  // Created with every missing parent, each 0700.
  const fs::path nested = root_ / "a" / "b" / "c";
  ASSERT_TRUE(make_private_dir(nested / "").has_value());
  for (const auto& p : {root_ / "a", root_ / "a" / "b", nested}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_EQ(mode(p), fs::perms::owner_all);
  }
  // An existing folder of ours loses group and other access.
  fs::create_directory(root_ / "open");
  // Set explicitly to 0775, since the umask would otherwise affect the starting mode; the call
  // then has to bring it to 0700.
  fs::permissions(root_ / "open", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                      fs::perms::others_exec);
  ASSERT_TRUE(make_private_dir(root_ / "open").has_value());
  EXPECT_EQ(mode(root_ / "open"), fs::perms::owner_all);
  // Our own link to a folder is followed.
  fs::create_directory_symlink(root_ / "open", root_ / "mine");
  EXPECT_TRUE(make_private_dir(root_ / "mine").has_value());

  write(root_ / "file");
  auto refused = make_private_dir(root_ / "file");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::errc::not_a_directory);
  EXPECT_FALSE(make_private_dir(root_ / "file" / "below").has_value());
  EXPECT_FALSE(make_private_dir("").has_value());

  // A link planted by another user is not followed, nor is a folder of
  // theirs taken over (needs root to hand them to uid 65534).
  fs::create_directory(root_ / "theirs");
  fs::create_directory_symlink(root_ / "open", root_ / "planted");
  // The leading id test makes the command fail when the test itself runs as 65534, as the entries
  // would then be our own. With -h the link is handed over and not its target, which stays ours,
  // so the refusal has to come from the link's owner.
  const std::string chown = "[ \"$(id -u)\" != 65534 ] && chown -h 65534 '" + (root_ / "planted").string() + "' '" +
                            (root_ / "theirs").string() + "' 2>/dev/null";
  // Skipping leaves the test function at once, so this part has to stay last.
  if (std::system(chown.c_str()) != 0) GTEST_SKIP() << "cannot hand files to another user here";
  for (const auto& p : {root_ / "planted", root_ / "theirs"}) {
    SCOPED_TRACE(p);
    auto other = make_private_dir(p);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), std::errc::operation_not_permitted);
  }
}

TEST_F(PlatformFs, EnvironmentAndTemporaryFolder) {
  const auto saved_tmpdir = get_env("TMPDIR");
  ASSERT_TRUE(set_env("SARVO_PLATFORM_TEST", ""));
  EXPECT_EQ(get_env("SARVO_PLATFORM_TEST"), std::string());  // empty is not unset
  ASSERT_TRUE(set_env("SARVO_PLATFORM_TEST", "caf\xc3\xa9 \xff"));
  EXPECT_EQ(get_env("SARVO_PLATFORM_TEST"), std::string("caf\xc3\xa9 \xff"));  // bytes kept as they are
  ASSERT_TRUE(unset_env("SARVO_PLATFORM_TEST"));
  EXPECT_EQ(get_env("SARVO_PLATFORM_TEST"), std::nullopt);
  EXPECT_EQ(get_env("A=B"), std::nullopt);
  EXPECT_EQ(get_env(""), std::nullopt);
  EXPECT_FALSE(set_env("A=B", "x"));
  // The view holds three bytes with a NUL in the middle; a C string would end after a, so the
  // value is refused instead of shortened.
  EXPECT_FALSE(set_env("SARVO_PLATFORM_TEST", std::string_view("a\0b", 3)));

  ASSERT_TRUE(set_env("TMPDIR", root_.string()));
  EXPECT_EQ(temp_dir(), root_);
  // An empty TMPDIR counts as unset here, unlike in get_env.
  ASSERT_TRUE(set_env("TMPDIR", ""));
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
  ASSERT_TRUE(unset_env("TMPDIR"));
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));
  if (saved_tmpdir) set_env("TMPDIR", *saved_tmpdir);
}

TEST(Process, ProgramPathIsThisTest) {
  const auto self = program_path();
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(self->is_absolute());
  // Tied to the name of the built executable: renaming the test program means changing this text.
  EXPECT_EQ(self->filename(), "platform_fs_test");
  EXPECT_TRUE(fs::is_regular_file(*self));
}

}  // namespace
}  // namespace sarvo::platform
