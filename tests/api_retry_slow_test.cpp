// The transfer-call retry rule with its real schedule against the test server:
// six calls spread over the 1, 2, 4, 8 and 16 s waits, and a cancel during a
// wait ending it at once. Slow by nature (about 31 s).
#include "core/src/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testserver/server.h"

namespace sarvo::core {
namespace {

using testserver::Fault;
using testserver::FaultKind;

// Each test gets its own server, so the request logs and faults of one test cannot reach the
// other.
class RetryAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::ServerOptions opt;
    auto started = testserver::TestServer::start(std::move(opt));
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    // Every chunk fetch answers 503 until the faults are cleared.
    Fault unavailable;
    unavailable.method = "GET";
    unavailable.path = "/api/v1/blobs/*";
    // Zero sets no limit on how often the fault applies, which the six failing calls depend on.
    unavailable.times = 0;
    unavailable.kind = FaultKind::Status;
    unavailable.status = 503;
    server->add_fault(unavailable);
    client = with_token(new_api_client(server->base_url()), "no-token-needed");
  }

  // Node "n1" is never created, because the fault answers first. The callable captures the fixture
  // and must not outlive it.
  std::function<std::expected<std::string, ApiError>()> fetch_chunk() {
    return [this] { return fetch_blob(client, "n1", "0"); };
  }

  std::unique_ptr<testserver::TestServer> server;
  ApiClient client;
};

TEST_F(RetryAgainstServer, SixCallsOverTheWholeSchedule) {
  const auto started = std::chrono::steady_clock::now();
  const auto result = retry_transfer<std::string>(fetch_chunk(), nullptr, true);
  const auto took = std::chrono::steady_clock::now() - started;

  // The error is a variant, so these fatal checks come before std::get and the reply pointer are
  // used.
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<ApiError>(result.error()));
  ASSERT_NE(std::get<ApiError>(result.error()).reply(), nullptr);
  EXPECT_EQ(std::get<ApiError>(result.error()).reply()->status, 503);

  const auto log = server->requests();
  ASSERT_EQ(log.size(), 6u);
  // Six requests have five gaps between them. For i = 2 the wait is 4 s, so the gap must lie
  // between 3.75 and 7 s; the wide upper side allows for a slow machine.
  const double want[] = {1, 2, 4, 8, 16};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const double gap = log[i + 1].time - log[i].time;
    EXPECT_GT(gap, want[i] - 0.25);
    EXPECT_LT(gap, want[i] + 3.0);
  }
  // The waits add up to 31 s; the limit leaves 100 ms for timer rounding.
  EXPECT_GE(took, std::chrono::milliseconds(30900));
}

TEST_F(RetryAgainstServer, CancelDuringTheFirstWaitStopsAtOnce) {
  std::atomic<bool> cancel{false};
  std::atomic<std::chrono::steady_clock::rep> set_at{0};
  std::jthread canceller([&] {
    // 400 ms falls inside the first 1 s wait, after the first call has failed, which is why
    // exactly one request is expected below.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The time is stored before the flag is raised, so once the retry loop has seen the cancel,
    // set_at is already filled in.
    set_at = std::chrono::steady_clock::now().time_since_epoch().count();
    cancel = true;
  });
  const auto result = retry_transfer<std::string>(fetch_chunk(), &cancel, true);
  const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(std::holds_alternative<RetryCancelled>(result.error()));
  EXPECT_EQ(server->requests().size(), 1u);
  ASSERT_NE(set_at.load(), 0);
  const auto after_cancel = std::chrono::steady_clock::duration(ended - set_at.load());
  EXPECT_LT(after_cancel, std::chrono::seconds(1));  // polled every 100 ms
}

}  // namespace
}  // namespace sarvo::core
