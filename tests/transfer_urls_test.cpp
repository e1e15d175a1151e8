// Chunk transfer addresses against the in-process test server: the batch each
// index asks for, reuse within the lifetime, the switch to single-chunk
// requests when batches are refused, real errors, answer shapes, and what a
// failed transfer does to its cached address.
#include "core/src/transfer_urls.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/transfer_world.h"

namespace sarvo::core::testing {
namespace {

using nlohmann::json;

// Fixture for the address cache. It makes nodes that still wait for their chunks and reads back
// the batch requests, whose count shows whether an address came from the cache or from the server.
class TransferUrls : public TransferWorld {
 protected:
  // A pending file node of `chunks` full chunks; gives its id.
  std::string pending_node(std::uint64_t chunks) {
    // Serves only to fill wrapped_key; no chunk is sealed with it here.
    const SecretKey key = SecretKey::random();
    json body = {{"chunk_count", chunks},
                 {"chunk_size", 8'388'608},
                 {"has_thumb", false},
                 {"meta", seal_b64(session_->master_key, std::string_view(R"({"name":"x"})"))},
                 {"parent_id", nullptr},
                 {"size", chunks * (8'388'608 + 28)},
                 {"wrapped_key", seal_b64(session_->master_key, key.bytes())}};
    auto answer = post_json(session_->client, "/api/v1/nodes/file", body);
    EXPECT_TRUE(answer) << answer.error().message();
    // Drops the creation request from the log. A test that makes a second node therefore also
    // loses the records of the first, so count requests before calling this again.
    server_->clear_requests();
    // EXPECT_TRUE does not leave the function, so a failed creation has to be caught again here
    // before the answer is read.
    return answer ? (*answer)["id"].get<std::string>() : std::string();
  }

  std::vector<json> batch_bodies(std::string_view id) {
    std::vector<json> out;
    for (const auto& r : requests("POST", fmt::format("/api/v1/nodes/{}/upload-url", id)))
      out.push_back(json::parse(r.body));
    return out;
  }
};

TEST(AddressLifetime, FollowsExpiresInWithinBounds) {
  struct Case {
    std::uint64_t expires_in;
    std::chrono::seconds current;
    std::chrono::seconds want;
  };
  // The result is expires_in less 120 seconds, held between 30 and 300: 200 gives 80, 151 gives
  // 31, 1000 gives 300. Zero keeps the current value, and otherwise the current value has no
  // influence, as 420 with 30s shows. The 119 row guards the unsigned subtraction, which would
  // wrap to a huge number if done before the comparison.
  const Case cases[] = {
      {100, 300s, 30s}, {200, 300s, 80s}, {1000, 300s, 300s}, {0, 80s, 80s},
      {120, 300s, 30s}, {151, 300s, 31s}, {420, 30s, 300s},   {119, 300s, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    EXPECT_EQ(address_lifetime(c.current, c.expires_in), c.want);
  }
}

TEST_F(TransferUrls, BatchRunsThirtyTwoChunksFromTheIndexAndIsReused) {
  struct Case {
    std::uint64_t chunks;
    std::uint64_t index;
    std::uint64_t to;
  };
  // The last index is the smaller of index + 31 and chunks - 1: from 40 that is 71 in a file of
  // 100 chunks, but 49 in a file of 50.
  for (const Case c : {Case{50, 40, 49}, Case{100, 40, 71}, Case{1, 0, 0}}) {
    SCOPED_TRACE(c.chunks);
    const std::string id = pending_node(c.chunks);
    TransferUrlCache cache = new_transfer_url_cache(session_->client, id, true, c.chunks);
    auto first = transfer_urls(cache, c.index);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->url, fmt::format("/api/v1/blobs/{}/{}", id, c.index));
    EXPECT_TRUE((*first)->auth);
    // Both ends are included, so 40 to 71 makes 32 entries.
    EXPECT_EQ(cache.addresses.size(), c.to - c.index + 1);
    // The rest of the batch comes from the cache.
    auto last = transfer_urls(cache, c.to);
    ASSERT_TRUE(last && last->has_value());
    const auto bodies = batch_bodies(id);
    // One request after two calls proves that the second was answered from the cache.
    ASSERT_EQ(bodies.size(), 1u);
    // The text comparison relies on nlohmann::json keeping object keys sorted, which puts "from"
    // before "to".
    EXPECT_EQ(bodies[0].dump(), fmt::format(R"({{"from":{},"to":{}}})", c.index, c.to));
  }
}

TEST_F(TransferUrls, LifetimeComesFromTheAnswerAndOldEntriesAreFetchedAgain) {
  server_->set_transfer(transfer_settings(testserver::TransferMode::Relative, true, 200));
  const std::string id = pending_node(3);
  TransferUrlCache cache = new_transfer_url_cache(session_->client, id, true, 3);
  ASSERT_TRUE(transfer_urls(cache, 0));
  // 200 seconds from the server less the margin of 120.
  EXPECT_EQ(cache.lifetime, 80s);
  // An answer without a lifetime keeps the one the cache has.
  server_->add_fault(raw_fault("POST", "/api/v1/nodes/*/upload-url", 200,
                               R"({"urls":[{"index":1,"url":"/u1","auth":true}]})"));
  // The first batch already covered index 1, so without this the faulted answer would not be asked
  // for. The lifetime stays in the cache.
  cache.addresses.clear();
  auto one = transfer_urls(cache, 1);
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->url, "/u1");
  EXPECT_EQ(cache.lifetime, 80s);

