#include "syncd/src/runner_schedule.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/src/api.h"

namespace sarvo::syncd {
namespace {

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// Whole seconds passed, rounded down.
bool more_than(SteadyTime since, SteadyTime now, std::chrono::seconds bound) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) > bound;
}

}  // namespace

std::optional<SeqPoll> read_seq_answer(std::uint16_t status, std::string_view body) {
  if (status == 404) return std::nullopt;
  if (status < 200 || status >= 300) return SeqPoll{};
  const auto json = core::parse_json_strict(body);
  if (!json) return SeqPoll{};
  const auto seq = unsigned_member(*json, "seq");
  if (!seq) return std::nullopt;
  SeqPoll poll;
  poll.polled = true;
  poll.seq = *seq;
  const auto locked = json->find("locked");
  poll.locked = locked != json->end() && locked->is_boolean() && locked->get<bool>();
  poll.wiped_at = unsigned_member(*json, "wiped_at").value_or(0);
  return poll;
}

SeqPoll read_account_seq(std::string_view body) {
  SeqPoll poll;
  poll.polled = true;
  if (const auto json = core::parse_json_strict(body)) poll.seq = unsigned_member(*json, "seq").value_or(0);
  return poll;
}

bool full_listing_due(std::optional<SteadyTime> last_full_listing, SteadyTime now) {
  return !last_full_listing || more_than(*last_full_listing, now, kFullListingAfter);
}

TurnDecision decide_turn(const TurnInput& in) {
  const bool full_due = full_listing_due(in.last_full_listing, in.now);
  TurnDecision d;
  d.full_listing = in.forced || full_due;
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
  return kBaseWait * (1u << std::min(failures, kMaxBackOffSteps));
}

bool quiet_over(SteadyTime woke_at, SteadyTime window_end, SteadyTime now) {
  return now >= window_end || more_than(woke_at, now, kQuietLongest);
}

bool watcher_retry_due(SteadyTime last_attempt, SteadyTime now) {
  return more_than(last_attempt, now, kWatcherRetryAfter);
}

}  // namespace sarvo::syncd
