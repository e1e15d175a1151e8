/*
 * Picks the runner's next step purely from the times and flags passed in; it reads no clock and
 * keeps no state, so callers must hold the timestamps.
 */
#include "syncd/src/runner_schedule.h"

#include <algorithm>


namespace sarvo::syncd {
namespace {

// Whole seconds passed, rounded down.
bool more_than(SteadyTime since, SteadyTime now, std::chrono::seconds bound) {
  // Rounding down before the strict comparison makes a 599 s bound first pass at 600 s.
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) > bound;
}

}  // namespace

bool full_listing_due(std::optional<SteadyTime> last_full_listing, SteadyTime now) {
  return !last_full_listing || more_than(*last_full_listing, now, kFullListingAfter);
}

TurnDecision decide_turn(const TurnInput& in) {
  const bool full_due = full_listing_due(in.last_full_listing, in.now);
  TurnDecision d;
  d.full_listing = in.forced || full_due;
  // Sequences are compared only when both are known; a first known one runs a pass regardless.
  if (in.poll.polled && in.have_previous_seq)
    d.run_pass = in.forced || in.pending_change || in.poll.seq != in.previous_seq || full_due;
  else if (in.poll.polled)
    d.run_pass = true;
  else
    d.run_pass = in.forced || in.pending_change || full_due;
  if (!d.run_pass) d.full_listing = false;
  return d;
}

std::chrono::milliseconds turn_wait(bool again_soon, std::uint32_t failures) {
  if (again_soon) return kAgainSoonWait;
  // The cap also bounds the shift: 5 failures count as 3, giving 10 s * 8 = 80 s.
  return kBaseWait * (1u << std::min(failures, kMaxBackOffSteps));
}

bool quiet_over(SteadyTime woke_at, SteadyTime window_end, SteadyTime now) {
  // If changes keep moving window_end, the second test still ends the wait 15 s after waking.
  return now >= window_end || more_than(woke_at, now, kQuietLongest);
}

bool watcher_retry_due(SteadyTime last_attempt, SteadyTime now) {
  return more_than(last_attempt, now, kWatcherRetryAfter);
}

}  // namespace sarvo::syncd