  // Moves the entry one second past its lifetime of 80 without sleeping.
  cache.addresses[1].fetched_at -= 81s;
  auto again = transfer_urls(cache, 1);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->url, fmt::format("/api/v1/blobs/{}/1", id));
  // The first batch, the faulted answer and the refetch of the aged entry.
  EXPECT_EQ(batch_bodies(id).size(), 3u);
}

TEST_F(TransferUrls, RefusedBatchesAreAskedOncePerTransfer) {
  server_->set_transfer(transfer_settings(testserver::TransferMode::Relative, false));
  const std::string id = pending_node(40);
  TransferUrlCache cache = new_transfer_url_cache(session_->client, id, true, 40);
  // Index 33 lies beyond a first batch of 0 to 31, so the refusal has to hold for the whole cache
  // and not just for one range.
  for (std::uint64_t i : {0, 1, 33}) {
    auto got = transfer_urls(cache, i);
    ASSERT_TRUE(got) << got.error().message();
    // A refusal is a success without a value, which is how the caller tells it from an error.
    EXPECT_FALSE(got->has_value());
  }
  EXPECT_TRUE(cache.batch_unsupported);
  EXPECT_EQ(batch_bodies(id).size(), 1u);

  // A file without chunks never asks.
  TransferUrlCache empty = new_transfer_url_cache(session_->client, id, true, 0);
  auto none = transfer_urls(empty, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(batch_bodies(id).size(), 1u);
}

TEST_F(TransferUrls, FailuresOtherThanRefusalAreErrors) {
  struct Case {
    std::string_view name;
    testserver::Fault fault;
    ApiError::Kind kind;
    std::string_view text;  // the error's message
  };
  const std::string at = "/api/v1/nodes/*/upload-url";
  const Case cases[] = {
      {"gone upload", status_fault("POST", at, 404, "not_pending", "gone"), ApiError::Kind::Server,
       "server error 404 not_pending: gone"},
      {"unavailable", status_fault("POST", at, 503, "busy", "later"), ApiError::Kind::Server,
       "server error 503 busy: later"},
      {"not json", raw_fault("POST", at, 200, "urls"), ApiError::Kind::BadShape, ""},
      {"urls not a list", raw_fault("POST", at, 200, R"({"urls":{}})"), ApiError::Kind::BadShape,
       "unexpected response shape: missing urls"},
      {"answer a list", raw_fault("POST", at, 200, "[]"), ApiError::Kind::BadShape,
       "unexpected response shape: missing urls"},
      {"negative index", raw_fault("POST", at, 200, R"({"urls":[{"index":-1,"url":"/u","auth":true}]})"),
       ApiError::Kind::BadShape, "unexpected response shape: missing index"},
      {"no auth", raw_fault("POST", at, 200, R"({"urls":[{"index":0,"url":"/u"}]})"),
       ApiError::Kind::BadShape, ""},
  };
  const std::string id = pending_node(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault serves one request. If transfer_urls retried by itself, the second request would
    // reach the real handler and the call would succeed, so this also pins that it asks once.
    server_->add_fault(c.fault);
    TransferUrlCache cache = new_transfer_url_cache(session_->client, id, true, 2);
    auto got = transfer_urls(cache, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().message(), c.text);
    }
    // Only a refusal of batches may set this flag; a passing 503 must not push the rest of the
    // transfer to single-chunk requests.
    EXPECT_FALSE(cache.batch_unsupported);
    EXPECT_TRUE(cache.addresses.empty());
  }
}

TEST_F(TransferUrls, ForgettingDropsTheEntryAndExpiresPresignedRefusals) {
  struct Case {
    std::string_view name;
    bool auth;
    ApiError error;
    ApiError want;
  };
  // Only a 403 on an address without bearer auth is rewritten, into a transport error. The other
  // errors come back unchanged.
  const Case cases[] = {
      {"pre-signed 403", false, ApiError::server(403, "expired", "old"),
       ApiError::transport("the transfer address expired")},
      {"bearer 403", true, ApiError::server(403, "forbidden", "no"), ApiError::server(403, "forbidden", "no")},
      {"pre-signed 503", false, ApiError::server(503, "busy", ""), ApiError::server(503, "busy", "")},
      {"pre-signed 404", false, ApiError::server(404, "error", ""), ApiError::server(404, "error", "")},
      {"transport", false, ApiError::transport("reset"), ApiError::transport("reset")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferUrlCache cache = new_transfer_url_cache(session_->client, "n", false, 4);
    cache.addresses[2] = {"/a", c.auth, std::chrono::steady_clock::now()};
    cache.addresses[3] = {"/b", c.auth, std::chrono::steady_clock::now()};
    EXPECT_EQ(forget_transfer_url(cache, 2, c.auth, c.error), c.want);
    // The entry goes whatever the error was, so the next attempt has to fetch a new address; its
    // neighbour stays.
    EXPECT_FALSE(cache.addresses.contains(2));
    EXPECT_TRUE(cache.addresses.contains(3));
  }
  // Gives the rewriting its point: as a transport error, the expired address leads to another try.
  // The message has to match the one in the table above.
  EXPECT_TRUE(is_retryable(ApiError::transport("the transfer address expired")));
}

}  // namespace
}  // namespace sarvo::core::testing
