/*
 * Checks how the sync engine deletes local files and folders without losing work it has not seen.
 * Removing a file needs the time and size it was last seen with; a mismatch is reported as an
 * outcome, while a link on the way is an error. A recycler, if given, takes the place of the
 * direct delete, and its failure reaches the caller. Each test builds real entries in "in" and
 * puts links to "outside", whose file must survive.
 */
#include "core/src/sync_engine/safe_local.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/dir.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;
using namespace sarvo;
using namespace sarvo::core;
using namespace sarvo::core::sync;

namespace {

class SafeLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "outside");
    fs::create_directories(in_());
    put(root_ / "outside" / "keep.txt");
  }
  // The stream closes at the end of the statement, so size and time are settled before a test
  // reads them.
  static void put(const fs::path& p, std::string_view text = "x") { std::ofstream(p) << text; }
  [[nodiscard]] fs::path in_() const { return root_ / "in"; }
  static std::int64_t mtime_of(const fs::path& p) { return platform::entry_info(p, false)->mtime_ms; }
  test_support::TempDir tmp_{"sarvo-safe-local"};
  // Must stay below tmp_: members are initialised in the order they are declared, and this one
  // reads the path of the other.
  fs::path root_ = tmp_.path();
};

TEST_F(SafeLocal, RemovesAFileOnlyWhileItIsAsSeenAndNeverThroughALink) {
  const fs::path in = in_();
  put(in / "file.txt");
  put(in / "edited.txt", "xy");
  fs::create_directories(in / "was-file");
  put(in / "was-file" / "new work");
  fs::create_symlink(root_ / "outside" / "keep.txt", in / "file-link");
  fs::create_directory_symlink(root_ / "outside", in / "folder-link");
  // One time serves all rows. It belongs to file.txt, the only entry that should pass as
  // unchanged.
  const std::int64_t t = mtime_of(in / "file.txt");

  struct Case {
    std::string_view name;
    std::string relative_path;
    std::uint64_t size;
    RemoveOutcome::Kind kind;
    bool still_there;
  };
  // A missing file is "gone" and not an error, even when its parent folder is missing too.
  // "edited.txt" holds 2 bytes where 1 is expected, so it counts as changed even if both files
  // were written in the same millisecond.
  const Case cases[] = {
      {"missing", "nothing", 1, RemoveOutcome::Kind::gone, false},
      {"below a missing folder", "nothing/x", 1, RemoveOutcome::Kind::gone, false},
      {"as seen", "file.txt", 1, RemoveOutcome::Kind::removed, false},
      {"changed since", "edited.txt", 1, RemoveOutcome::Kind::changed, true},
      {"a folder where the file was", "was-file", 1, RemoveOutcome::Kind::changed, true},
      {"a link where the file was", "file-link", 1, RemoveOutcome::Kind::changed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With an empty recycler the file is deleted directly.
    auto r = remove_file_if_unchanged(in, c.relative_path, t, c.size, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, c.kind);
    // Looks at the entry itself, so the row with the link checks that the link is still there and
    // not just its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(in / c.relative_path)), c.still_there);
  }
  EXPECT_TRUE(fs::exists(in / "was-file" / "new work"));

  // What lies behind a folder link is never reached.
  auto refused = remove_file_if_unchanged(in, "folder-link/keep.txt", mtime_of(root_ / "outside" / "keep.txt"),
                                          1, {});
  // The time and size passed in are the real ones of keep.txt, so the link on the way is the only
  // reason left to refuse.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "state file error: refusing to sync folder-link/keep.txt: folder-link is a link, which is never "
            "followed");
  EXPECT_TRUE(fs::exists(root_ / "outside" / "keep.txt"));
}

TEST_F(SafeLocal, UsesTheRecyclerWhenGiven) {
  const fs::path in = in_();
  put(in / "a.txt");
  const std::int64_t t = mtime_of(in / "a.txt");
  std::vector<fs::path> recycled;
  Recycler ok = [&](const fs::path& p) -> std::expected<void, IoError> {
    // Only notes the path and leaves the file alone, which shows who is responsible for the move:
    // the outcome is "removed" as soon as the recycler reports success.
    recycled.push_back(p);
    return {};
  };
  auto r = remove_file_if_unchanged(in, "a.txt", t, 1, ok);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, RemoveOutcome::Kind::removed);
  EXPECT_EQ(recycled, std::vector<fs::path>{in / "a.txt"});
  EXPECT_TRUE(fs::exists(in / "a.txt"));  // moving it was the recycler's job

  Recycler failing = [](const fs::path&) -> std::expected<void, IoError> {
    return std::unexpected(IoError{{}, "the trash refused a.txt"});
  };
  auto f = remove_file_if_unchanged(in, "a.txt", t, 1, failing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "io error: the trash refused a.txt");
  // After a refusal by the trash there is no fallback to a direct delete; the file stays where it
  // was.
  EXPECT_TRUE(fs::exists(in / "a.txt"));
  // This call takes no time or size, so it does not compare the file with an earlier state, but it
  // passes on the recycler's error in the same way.
  auto g = recycle_unlinked(in, "a.txt", failing);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "io error: the trash refused a.txt");

  // Nothing there, or a changed file: the recycler is not asked.
  recycled.clear();
  auto none = remove_file_if_unchanged(in, "gone", t, 1, ok);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, RemoveOutcome::Kind::gone);
  auto changed = remove_file_if_unchanged(in, "a.txt", t, 2, ok);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->kind, RemoveOutcome::Kind::changed);
  // The outcome also carries what was found: 1 byte, where the caller expected 2.
  EXPECT_EQ(changed->now.size, 1u);
  EXPECT_TRUE(recycled.empty());

  // Nor is it asked for what lies behind a folder link.
  fs::create_directory_symlink(root_ / "outside", in / "folder-link");
  auto refused = recycle_unlinked(in, "folder-link/keep.txt", ok);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(recycled.empty());
}

TEST_F(SafeLocal, RemovesOnlyEmptyFoldersAndNeverFollowsALink) {
  const fs::path in = in_();
  fs::create_directories(in / "empty");
  fs::create_directories(in / "tree" / "deep");
  put(in / "tree" / "deep" / "f");
  fs::create_directory_symlink(root_ / "outside", in / "tree" / "link-to-outside");
  fs::create_directory_symlink(root_ / "outside", in / "folder-link");
  put(in / "file");

  struct Case {
    std::string_view name;
    std::string relative_path;
    bool removed;
  };
  // False means only that nothing was removed. A missing folder, a full one, a link or a file all
  // give it without an error.
  const Case cases[] = {
      {"missing", "nothing", false},
      {"below a missing folder", "nothing/x", false},
      {"empty", "empty", true},
      {"holding something", "tree", false},
      {"a link to a folder", "folder-link", false},
      {"a file", "file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = remove_empty_folder(in, c.relative_path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.removed);
    // The missing entries were not there to begin with, so "not removed" does not mean "still
    // there" for them.
    if (!c.relative_path.starts_with("nothing")) {
      EXPECT_EQ(fs::exists(fs::symlink_status(in / c.relative_path)), !c.removed);
    }
  }
  // The refused tree must be whole: its contents are not emptied first to make the folder
  // removable, and the link inside it is not followed.
  EXPECT_TRUE(fs::exists(in / "tree" / "deep" / "f"));
  EXPECT_TRUE(fs::exists(root_ / "outside" / "keep.txt"));
}

}  // namespace
