// The per-folder sync lock and the identity it is keyed by: one holder per
// folder across the whole machine (a second taker, in this process or
// another, is refused at once), the same folder reached through a link is the
// same folder, and folders whose names differ only in case are two folders.
#include "core/src/folder_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "platform/env.h"
#include "tests/support/files.h"

namespace sarvo::core {
namespace {

namespace fs = std::filesystem;

class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = platform::get_env("LOCALAPPDATA");
    fs::create_directories(root_ / "Sync");
    fs::create_directories(root_ / "sync");
    fs::create_directory_symlink(root_ / "Sync", root_ / "link");
    ASSERT_TRUE(platform::set_env("LOCALAPPDATA", (root_ / "data").string()));
  }
  void TearDown() override {
    if (saved_) {
      (void)platform::set_env("LOCALAPPDATA", *saved_);
    } else {
      (void)platform::unset_env("LOCALAPPDATA");
    }
  }

  test_support::TempDir tmp_{"sarvo-lock"};
  fs::path root_ = tmp_.path();
  std::optional<std::string> saved_;
};

TEST_F(FolderLockTest, OneHolderPerFolder) {
  struct Case {
    std::string_view name;
    fs::path second;
    bool busy;
  };
  const Case cases[] = {
      {"the same folder", root_ / "Sync", true},
      {"the same folder through a link", root_ / "link", true},
      {"the same folder with a trailing dot", root_ / "Sync" / ".", true},
      {"a folder differing only in case", root_ / "sync", false},
      {"a folder that does not exist yet", root_ / "Sync" / "New", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = lock_sync_folder(root_ / "Sync");
    ASSERT_TRUE(first) << first.error().message();
    auto second = lock_sync_folder(c.second);
    if (c.busy) {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().kind, FolderLockError::Kind::Busy);
      EXPECT_EQ(second.error().message(),
                c.second.string() +
                    " is being synced by another sync run (another `sarvo sync` or the Sarvo service); try "
                    "again when it has finished");
    } else {
      EXPECT_TRUE(second) << second.error().message();
    }
  }
  // Released with its object: the next taker gets it.
  EXPECT_TRUE(lock_sync_folder(root_ / "Sync"));
  EXPECT_NE(folder_digest(root_ / "Sync"), folder_digest(root_ / "sync"));
  EXPECT_EQ(folder_digest(root_ / "Sync"), folder_digest(root_ / "link"));
  EXPECT_EQ(folder_digest(root_ / "Sync").size(), 16u);
}

TEST_F(FolderLockTest, ADataFolderThatCannotBeUsedIsReported) {
  // A file where the data folder should be.
  std::ofstream(root_ / "data") << "not a folder";
  auto lock = lock_sync_folder(root_ / "Sync");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, FolderLockError::Kind::Unusable);
  EXPECT_EQ(lock.error().message(), "cannot take the sync lock of " + (root_ / "Sync").string());
  EXPECT_FALSE(lock.error().causes().empty());
}

}  // namespace
}  // namespace sarvo::core
