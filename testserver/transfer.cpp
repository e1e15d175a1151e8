/*
 * Hands out addresses for parts of a node and checks the signed ones when they come back. target()
 * joins five fields with dots and appends their MAC; verify() splits that token, recomputes the
 * MAC, then compares expiry and generation with the present. One mutex covers origin, settings and
 * generation, while the key never changes and is read without it.
 */
#include "testserver/transfer.h"

#include <vector>

#include <fmt/core.h>

#include "testserver/auth.h"

namespace sarvo::testserver {
namespace {

// An empty text gives one empty piece, and "a..b" gives three. The pieces are views into text and
// must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find(sep, start);
    out.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

Failure forbidden(std::string code, std::string message) { return failure(403, std::move(code), std::move(message)); }

}  // namespace

Transfers::Transfers(std::array<std::uint8_t, 32> key) : key_(key) {}

void Transfers::set_origin(std::string origin) {
  std::lock_guard lock(mu_);
  origin_ = std::move(origin);
}

// Tokens already handed out carry their own expiry, so new settings do not alter them.
void Transfers::set(TransferSettings settings) {
  std::lock_guard lock(mu_);
  settings_ = settings;
}

TransferSettings Transfers::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void Transfers::expire_all() {
  std::lock_guard lock(mu_);
  ++generation_;
}

// Takes no lock, because target() calls it while holding mu_, which a std::mutex cannot lock
// twice.
std::string Transfers::sign(std::string_view payload) const {
  const auto mac = hmac_sha256(key_, payload);
  return base64url(mac);
}

nlohmann::ordered_json Transfers::target(std::string_view id, std::string_view part, Direction dir,
                                         std::int64_t now) const {
  std::lock_guard lock(mu_);
  nlohmann::ordered_json j;
  if (settings_.mode == TransferMode::Relative) {
    j["auth"] = true;
    j["url"] = fmt::format("/api/v1/blobs/{}/{}", id, part);
    return j;
  }
  // With now 1000 and expires_in 900 the expiry is 1901: verify() accepts at 1900 and refuses at
  // 1901.
  const auto payload = fmt::format("{}.{}.{}.{}.{}", id, part, dir == Direction::Up ? "u" : "d",
                                   // +1: whole seconds must not cut the promised life short
                                   now + static_cast<std::int64_t>(settings_.expires_in) + 1, generation_);
  j["auth"] = false;
  j["url"] = fmt::format("{}/presigned/{}.{}", origin_, payload, sign(payload));
  return j;
}

Outcome<Transfers::Grant> Transfers::verify(std::string_view token, std::int64_t now) const {
  const auto parts = split(token, '.');
  const Failure bad = forbidden("forbidden", "This transfer address is not valid.");
  if (parts.size() != 6) return std::unexpected(bad);
  const auto payload = token.substr(0, token.size() - parts[5].size() - 1);
  // The MAC comes before the fields, so "expired" is answered only for tokens signed with this
  // key.
  if (!constant_time_equal(sign(payload), parts[5])) return std::unexpected(bad);
  if (!is_node_id(parts[0]) || (parts[2] != "u" && parts[2] != "d")) return std::unexpected(bad);
  const auto expiry = parse_decimal(parts[3]);
  const auto gen = parse_decimal(parts[4]);
  if (!expiry || !gen) return std::unexpected(bad);
  {
    std::lock_guard lock(mu_);
    if (*gen != generation_ || static_cast<std::int64_t>(*expiry) <= now)
      return std::unexpected(forbidden("expired", "This transfer address has expired."));
  }
  return Grant{std::string(parts[0]), std::string(parts[1]), parts[2] == "u" ? Direction::Up : Direction::Down};
}

}  // namespace sarvo::testserver
