// Answers far larger than any the client should take in (the feed, a listing,
// a chunk), from the in-process test server, whose fault table takes bodies
// of any size: the pass or the item fails with its text instead of reading
// on, and once the server answers truthfully nothing was lost.
#include "core/src/sync_engine/pass.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/item_world.h"
#include "tests/sync_oracle.h"

namespace sarvo::core::testing {
namespace {

class OversizedAnswers : public ItemWorld {
 protected:
  std::expected<sync::SyncReport, sync::SyncError> pass() {
    return sync::sync_pass(*session_, folder(), sync::SyncOptions{});
  }
};

TEST_F(OversizedAnswers, AreRefusedAndLoseNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::size_t huge = 66u << 20;  // just past the 64 MiB limit
#else
  const std::size_t huge = 96u << 20;
#endif
  struct Case {
    std::string name, method, path;
    bool pass_fails;
  };
  const Case cases[] = {
      {"feed", "GET", "/api/v1/changes", true},
      {"listing", "GET", "/api/v1/nodes", false},  // listed only when the feed cannot be used
      {"chunk", "GET", "/api/v1/blobs/*", false},
  };
  put(sync_ / "mine.txt", "mine");
  (void)web_file("theirs.txt", "theirs");
  auto first = pass();
  ASSERT_TRUE(first) << first.error().message();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    (void)web_file(fmt::format("new{}.txt", n), fmt::format("new web file {}", n));
    std::string body = "{\"nodes\": [";
    body.append(huge, ' ');
    body += "]}";
    server_->add_fault(raw_fault(c.method, c.path, 200, std::move(body), 0));
    auto faulted = pass();
    if (c.pass_fails) {
      ASSERT_FALSE(faulted);
      EXPECT_FALSE(faulted.error().message().empty());
    } else if (faulted && c.method == "GET" && c.path == "/api/v1/blobs/*") {
      EXPECT_FALSE(faulted->errors.empty() && faulted->problems.empty()) << "the download failed, and says so";
      EXPECT_FALSE(fs::exists(sync_ / fmt::format("new{}.txt", n)));
    }
    EXPECT_EQ(read(sync_ / "mine.txt"), "mine");
    server_->clear_faults();
    for (int i = 0; i < 3; ++i) {
      auto again = pass();
      ASSERT_TRUE(again) << again.error().message();
    }
    auto quiet = pass();
    ASSERT_TRUE(quiet) << quiet.error().message();
    sync::testing::expect_quiet(*quiet);
    sync::testing::expect_same_trees(*session_, sync_, root_ / "scratch");
    EXPECT_EQ(read(sync_ / fmt::format("new{}.txt", n)), fmt::format("new web file {}", n));
  }
}

}  // namespace
}  // namespace sarvo::core::testing
