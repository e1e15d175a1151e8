#include "core/src/invariant.h"

#include <csignal>

#include <gtest/gtest.h>

namespace sarvo::core {
namespace {

// The line is what a bug report quotes, so it stands alone on stderr, as given.
TEST(Invariant, FailureWritesItsLineAndAborts) {
  EXPECT_EXIT(fail_invariant("crypto: AES-GCM seal failed"), testing::KilledBySignal(SIGABRT),
              "^crypto: AES-GCM seal failed\n");
}

}  // namespace
}  // namespace sarvo::core
