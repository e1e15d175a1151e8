// Folder handles walked without following links, fresh files that are never
// made through a link, and renames that never replace by accident.
#include "platform/safe_fs.h"
#include "tests/support/files.h"

#include <cerrno>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sarvo::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own tree: a synced folder with a real folder, a file of one byte and a link
// that leads to a folder outside it. Whatever shows up in or vanishes from "outside" got there
// through the link.
class SafeFs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.emplace("sarvo-safefs").path();
    fs::create_directories(root_ / "sync" / "real");
    fs::create_directories(root_ / "outside");
    // The unnamed stream closes at the end of the statement, so the byte is on disk before the
    // test looks at it.
    std::ofstream(root_ / "sync" / "file") << "f";
    fs::create_directory_symlink(root_ / "outside", root_ / "sync" / "link");
  }
  void TearDown() override { tmp_.reset(); }
  // Optional so that the folder can be dropped and made anew within one test, not only between
  // tests.
  std::optional<test_support::TempDir> tmp_;
  fs::path root_;
};

TEST_F(SafeFs, WalkRefusesLinksAndNonFoldersOnTheWay) {
  struct Case {
    std::string_view name;
    std::vector<std::string> below;
    bool create;
    std::errc code;  // std::errc{} for success
    // Index in below of the name that was refused: for {"real", "none"} it is 1, for {"link", "x"}
    // it is 0. It is not compared on success.
    std::size_t failed_at;
  };
  // The rows share one tree, so the folders made by the second row are still there for the check
  // after the loop.
  const Case cases[] = {
      {"existing folder", {"real"}, false, std::errc{}, 0},
      {"missing folders made", {"real", "a", "b"}, true, std::errc{}, 0},
      {"missing without create", {"real", "none"}, false, std::errc::no_such_file_or_directory, 1},
      {"link at the end", {"link"}, true, std::errc::too_many_symbolic_link_levels, 0},
      {"link on the way", {"link", "x"}, true, std::errc::too_many_symbolic_link_levels, 0},
      {"a file on the way", {"file", "x"}, true, std::errc::not_a_directory, 0},
      {"a name that climbs", {"real", ".."}, false, std::errc::invalid_argument, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FolderHandle::open(root_ / "sync", c.below, c.create);
    if (c.code == std::errc{}) {
      ASSERT_TRUE(got) << got.error().code.message();
      EXPECT_EQ(got->self_info()->kind, EntryKind::directory);
    } else {
      ASSERT_FALSE(got);
      // Error codes are equal only if their categories match too, so the walk must report generic
      // codes and not just the same number.
      EXPECT_EQ(got.error().code, std::make_error_code(c.code));
      EXPECT_EQ(got.error().failed_at, c.failed_at);
    }
  }
  EXPECT_TRUE(fs::is_directory(root_ / "sync/real/a/b"));
  // The rows through the link ask for missing folders to be made. Had the walk followed the link,
  // "x" would now be in here.
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
}

TEST_F(SafeFs, FreshFilesAndRenamesNeverGoThroughOrOverSomething) {
  auto folder = FolderHandle::open(root_ / "sync", {}, false);
  ASSERT_TRUE(folder);
  // Anything at the name, a link included, refuses a fresh file.
  EXPECT_EQ(folder->create_new("link").error(), std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(folder->create_new("file").error(), std::make_error_code(std::errc::file_exists));
  auto made = folder->create_new("new");
  ASSERT_TRUE(made);
  // Compares the open file with what the name leads to now, so the same handle matches "new" and
  // not "file".
  EXPECT_TRUE(folder->holds("new", *made));
  EXPECT_FALSE(folder->holds("file", *made));
  {
    // The stable path may be empty, and then the file is reached by its ordinary name. The inner
    // block closes the stream, so all 7 bytes are written before the size is read.
    std::ofstream out(made->stable_path().empty() ? root_ / "sync/new" : made->stable_path());
    out << "written";
  }
  EXPECT_EQ(folder->info("new", false)->size, 7u);

  // The last argument allows replacing. With false the taken name is refused and the old file
  // keeps its 1 byte; with true the same call succeeds and "file" has 7 bytes.
  EXPECT_EQ(folder->rename("new", *folder, "file", false).error(),
            std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(folder->info("file", false)->size, 1u);
  ASSERT_TRUE(folder->rename("new", *folder, "file", true));
  EXPECT_EQ(folder->info("file", false)->size, 7u);
  // The handle is still open, but its file now goes by another name, so the old name no longer
  // holds it.
  EXPECT_FALSE(folder->holds("new", *made));

  // A folder at the target counts as taken just as a file does.
  EXPECT_EQ(rename_no_replace(root_ / "sync/file", root_ / "sync/real").error(),
            std::make_error_code(std::errc::file_exists));
  ASSERT_TRUE(rename_no_replace(root_ / "sync/file", root_ / "sync/moved"));

  // Removing a link removes the link only.
  ASSERT_TRUE(folder->remove_file("link"));
  EXPECT_TRUE(fs::is_directory(root_ / "outside"));
  // The second removal finds nothing, which shows that the first one really took the link away.
  EXPECT_EQ(folder->remove_file("link").error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

// Where the file system has no no-replace rename (it answers EINVAL, or an old
// kernel ENOSYS), files, links and folders still get their new names, and a
// taken name is still never replaced.
TEST_F(SafeFs, RenamesNeverReplaceWhereTheSystemLacksTheFlag) {
  struct Case {
    std::string_view name;
    int refused;             // what the system's no-replace rename answers; 0: its own answer
    std::string_view from;   // "file" (1 byte), "real" (a folder) or "link" (to a folder)
    std::string_view to;     // a free name, or "taken" (a file of 5 bytes)
    // Picks the rename through an open folder or the one by full paths; both must keep the same
    // rules.
    bool by_handle;
  };
  const Case cases[] = {
      {"system's own rename, file", 0, "file", "moved", true},
      {"file, EINVAL", EINVAL, "file", "moved", true},
      {"file, ENOSYS, by path", ENOSYS, "file", "moved", false},
      {"folder, EINVAL", EINVAL, "real", "moved", true},
      {"folder, EINVAL, by path", EINVAL, "real", "moved", false},
      {"link, EINVAL", EINVAL, "link", "moved", true},
      {"file onto a taken name, EINVAL", EINVAL, "file", "taken", true},
      {"file onto a taken name, by path", ENOSYS, "file", "taken", false},
      {"folder onto a taken name, EINVAL", EINVAL, "real", "taken", true},
      {"link onto a taken name, EINVAL", EINVAL, "link", "taken", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows move or rename the fixture's entries, so each starts from a new tree. The folder
    // handle is opened after this because it must belong to the new tree.
    TearDown();
    SetUp();
    std::ofstream(root_ / "sync/taken") << "taken";
    std::ofstream(root_ / "sync/real/inside") << "in";
    auto folder = FolderHandle::open(root_ / "sync", {}, false);
    ASSERT_TRUE(folder);
    refuse_no_replace_rename_for_tests(c.refused);
    const auto from = std::string(c.from);
    const auto to = std::string(c.to);
    const std::expected<void, std::error_code> got =
        c.by_handle ? folder->rename(from, *folder, to, false) : rename_no_replace(root_ / "sync" / from, root_ / "sync" / to);
    // Reset before the checks: a failing ASSERT leaves the test at once, and the simulated refusal
    // would otherwise still hold for the tests after it.
    refuse_no_replace_rename_for_tests(0);
    const fs::path moved = root_ / "sync" / to;
    if (to == "taken") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), std::make_error_code(std::errc::file_exists));
      EXPECT_EQ(fs::file_size(moved), 5u);
      // The refused entry must still be at its old name. symlink_status looks at the link itself,
      // where a plain exists would ask about its target.
      EXPECT_TRUE(fs::exists(fs::symlink_status(root_ / "sync" / from)));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "sync" / from)));
    if (from == "file") {
      EXPECT_EQ(fs::file_size(moved), 1u);
      // A rename built from a second hard link would leave a count of 2 if the old name were not
      // removed afterwards.
      EXPECT_EQ(fs::hard_link_count(moved), 1u);
    } else if (from == "real") {
      EXPECT_EQ(fs::file_size(moved / "inside"), 2u);
    } else {
      // The link itself moved and still names the same target; it was not turned into a copy of
      // the folder.
      EXPECT_EQ(fs::read_symlink(moved), root_ / "outside");
    }
  }
}

}  // namespace
}  // namespace sarvo::platform
