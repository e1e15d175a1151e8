// The service's own timers, at their real length: the restore's 30 s retry
// and the 60 s account refresh.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/service_harness.h"
#include "tests/testserver_client.h"

namespace sarvo::e2e {
namespace {

using syncd::Request;

class ServiceTimers : public LiveService {
 protected:
  bool control(const std::string& path, const nlohmann::json& body) {
    testserver::client::Http http(server_->url());
    const auto r = http.post(path, body);
    return r.status >= 200 && r.status < 300;
  }
};

TEST_F(ServiceTimers, RestoreRetriesEvery30SecondsUntilTheServerAnswers) {
  start_service(/*keyring=*/true);
  ASSERT_EQ(login(/*remember=*/true), kOk);
  ASSERT_EQ(stop_service(), 0);

  // The first check after the restart finds the server in trouble.
  ASSERT_TRUE(control("/__test/faults", {{"method", "GET"}, {"path", "/api/v1/me"}, {"times", 1}, {"kind", "status"},
                                         {"status", 503}, {"error", "unavailable"}, {"message", "down for a moment"}}));
  start_service(/*keyring=*/true);
  EXPECT_TRUE(eventually([&] {
    return service_log().find("could not check the remembered session yet (") != std::string::npos;
  }, 10s)) << service_log();
  EXPECT_EQ(status().logged_in_as, std::nullopt);
  EXPECT_TRUE(eventually([&] { return status().logged_in_as.has_value(); }, 45s)) << service_log();
  EXPECT_TRUE(status().remembered);
  EXPECT_EQ(count_of(service_log(), "could not check the remembered session yet ("), 1u);
  EXPECT_EQ(stop_service(), 0);
}

TEST_F(ServiceTimers, AccountInformationIsRefreshedEveryMinute) {
  start_service(/*keyring=*/false);
  ASSERT_EQ(login(/*remember=*/false), kOk);
  const auto before = status();
  ASSERT_TRUE(before.plan_name);
  ASSERT_TRUE(control("/__test/account/plan", {{"email", kEmail}, {"plan", "Family 2 TB"}}));
  EXPECT_TRUE(eventually([&] { return status().plan_name == "Family 2 TB"; }, 75s)) << service_log();
  EXPECT_EQ(stop_service(), 0);
}

}  // namespace
}  // namespace sarvo::e2e
