// Folder handles walked without following links, fresh files that are never
// made through a link, and renames that never replace by accident.
#include "platform/safe_fs.h"

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sarvo::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own tree: `sync` holds a folder, a one-byte file and a link to `outside`,
// which lies beside `sync` rather than in it.
class SafeFs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers keep concurrent runs out of each other's folders.
    root_ = fs::temp_directory_path() / ("sarvo-safefs-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "sync" / "real");
    fs::create_directories(root_ / "outside");
    // The temporary stream closes at the end of the statement, so the byte is on disk before a
    // test asks for the size.
    std::ofstream(root_ / "sync" / "file") << "f";
    fs::create_directory_symlink(root_ / "outside", root_ / "sync" / "link");
  }
  // remove_all deletes links themselves and does not follow them.
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(SafeFs, WalkRefusesLinksAndNonFoldersOnTheWay) {
  struct Case {
    std::string_view name;
    std::vector<std::string> below;
    bool create;
    std::errc code;  // std::errc{} for success
    // Index into `below` of the name that was refused: {"real", "none"} gives 1, since `real`
    // opened. Not compared on success.
    std::size_t failed_at;
  };
  // The link rows ask for creation, so a walk that followed the link would have left `x` in
  // `outside`.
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
      EXPECT_EQ(got.error().code, std::make_error_code(c.code));
      EXPECT_EQ(got.error().failed_at, c.failed_at);
    }
  }
  EXPECT_TRUE(fs::is_directory(root_ / "sync/real/a/b"));
  // Shows that a refused walk had no effect behind the link either.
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
  EXPECT_TRUE(folder->holds("new", *made));
  EXPECT_FALSE(folder->holds("file", *made));
  {
    // The stable path may be empty, in which case the ordinary path is used. The block closes the
    // stream, so all 7 bytes are written before the size is read.
    std::ofstream out(made->stable_path().empty() ? root_ / "sync/new" : made->stable_path());
    out << "written";
  }
  EXPECT_EQ(folder->info("new", false)->size, 7u);

  EXPECT_EQ(folder->rename("new", *folder, "file", false).error(),
            std::make_error_code(std::errc::file_exists));
  // Still the old byte: the refused rename left its target alone.
  EXPECT_EQ(folder->info("file", false)->size, 1u);
  ASSERT_TRUE(folder->rename("new", *folder, "file", true));
  EXPECT_EQ(folder->info("file", false)->size, 7u);
  // The open file now goes by the name `file`, so `new` no longer leads to it.
  EXPECT_FALSE(folder->holds("new", *made));

  // A folder at the target refuses the rename just as a file does.
  EXPECT_EQ(rename_no_replace(root_ / "sync/file", root_ / "sync/real").error(),
            std::make_error_code(std::errc::file_exists));
  ASSERT_TRUE(rename_no_replace(root_ / "sync/file", root_ / "sync/moved"));

  // Removing a link removes the link only.
  ASSERT_TRUE(folder->remove_file("link"));
  EXPECT_TRUE(fs::is_directory(root_ / "outside"));
  EXPECT_EQ(folder->remove_file("link").error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace sarvo::platform
