// The test kit's one wait: polls a condition until it holds or a bound
// passes, so that no test sleeps for a guessed time or waits without end.
#pragma once

#include <chrono>
#include <thread>

namespace sarvo::test_support {

// Polls `done` every 20 ms until it holds (true) or `bound` has passed (false).
template <typename F>
bool eventually(F done, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace sarvo::test_support
