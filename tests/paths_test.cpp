/*
 * Checks the path helpers of the core against real folders: where the data folder lands, how an
 * instance id and a comparison key come from a path, which folders may be synced, and how paths
 * are made normal, canonical or relative. The fixture clears a list of environment variables, so a
 * test sets just what it needs through env() and builds its files below root_. Many tests are
 * tables whose rows give an input and the exact value expected, with SCOPED_TRACE naming the row
 * that failed. The environment belongs to the whole process, so these tests can't run side by side
 * in one process.
 */
#include "core/src/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <random>

#include "platform/env.h"
#include "platform/fs.h"
#include "tests/support/files.h"

namespace sarvo::core {
namespace {

namespace fs = std::filesystem;
using platform::get_env;
using platform::set_env;
using platform::unset_env;

// A variable that a test sets through env() has to be listed here, since SetUp and TearDown save,
// clear and restore these names and no others. Otherwise a value from the developer's own session,
// such as HOME, could decide what data_dir() or protected_folders() returns.
constexpr std::string_view kEnvNames[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME",     "TMPDIR",
                                          "USERPROFILE",  "SARVO_PIPE",    "OneDrive", "OneDriveConsumer",
                                          "OneDriveCommercial"};

// Each test gets its own folder and an environment with none of the variables
// above set; the previous values come back afterwards.
class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saving has to come before clearing, as afterwards there is no old value left to read. An
    // entry without a value tells TearDown to unset the name instead of setting it to the empty
    // text.
    for (auto name : kEnvNames) saved_.emplace_back(name, get_env(name));
    for (auto name : kEnvNames) unset_env(name);
    // Links in the temporary folder's own path are resolved here. Otherwise the expected paths
    // built from root_ would still hold the link while canonical_path() returned its target.
    root_ = fs::canonical(tmp_.path());
  }
  void TearDown() override {
    // Names that had no value are unset again, or a HOME or SARVO_PIPE set by one test would stay
    // for the tests that run after it in the process.
    for (const auto& [name, value] : saved_) {
      if (value) {
        set_env(name, *value);
      } else {
        unset_env(name);
      }
    }
  }
  // The stream is a temporary, so the file is written and closed when the statement ends. The
  // parent folder has to exist already, since opening a stream creates no folders.
  static void write(const fs::path& p) { std::ofstream(p) << "x"; }
  // Unset for nullopt, else set (possibly to the empty text).
  static void env(std::string_view name, std::optional<std::string> value) {
    if (value) {
      set_env(name, *value);
    } else {
      unset_env(name);
    }
  }

  test_support::TempDir tmp_{"sarvo-paths"};
  fs::path root_;
  std::vector<std::pair<std::string_view, std::optional<std::string>>> saved_;
};

