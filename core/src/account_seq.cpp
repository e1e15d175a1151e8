/*
 * Asks the server for the account's sequence number and reads the answer leniently: optional
 * fields of the wrong type fall back to defaults. A missing endpoint or an unusable "seq" leads to
 * the account record, and other failures give no result.
 */
#include "core/src/account_seq.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/src/api.h"

namespace sarvo::core {
namespace {

// The JSON library keeps signed and unsigned integers apart, so both are tested. 5 is accepted;
// -1, 1.5 and "5" give none, the same as an absent member.
std::optional<std::uint64_t> non_negative(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<AccountSeq> from_account_record(const ApiClient& client) {
  auto me = fetch_account(client);
  if (!me) return std::nullopt;
  AccountSeq out;
  if (me->is_object()) out.seq = non_negative(*me, "seq").value_or(0);
  return out;
}

}  // namespace

std::optional<AccountSeq> poll_account_seq(const ApiClient& client) {
  HttpRequest request;
  request.url = api_url(client, "/api/v1/seq");
  auto answer = send_request(client, with_bearer(client, std::move(request)));
  if (!answer) {
    const ApiError::Server* e = answer.error().reply();
    if (e != nullptr && e->status == 404) return from_account_record(client);
    return std::nullopt;
  }
  auto body = read_json_answer(*answer);
  if (!body) return std::nullopt;
  const auto seq = body->is_object() ? non_negative(*body, "seq") : std::nullopt;
  if (!seq) return from_account_record(client);
  AccountSeq out;
  out.seq = *seq;
  const auto locked = body->find("locked");
  // Only a JSON true locks the account; a 1 or a string counts as unlocked.
  out.locked = locked != body->end() && locked->is_boolean() && locked->get<bool>();
  out.wiped_at = non_negative(*body, "wiped_at").value_or(0);
  return out;
}

}  // namespace sarvo::core
