// The runner's decisions, kept apart from its doing so they can be tested
// with an injected clock: whether a turn runs a pass and whether it lists
// the whole web tree, how long the runner waits, and when the quiet time
// after a change has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace sarvo::syncd {

using SteadyTime = std::chrono::steady_clock::time_point;

// A full listing runs once more than this many whole seconds have passed
// since the last one.
inline constexpr std::chrono::seconds kFullListingAfter{599};
// Wait after a pass that left items for later.
inline constexpr std::chrono::milliseconds kAgainSoonWait{3500};
// Wait after a calm turn; doubled per failure, at most three times.
inline constexpr std::chrono::seconds kBaseWait{10};
inline constexpr std::uint32_t kMaxBackOffSteps = 3;
// After a wake-up: the quiet window, restarted by every further change, and
// the longest the runner waits for quiet.
inline constexpr std::chrono::milliseconds kQuietWindow{1500};
inline constexpr std::chrono::seconds kQuietLongest{14};
// A dead watcher is tried again once more than this many whole seconds passed.
inline constexpr std::chrono::seconds kWatcherRetryAfter{29};
// How often waits look at the flags.
inline constexpr std::chrono::milliseconds kWaitPoll{200};
inline constexpr std::chrono::milliseconds kQuietPoll{100};

// What one sequence poll found.
struct SeqPoll {
  bool polled = false;  // the account's sequence is known for this turn
  std::uint64_t seq = 0;
  bool locked = false;  // the account is over its storage limit
  std::uint64_t wiped_at = 0;
};

struct TurnInput {
  SeqPoll poll;
  bool have_previous_seq = false;
  std::uint64_t previous_seq = 0;
  bool forced = false;          // "sync now" and the like, or the lock just lifted
  bool pending_change = false;  // the folder changed, or items were left for later
  std::optional<SteadyTime> last_full_listing;
  SteadyTime now;
};

struct TurnDecision {
  bool run_pass = false;
  bool full_listing = false;
  bool operator==(const TurnDecision&) const = default;
};

// More than 599 whole seconds since the last full listing, or none yet.
[[nodiscard]] bool full_listing_due(std::optional<SteadyTime> last_full_listing, SteadyTime now);
[[nodiscard]] TurnDecision decide_turn(const TurnInput& input);

// 3.5 s when the last pass left items for later, else 10 s doubled per
// failure up to three times (10, 20, 40, 80 s).
[[nodiscard]] std::chrono::milliseconds turn_wait(bool again_soon, std::uint32_t failures);

// Whether the wait for quiet is over: the quiet window (which every further
// change restarts) has passed, or more than 14 whole seconds passed since the
// wake-up.
[[nodiscard]] bool quiet_over(SteadyTime woke_at, SteadyTime window_end, SteadyTime now);

// A dead watcher may be started again: more than 29 whole seconds since the
// last attempt.
[[nodiscard]] bool watcher_retry_due(SteadyTime last_attempt, SteadyTime now);

}  // namespace sarvo::syncd