// The rows show the order of choice: LOCALAPPDATA if it has text, XDG_DATA_HOME if it is absolute,
// .local/share below HOME, TMPDIR, and at last /tmp. With LOCALAPPDATA unset, "rel/xdg" and a HOME
// of root_/home, the relative value is passed over and the result is
// root_/home/.local/share/Sarvo.
TEST_F(Paths, DataFolderFollowsTheEnvironment) {
  const std::string r = root_.string();
  struct Case {
    std::string_view name;
    std::optional<std::string> local, xdg, home, tmpdir;
    fs::path want;
  };
  const Case cases[] = {
      {"LOCALAPPDATA first", r + "/local", r + "/xdg", r + "/home", r, root_ / "local" / "Sarvo"},
      {"trailing separator", r + "/local/", std::nullopt, r + "/home", r, root_ / "local" / "Sarvo"},
      {"empty LOCALAPPDATA counts as missing", "", r + "/xdg", r + "/home", r, root_ / "xdg" / "Sarvo"},
      {"relative XDG_DATA_HOME is ignored", std::nullopt, "rel/xdg", r + "/home", r,
       root_ / "home" / ".local" / "share" / "Sarvo"},
      {"empty XDG_DATA_HOME is ignored", std::nullopt, "", r + "/home", r,
       root_ / "home" / ".local" / "share" / "Sarvo"},
      {"temporary folder only when none is set", "", std::nullopt, "", r, root_ / "Sarvo"},
      {"default temporary folder", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp/Sarvo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All four variables are set or unset in each row, so no value carries over from the row
    // before.
    env("LOCALAPPDATA", c.local);
    env("XDG_DATA_HOME", c.xdg);
    env("HOME", c.home);
    env("TMPDIR", c.tmpdir);
    EXPECT_EQ(data_dir(), c.want);
    // The id without an argument must follow the current environment too. An id kept from an
    // earlier row would fail here as soon as the expected folder changes.
    EXPECT_EQ(instance_id(), instance_id_for(c.want));
  }
  EXPECT_TRUE(fs::is_empty(root_));  // nothing was created
}

// The spellings in a row must share one id, so slash and backslash count as the same character,
// letter case is ignored and separators at the end are dropped. The ids are literals, 6 bytes as
// 12 hex digits, so a change in the folding or hashing fails here even if the spellings still
// agree with each other.
TEST(InstanceId, IgnoresSeparatorsCaseAndTrailingSeparators) {
  struct Case {
    std::vector<std::string> spellings;
    std::string_view id;  // first 6 bytes of SHA-256 over the folded text
  };
  // A hex escape takes in every hex digit that follows it. The escapes here end because the next
  // character is not one, such as the "s" after \xb0; a letter from a to f in that place would
  // have to start a new literal.
  const Case cases[] = {
      {{"/home/a/.local/share/Sarvo", "\\home\\a\\.local\\share\\Sarvo\\", "/HOME/A/.LOCAL/SHARE/SARVO//",
        "/home/a/.local/share/Sarvo\\/"},
       "f9884e0c168a"},
      {{"C:/Users/A/AppData/Local/Sarvo", "c:\\users\\a\\appdata\\local\\sarvo\\",
        "C:\\Users\\A\\AppData\\Local\\Sarvo"},
       "f31e45ce99a5"},
      // Full lower-casing: capital dotted I becomes i and a combining dot.
      {{"/home/\xc4\xb0stanbul/Sarvo", "/HOME/\xc4\xb0STANBUL/SARVO", "/home/i\xcc\x87stanbul/sarvo"},
       "69d44552cdcb"},
      // Bytes that are not UTF-8 count as U+FFFD.
      {{"/a/\xff/Sarvo", "/a/\xef\xbf\xbd/Sarvo"}, "339dd7083486"},
  };
  for (const auto& c : cases) {
    for (const auto& s : c.spellings) {
      SCOPED_TRACE(s);
      EXPECT_EQ(instance_id_for(s), c.id);
    }
  }
  // Plain "i" lacks the combining dot that lower-casing the dotted capital leaves behind, so this
  // is a different folder and needs a different id.
  EXPECT_NE(instance_id_for("/home/istanbul/Sarvo"), "69d44552cdcb");
}

// An override counts only if it has text and is valid UTF-8; otherwise the result is the same as
// for an unset variable. The byte \xff can't occur in UTF-8, while \xc3\xa9 is one two-byte letter
// and comes back unchanged.
TEST_F(Paths, PipeNameOverride) {
  const struct {
    std::optional<std::string> value, want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"sarvo-\xff", std::nullopt},  // not valid UTF-8
      {"sarvo-test-7", "sarvo-test-7"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    env("SARVO_PIPE", c.value);
    EXPECT_EQ(pipe_name_override(), c.want);
  }
}

TEST_F(Paths, ProtectedFoldersComeFromTheEnvironment) {
  const std::string r = root_.string();
  env("LOCALAPPDATA", r + "/local");
  env("HOME", r + "/home");
  env("OneDrive", r + "/od");
  // A variable set to the empty text must add no root: three are set here, but two roots are
  // expected below. An empty root would be a hazard, as is_same_or_inside() takes the empty key as
  // holding every path.
  env("OneDriveConsumer", "");
  env("OneDriveCommercial", r + "/odc");
  ProtectedFolders pf = protected_folders();
  EXPECT_EQ(pf.data_folder, root_ / "local" / "Sarvo");
  const std::vector<fs::path> system = {"/bin", "/boot", "/dev",  "/etc", "/lib", "/lib64",
                                        "/proc", "/run", "/sbin", "/sys", "/usr", "/var"};
  EXPECT_EQ(pf.system_folders, system);
  EXPECT_EQ(pf.onedrive_roots, (std::vector<fs::path>{root_ / "od", root_ / "odc"}));
  // /proc/self/exe links to the running test binary, so the expected folder is right for any build
  // folder.
  EXPECT_EQ(pf.program_folder, fs::canonical("/proc/self/exe").parent_path());
  EXPECT_EQ(pf.user_folder, root_ / "home");
  // The drive test comes back empty and is for the caller to fill in. FolderCheck shows that
  // check_sync_folder() then leaves the drive rules out.
  EXPECT_FALSE(pf.drive_kind);

  // The environment is read on each call. USERPROFILE wins over HOME if it has text, an empty one
  // falls back to HOME, and with neither the user folder is nullopt, not an empty path.
  env("USERPROFILE", r + "/profile");
  EXPECT_EQ(protected_folders().user_folder, root_ / "profile");
  env("USERPROFILE", "");
  EXPECT_EQ(protected_folders().user_folder, root_ / "home");
  env("HOME", std::nullopt);
  EXPECT_EQ(protected_folders().user_folder, std::nullopt);
}

// The folder check's rules in order, each reached by a real folder or file.
TEST_F(Paths, FolderCheck) {
  const fs::path home = root_ / "home" / "me";
  fs::create_directories(home / "Docs");
  fs::create_directories(root_ / "data" / "Sarvo" / "logs");
  fs::create_directories(root_ / "prog");
  fs::create_directories(root_ / "sys" / "home" / "me");
  write(home / "file.txt");
  fs::create_directory_symlink(home / "Docs", home / "docs-link");
  // The link's own path lies below root_, so the system folder rule can match only once the link
  // is resolved. The expected message therefore names /etc and not the link.
  fs::create_directory_symlink("/etc", root_ / "to-etc");
  // The target is never created, so the link exists but leads nowhere. The check must refuse it
  // like a file instead of taking it for a folder yet to be made.
  fs::create_symlink(root_ / "gone", home / "dangling");

  ProtectedFolders pf;
  pf.data_folder = root_ / "data" / "Sarvo";
  pf.system_folders = {"/bin", "/boot", "/dev",  "/etc", "/lib", "/lib64",
                       "/proc", "/run", "/sbin", "/sys", "/usr", "/var"};
  pf.program_folder = root_ / "prog";
  pf.user_folder = home;
  std::vector<fs::path> handed;
  // Stands in for real drives by mapping names directly below root_ to drive kinds. The comparison
  // is of raw text, so "net" would also match a folder called "network"; new folders in this test
  // must not start with one of these names.
  pf.drive_kind = [&](const fs::path& folder) {
    handed.push_back(folder);
    auto under = [&](std::string_view name) { return folder.native().starts_with((root_ / name).native()); };
    if (under("net")) return DriveKind::Remote;
    if (under("cd")) return DriveKind::CdRom;
    if (under("unplugged")) return DriveKind::NoRoot;
    if (under("stick")) return DriveKind::Removable;
    if (under("odd")) return DriveKind::Unknown;
    return DriveKind::Fixed;
  };

  const std::string r = root_.string();
  // The message for an unavailable drive names the mount point, which depends on the machine, so
  // it is looked up here. The result is dereferenced at once, so root_ must have a mount point.
  const std::string drive = platform::mount_point_of(root_)->string();
  const std::string user_sys_inside = (root_ / "sys" / "home" / "me" / "Sync").string();
  // The first rule that matches decides the message. "/proc/" is both a mount point and a listed
  // system folder, yet the whole-drive text is expected, since that rule comes earlier.
  struct Case {
    std::string_view step;
    std::string path;
    std::optional<std::string> want;
    // With false, a drive that is not there is no reason to refuse: /unplugged/Sync gives a
    // message with the default and nullopt with false.
    bool require_drive = true;
  };
  // The NUL row passes the length 4, as a string built from the bare literal would end at the NUL
  // and hold just "/a". The bytes \xe3\x80\x80 are U+3000, a wide space, so trimming has to know
  // more than the ASCII spaces.
  const Case cases[] = {
      {"empty", "", "Choose a folder first."},
      {"spaces only", " \t \xe3\x80\x80", "Choose a folder first."},
      {"holds NUL", r + std::string("/a\0b", 4), "That is not a valid folder path."},
      {"bare name", "Documents", "Enter the full path of a folder, for example /home/you/Sarvo."},
      {"home shorthand", "~/Sarvo", "Enter the full path of a folder, for example /home/you/Sarvo."},
      {"backslashes are names", "\\\\server\\share",
       "Enter the full path of a folder, for example /home/you/Sarvo."},
      {"network drive", r + "/net/Sync",
       "That folder is on a network drive. Choose a folder on this computer or on a drive plugged into it."},
      {"optical drive", r + "/cd/Sync", "That folder is on a CD/DVD drive, which can't be synced."},
      {"unplugged drive", r + "/unplugged/Sync", "The drive " + drive + " is not available."},
      {"unplugged drive while resuming", r + "/unplugged/Sync", std::nullopt, false},
      {"a file", (home / "file.txt").string(), "That is a file, not a folder."},
      {"a dangling link", (home / "dangling").string(), "That is a file, not a folder."},
      {"a file above", (home / "file.txt" / "sub" / "x").string(),
       (home / "file.txt").string() + " is a file, not a folder."},
      {"the root", "/", "A whole drive can't be synced. Choose (or create) a folder on it, for example a \"Sarvo\" folder."},
      {"a mount point", "/proc/", "A whole drive can't be synced. Choose (or create) a folder on it, for example a \"Sarvo\" folder."},
      {"the user folder", home.string() + "/",
       "Your whole user folder can't be synced (it holds program settings and caches that change all the time). "
       "Choose a folder inside it, for example Documents or a new \"Sarvo\" folder."},
      {"user folder in other letter case", r + "/HOME/Me",
       "Your whole user folder can't be synced (it holds program settings and caches that change all the time). "
       "Choose a folder inside it, for example Documents or a new \"Sarvo\" folder."},
      {"holds the user folder", r + "/home",
       "This folder holds whole user folders. Choose a folder inside your own user folder instead."},
      {"the data folder", r + "/data/Sarvo",
       "This folder holds Sarvo's own data and logs (" + r + "/data/Sarvo), which change all the time. Choose another folder."},
      {"inside the data folder", r + "/data/Sarvo/logs/new",
       "This folder holds Sarvo's own data and logs (" + r + "/data/Sarvo), which change all the time. Choose another folder."},
      {"around the data folder", r + "/data",
       "This folder holds Sarvo's own data and logs (" + r + "/data/Sarvo), which change all the time. Choose another folder."},
      {"the program folder", r + "/prog", "This folder holds the Sarvo program itself. Choose another folder."},
      {"inside the program folder", r + "/prog/new", "This folder holds the Sarvo program itself. Choose another folder."},
      {"inside a system folder", "/usr/share/sarvo-test-new",
       "/usr/share/sarvo-test-new is a system or program folder and can't be synced. Choose another folder."},
      {"system folder through a link", r + "/to-etc", "/etc is a system or program folder and can't be synced. Choose another folder."},
      {"below /run", "/run/sarvo-test", "/run/sarvo-test is a system or program folder and can't be synced. Choose another folder."},
      {"a plain folder", (home / "Docs").string(), std::nullopt},
      {"trimmed", "  " + (home / "Docs").string() + " \n", std::nullopt},
      {"not there yet", (home / "Docs" / "New" / "Deeper").string(), std::nullopt},
      {"a link to a folder", (home / "docs-link").string(), std::nullopt},
      {"removable drive", r + "/stick/Sync", std::nullopt},
      {"unknown drive", r + "/odd/Sync", std::nullopt},
      {"a drive under /run/media", "/run/media/sarvo-test/Disk/Sarvo", std::nullopt},
  };
  // Two results are easy to break. /HOME/Me does not exist here but is refused as the user folder,
  // because letter case is ignored. A folder below /run/media passes although /run is a system
  // folder, since removable drives are mounted there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(check_sync_folder(c.path, pf, c.require_drive), c.want);
  }

  // The drive test is handed the chosen folder itself, in its lexical form.
  handed.clear();
  EXPECT_EQ(check_sync_folder(" " + home.string() + "/Docs/./New/ ", pf, true), std::nullopt);
  // The list must hold exactly one entry, so the drive test runs once per check. The spaces, "./"
  // and the last slash are gone, although New does not exist on disk.
  EXPECT_EQ(handed, (std::vector<fs::path>{home / "Docs" / "New"}));

  // Without a drive test, and with the real one, the usual folders pass.
  pf.drive_kind = nullptr;
  EXPECT_EQ(check_sync_folder(r + "/net/Sync", pf, true), std::nullopt);
  // This asks about the drive that really holds the temporary folder, so the line needs that
  // folder to be on a local drive.
  pf.drive_kind = platform::drive_kind;
  EXPECT_EQ(check_sync_folder((home / "Docs").string(), pf, true), std::nullopt);

  // A user folder kept below a system folder is still the user's own.
  pf.system_folders = {root_ / "sys"};
  // The user folder lies deeper than the system folder, so .../sys/home/me/Sync passes, while
  // .../sys/other is outside it and stays refused.
  pf.user_folder = root_ / "sys" / "home" / "me";
  EXPECT_EQ(check_sync_folder(user_sys_inside, pf, true), std::nullopt);
  EXPECT_EQ(check_sync_folder(r + "/sys/other", pf, true),
            r + "/sys/other is a system or program folder and can't be synced. Choose another folder.");
  pf.user_folder = root_ / "sys";  // unless it is the system folder itself
  EXPECT_EQ(check_sync_folder(r + "/sys/other", pf, true),
            r + "/sys/other is a system or program folder and can't be synced. Choose another folder.");
}

