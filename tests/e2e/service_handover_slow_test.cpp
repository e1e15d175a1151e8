// An older service that answers but never quits: the new one probes for the
// whole hand-over window, then gives up without starting.
#include <gtest/gtest.h>

#include "tests/e2e/service_harness.h"

namespace sarvo::e2e {
namespace {

class HandOver : public ServiceAlone {};

TEST_F(HandOver, OlderServiceThatStaysKeepsTheNewOneOut) {
  Env env = env_;
  set_env(env, "SARVO_PIPE", std::nullopt);
  FakeOldService old(runtime(), "sarvo-syncd", FakeOldService::Kind::Stays);
  auto s = start(env, "stays");
  EXPECT_TRUE(logged("an older Sarvo background service is running: asking it to quit"));
  EXPECT_EQ(s->wait_exit(120s), 0);
  EXPECT_TRUE(logged("syncd not started: the older background service did not quit (quit it from its tray icon)", 1s))
      << log();
  EXPECT_EQ(log().find("the older background service has quit"), std::string::npos);
  // A status, a shutdown, then a probe every half second for the window.
  EXPECT_GE(old.connections(), 60);
  for (const auto& e : fs::directory_iterator(runtime()))  // it never listened
    EXPECT_EQ(e.path().filename(), "sarvo-syncd");
}

}  // namespace
}  // namespace sarvo::e2e
