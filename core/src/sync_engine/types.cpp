/*
 * Gives the pass one error type over session, API, I/O, state-file and disk-full failures, and
 * decides whether a web node differs from its base entry. The accessors look inside a session
 * error first, so callers find an API or I/O failure the same way whether it came directly or
 * through the session. Change detection rests on signatures: a node's metadata is opened with the
 * session's master key, parsed, stripped of "taken" and hashed with the node's size. The result is
 * stored in the base entry and compared on a later pass, so a change to the hashed bytes makes
 * unchanged nodes look changed.
 */
#include "core/src/sync_engine/types.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/crypto.h"
#include "core/src/overloaded.h"

namespace sarvo::core::sync {
namespace {

// The first 8 bytes of SHA-256 over text followed by size (little-endian), as hex.
std::string short_digest(std::string_view text, std::uint64_t size) {
  std::string buffer;
  buffer.reserve(text.size() + 8);
  buffer.append(text);
  // Shifting, not copying memory, fixes the byte order on every machine: a size of 258 adds 02 01
  // and six zero bytes.
  for (int i = 0; i < 8; ++i) buffer.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  const auto digest = sha256(buffer);
  return to_hex(std::span<const std::uint8_t>(digest.data(), 8));
}

}  // namespace

// The kind is the variant's index cast to the enum, so an IoError at index 2 becomes Kind::Io.
// Reordering either list alone would mislabel errors.
SyncError::SyncError(Payload payload)
    : kind(static_cast<Kind>(payload.index())), payload_(std::move(payload)) {}

SyncError SyncError::from_session(SessionError error) { return SyncError(std::move(error)); }
SyncError SyncError::from_api(ApiError error) { return SyncError(std::move(error)); }
SyncError SyncError::from_io(IoError error) { return SyncError(std::move(error)); }
SyncError SyncError::state(std::string text) { return SyncError(State{std::move(text)}); }
SyncError SyncError::disk_full(std::string text) { return SyncError(DiskFull{std::move(text)}); }

SyncError SyncError::from_code(std::error_code code, std::string_view context) {
  return from_io(IoError::from_code(code, context));
}

SyncError SyncError::from_state(const StateError& error) {
  // The message already joins the text with the system's, and the code is kept beside it for
  // callers that test it.
  if (error.kind == StateError::Kind::Io) return from_io(IoError{error.code, error.message()});
  return state(error.message());
}

const ApiError* SyncError::api() const {
  // A session error ends the search here: when it holds no API error the answer is null.
  if (const SessionError* inner = session()) return inner->api();
  return std::get_if<ApiError>(&payload_);
}

const IoError* SyncError::io_error() const {
  if (const SessionError* inner = session()) return inner->io_error();
  return std::get_if<IoError>(&payload_);
}

std::string SyncError::message() const {
  return std::visit(Overloaded{
                        [](const SessionError& e) { return e.message(); },
                        [](const ApiError& e) { return e.message(); },
                        [](const IoError& e) { return fmt::format("io error: {}", e.message()); },
                        [](const State& e) { return fmt::format("state file error: {}", e.text); },
                        [](const DiskFull& e) { return e.text; },
                    },
                    payload_);
}

std::vector<std::string> SyncError::causes() const {
  if (const SessionError* inner = session()) return inner->causes();
  if (const IoError* e = std::get_if<IoError>(&payload_)) return {e->message()};
  return {};
}

std::optional<std::string> server_message(const SyncError& error) {
  const ApiError* api = error.api();
  const ApiError::Server* reply = api != nullptr ? api->reply() : nullptr;
  if (reply == nullptr || reply->text.empty()) return std::nullopt;
  return reply->text;
}

void record_event(SyncReport& report, ActivityKind kind, std::string_view path,
                  std::optional<std::string> detail) {
  ActivityEvent event{now_unix_secs(), kind, std::string(path), std::move(detail)};
  // Goes before the push below, which moves the event's strings away.
  if (report.progress) report.progress->push_event(event);
  report.events.push_back(std::move(event));
}

namespace {

nlohmann::json parse_plain(const Bytes& plain) {
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value that
  // callers must test for.
  return nlohmann::json::parse(plain.begin(), plain.end(), nullptr, false);
}

// The v2 signature from the opened metadata (discarded when it is not JSON);
// the sealed text is asked for only where that is not a JSON object.
template <class SealedText>
std::string v2_signature_of(nlohmann::json value, std::uint64_t size, const SealedText& sealed_text) {
  if (!value.is_discarded() && value.is_object()) {
    // Two nodes that differ only in "taken" therefore get the same signature.
    value.erase("taken");
    return "v2:" + short_digest(json_compact(value), size);  // members in byte order of their names
  }
  // Also reached by valid JSON that is no object, such as an array.
  return "v2:" + short_digest(sealed_text(), size);
}

template <class SealedText>
std::optional<NodeSummary> summary_of(const Bytes& plain, std::uint64_t size, const SealedText& sealed_text) {
  auto value = parse_plain(plain);
  // Unlike v2_signature, which falls back to the sealed text here, a summary is refused.
  if (value.is_discarded()) return std::nullopt;
  NodeSummary out;
  if (value.is_object())
    if (const auto it = value.find("name"); it != value.end() && it->is_string()) out.name = it->get<std::string>();
  // Moves the parsed value away, so the name has to be taken first.
  out.v2_sig = v2_signature_of(std::move(value), size, sealed_text);
  return out;
}

}  // namespace

std::optional<NodeSummary> summarize_node(const UserSession& session, const Node& node) {
  auto plain = open_b64(session.master_key, node.meta);
  if (!plain) return std::nullopt;
  return summary_of(*plain, node.size, [&] { return node.meta; });
}

std::optional<NodeSummary> summarize_sealed(const UserSession& session, std::span<const std::uint8_t> sealed,
                                            std::uint64_t size) {
  auto plain = open(session.master_key, sealed);
  if (!plain) return std::nullopt;
  // The fallback hashes base64 text, not raw bytes, so the bytes are encoded again to match what
  // summarize_node hashes.
  return summary_of(*plain, size, [&] { return b64_encode(sealed); });
}

std::string v2_signature(const UserSession& session, const Node& node) {
  auto plain = open_b64(session.master_key, node.meta);
  // A failed opening is passed on as discarded JSON, which leads to the sealed-text fallback.
  return v2_signature_of(plain ? parse_plain(*plain) : nlohmann::json(nlohmann::json::value_t::discarded), node.size,
                         [&] { return node.meta; });
}

std::string v2_signature_of_opened(std::string_view signed_meta, const Node& node) {
  return "v2:" + short_digest(signed_meta, node.size);
}

// Has no "v2:" prefix, which is how web_changed tells the two forms apart.
std::string legacy_signature(const Node& node) { return short_digest(node.meta, node.size); }

bool web_changed(const UserSession& session, const BaseEntry* base, const Node* web) {
  return web_changed(session, base, web, {});
}

bool web_changed(const UserSession& session, const BaseEntry* base, const Node* web,
                 std::string_view known_v2_sig) {
  if (base == nullptr) return web != nullptr;
  // A node gone from the web is not reported as a change; callers must notice the removal
  // themselves.
  if (web == nullptr) return false;
  // Without a signature the seq is all there is to compare.
  if (base->remote_sig.empty()) return web->seq != base->remote_seq;
  // The node is signed in the form the base holds. With equal signatures, a seq gone from 5 to 9
  // still gives false.
  if (base->remote_sig.starts_with("v2:"))
    return known_v2_sig.empty() ? v2_signature(session, *web) != base->remote_sig : known_v2_sig != base->remote_sig;
  return legacy_signature(*web) != base->remote_sig;
}

BaseEntry base_entry_from_node(const UserSession& session, const Node& web, bool is_dir,
                               std::int64_t local_mtime_ms, std::uint64_t local_size) {
  // Always stores the v2 form, so rebuilding an entry replaces a legacy signature. The values
  // follow BaseEntry's field order.
  return BaseEntry{web.id, is_dir, web.seq, v2_signature(session, web), local_mtime_ms, local_size};
}

}  // namespace sarvo::core::sync