// normalize_path() and path_key() work on the text alone, so these paths need not exist. In
// "/a/../../b" the first ".." removes "a" and the second has nothing left to remove and is
// dropped, which gives "/b".
TEST_F(Paths, LexicalFormsAndKeys) {
  const struct {
    fs::path in;
    fs::path normal;
    // Lower-cased, with slashes only and none at the end. The root therefore has the empty key,
    // which is_same_or_inside() takes as holding every path.
    std::string key;
  } cases[] = {
      {"/a/./b//c/", "/a/b/c", "/a/b/c"},
      {"/a/../../b", "/b", "/b"},
      {"/..", "/", ""},
      {"/", "/", ""},
      {"//srv/share", "/srv/share", "/srv/share"},
      {"a/../../b", "b", "b"},
      {".", "", ""},
      {"", "", ""},
      {"/Home/Me/", "/Home/Me", "/home/me"},
      {"/a\\B\\", "/a\\B\\", "/a/b"},  // "\" is a name character, but keys fold it
      {"/\xc4\xb0/\xce\xa3", "/\xc4\xb0/\xce\xa3", "/i\xcc\x87/\xcf\x83"},
      {"/x/\xff", "/x/\xff", "/x/\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The native texts are compared because fs::path equality goes by elements and takes "/a//b"
    // and "/a/b" as equal, which would hide a doubled separator.
    EXPECT_EQ(normalize_path(c.in).native(), c.normal.native());
    EXPECT_EQ(path_key(c.in), c.key);
  }

  // A shared beginning is not enough: "/ab" starts with "/a" but is not inside it, as the match
  // must end at a separator or at the end of the text.
  const struct {
    std::string_view a, b;
    bool want;
  } inside[] = {
      {"/a/b", "/a", true}, {"/a", "/a", true},     {"/ab", "/a", false}, {"/a", "/a/b", false},
      {"/a", "", true},     {"", "", true},         {"/a/", "/a", true},  {"/b/a", "/a", false},
  };
  for (const auto& c : inside) {
    SCOPED_TRACE(std::string(c.a) + " in " + std::string(c.b));
    EXPECT_EQ(is_same_or_inside(c.a, c.b), c.want);
  }

  // Groups are counted from the right, so 1234567 becomes 1, 234 and 567. The largest 64-bit value
  // has 20 digits and gets six commas.
  const struct {
    std::uint64_t n;
    std::string_view text;
  } groups[] = {{0, "0"},
                {999, "999"},
                {1000, "1,000"},
                {123456, "123,456"},
                {1234567, "1,234,567"},
                {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"}};
  for (const auto& c : groups) EXPECT_EQ(group_thousands(c.n), c.text);
}

// The ancestor is the deepest part of the path that exists, and a link counts as existing even if
// its target is gone. The canonical form resolves links and keeps the part not yet there:
// link/new/deeper has the ancestor link and becomes real/new/deeper.
TEST_F(Paths, AncestorsAndCanonicalForms) {
  fs::create_directories(root_ / "real" / "Docs");
  write(root_ / "file");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  fs::create_symlink(root_ / "gone", root_ / "dangling");

  const struct {
    fs::path in;
    std::optional<fs::path> ancestor;
    fs::path canonical;
  } cases[] = {
      {root_ / "real" / "Docs", root_ / "real" / "Docs", root_ / "real" / "Docs"},
      {root_ / "missing" / "a" / "", root_, root_ / "missing" / "a"},
      {root_ / "file" / "x", root_ / "file", root_ / "file" / "x"},
      {root_ / "link" / "new" / "deeper", root_ / "link", root_ / "real" / "new" / "deeper"},
      {root_ / "link" / ".." / "link" / "Docs", root_ / "link" / "Docs", root_ / "real" / "Docs"},
      {root_ / "dangling", root_ / "dangling", root_ / "dangling"},  // unresolvable: lexical form
      {"/sarvo-no-such-folder/x", fs::path("/"), "/sarvo-no-such-folder/x"},
      {"sarvo-no-such/rel", std::nullopt, "sarvo-no-such/rel"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(nearest_existing_ancestor(c.in), c.ancestor);
    EXPECT_EQ(canonical_path(c.in), c.canonical);
  }
}

// Data and data must be two folders, so this test needs a file system that tells letter case
// apart. path_key() would fold both to one key, and "Data\A" to a path inside it, so
// relative_path() can't decide by keys alone.
TEST_F(Paths, RelativePaths) {
  fs::create_directories(root_ / "Data" / "A");
  fs::create_directories(root_ / "data" / "A");
  fs::create_directories(root_ / "Other");
  fs::create_directory_symlink(root_ / "Data", root_ / "data-link");
  const fs::path data = root_ / "Data";
  // The path of root_ without its leading slash, which is what a path relative to "/" starts with:
  // /tmp/t would give tmp/t/Data/A.
  const std::string below_root = root_.relative_path().string();
  const struct {
    fs::path path, root;
    // The empty text means that the path is the root itself, and nullopt that it lies outside.
    // Callers have to keep the two apart.
    std::optional<std::string> want;
  } cases[] = {
      {data / "A" / "b.txt", data, "A/b.txt"},
      {data / "A" / "new" / "c.txt", data.string() + "/", "A/new/c.txt"},
      {data, data, ""},
      {root_ / "Other", data, std::nullopt},
      {root_ / "Datax" / "A", data, std::nullopt},
      {data / "A", "/", below_root + "/Data/A"},
      {root_ / "data" / "A", data, std::nullopt},  // another folder here, despite the case
      {root_ / "Data\\A", data, std::nullopt},
      {root_ / "data-link" / "A", data, "A"},
      {data / ".." / "Data" / "A", data, "A"},
      {data, data / "A", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " under " + c.root.string());
    EXPECT_EQ(relative_path(c.path, c.root), c.want);
  }
}

TEST_F(Paths, DataFolderIsCreatedPrivate) {
  env("LOCALAPPDATA", (root_ / "local").string());
  const fs::path folder = data_dir();
  ASSERT_TRUE(ensure_data_dir(folder).has_value());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all);
  // The parent did not exist either, so the same call made it, and it must be closed to group and
  // others like the folder itself.
  EXPECT_EQ(fs::status(root_ / "local").permissions() & fs::perms::mask, fs::perms::owner_all);
  EXPECT_TRUE(ensure_data_dir(folder).has_value());  // again: nothing to do

  write(root_ / "taken");
  // A file already has this name, so no folder can be made. The error says in message() what was
  // attempted and keeps the reason in causes().
  const auto refused = ensure_data_dir(root_ / "taken");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "could not set up the data folder " + (root_ / "taken").string());
  EXPECT_EQ(refused.error().causes(),
            std::vector<std::string>{(root_ / "taken").string() + " is not a folder"});
}

}  // namespace
}  // namespace sarvo::core
