// The real service when its synced folder is deleted and made again: it keeps
// running, says why, takes nothing from the web for it, and once the folder
// is back (its watcher tried again after half a minute) syncs it again.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/service_faults.h"

namespace sarvo::e2e {
namespace {

using syncd::Request;
using syncd::SyncStatus;

class ServiceFolderFaults : public ServiceFaults {};

TEST_F(ServiceFolderFaults, FolderDeletedAndMadeAgain) {
  fs::create_directories(sync_folder() / "Docs");
  write(sync_folder() / "a.txt", "first");
  write(sync_folder() / "Docs" / "b.txt", "second");
  sync_folder_up();
  auto web = other_device();
  ASSERT_TRUE(eventually([&] { return web.node_at("a.txt") && web.node_at("Docs/b.txt"); }, 60s)) << service_log();
  ASSERT_TRUE(eventually([&] { return settled(); }, 60s)) << service_log();

  fs::remove_all(sync_folder());
  ASSERT_EQ(reply_to(Request::SyncNow{}), kOk);
  ASSERT_TRUE(eventually([&] { return status().sync_status == SyncStatus::error; }, 60s)) << service_log();
  const auto gone = status();
  ASSERT_TRUE(gone.note);
  EXPECT_NE(gone.note->find(sync_folder().string()), std::string::npos) << *gone.note;
  EXPECT_NE(service_log().find("] sync pass failed: "), std::string::npos) << service_log();
  EXPECT_TRUE(web.node_at("a.txt") && web.node_at("Docs/b.txt"));
  EXPECT_FALSE(fs::exists(sync_folder()));

  fs::create_directories(sync_folder());
  EXPECT_TRUE(eventually([&] { return logged("folder watcher (re)started"); }, 90s)) << service_log();
  write(sync_folder() / "new.txt", "in the folder made again");
  EXPECT_TRUE(eventually([&] { return web.node_at("new.txt").has_value(); }, 60s)) << service_log();
  // Both come down in one pass, one after the other.
  EXPECT_TRUE(eventually([&] { return fs::exists(sync_folder() / "a.txt") && fs::exists(sync_folder() / "Docs" / "b.txt"); },
                         60s))
      << service_log();
  {
    const auto s = status();
    std::string recent;
    for (const auto& e : s.recent) recent += fmt::format("{} {} {}\n", static_cast<int>(e.kind), e.path, e.detail.value_or(""));
    std::string local;
    for (const auto& e : fs::recursive_directory_iterator(sync_folder())) local += e.path().string() + "\n";
    EXPECT_TRUE(web.node_at("a.txt") && web.node_at("Docs/b.txt")) << s.note.value_or("") << "\n" << recent << local;
  }
  EXPECT_EQ(read(sync_folder() / "Docs" / "b.txt"), "second");
  // The files just written here are looked at by one more pass before it rests.
  EXPECT_TRUE(eventually([&] { return status().sync_status == SyncStatus::idle; }, 60s)) << service_log();
}

}  // namespace
}  // namespace sarvo::e2e
