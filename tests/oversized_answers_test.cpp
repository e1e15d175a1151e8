// Answers far larger than any the client should take in (the feed, a listing,
// a chunk), from the in-process test server, whose fault table takes bodies
// of any size: the pass or the item fails with its text instead of reading
// on, and once the server answers truthfully nothing was lost.
#include "core/src/sync_engine/pass.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/sync_engine/web_tree.h"
#include "tests/item_world.h"
#include "tests/sync_oracle.h"

namespace sarvo::core::testing {
namespace {

class OversizedAnswers : public ItemWorld {
 protected:
  void TearDown() override {
    set_max_listing_bytes_for_tests(kMaxListingBytes);
    ItemWorld::TearDown();
  }
  std::expected<sync::SyncReport, sync::SyncError> pass() {
    return sync::sync_pass(*session_, folder(), sync::SyncOptions{});
  }
};

// A folder of 200,000 files listed in one answer, and a feed page as long: far
// past what other answers may be, and read whole, node by node.
TEST_F(OversizedAnswers, AListingOrFeedPageOfTwoHundredThousandFilesIsRead) {
  constexpr int kChildren = 200'000;
  const SecretKey key = SecretKey::random();
  const std::string wrapped = seal_b64(session_->master_key, key.bytes());
  std::string nodes;
  for (int i = 0; i < kChildren; ++i) {
    const std::string meta = fmt::format(R"({{"mime":"text/plain","mtime":1700000000000,"name":"report-{:06}.txt","size":123456}})", i);
    nlohmann::json node = {{"id", fmt::format("n{:06}", i)}, {"parent_id", nullptr},
                           {"type", "file"},                  {"meta", seal_b64(session_->master_key, meta)},
                           {"wrapped_key", wrapped},          {"size", 123484},
                           {"chunk_size", 8388608},           {"chunk_count", 1},
                           {"has_thumb", false},              {"seq", i + 1}};
    if (i > 0) nodes += ',';
    nodes += node.dump();
  }
  const std::string listing = "{\"nodes\":[" + nodes + "]}";
  ASSERT_GT(listing.size(), 64u << 20);  // past the bound of every other answer

  server_->add_fault(raw_fault("GET", "/api/v1/nodes", 200, listing, 1));
  auto listed = list_children(session_->client, "root");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(kChildren));
  EXPECT_EQ(listed->back().id, fmt::format("n{:06}", kChildren - 1));
  EXPECT_EQ(node_name(*session_, listed->back().meta).value_or(""), fmt::format("report-{:06}.txt", kChildren - 1));

  server_->add_fault(raw_fault("GET", "/api/v1/changes", 200,
                               fmt::format(R"({{"nodes":[{}],"purged":[],"cursor":{},"more":false}})", nodes, kChildren),
                               1));
  auto tree = sync::load_web_tree(*session_, folder().state_path, false, {}, {}, nullptr);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->size(), static_cast<std::size_t>(kChildren));
  EXPECT_TRUE(tree->contains("report-199999.txt"));
}

TEST_F(OversizedAnswers, AreRefusedAndLoseNothing) {
  // Listings and feed pages may be far longer than other answers; here they
  // are held to the bound of the others, which is quicker to pass.
  set_max_listing_bytes_for_tests(64u << 20);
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
