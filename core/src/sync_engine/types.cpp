#include "core/src/sync_engine/types.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/crypto.h"

namespace sarvo::core::sync {
namespace {

// The first 8 bytes of SHA-256 over text followed by size (little-endian), as hex.
std::string short_digest(std::string_view text, std::uint64_t size) {
  std::string buffer;
  buffer.reserve(text.size() + 8);
  buffer.append(text);
  for (int i = 0; i < 8; ++i) buffer.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  const auto digest = sha256(buffer);
  return to_hex(std::span<const std::uint8_t>(digest.data(), 8));
}

}  // namespace

IoError IoError::from_code(std::error_code code, std::string_view context) {
  IoError e;
  e.code = code;
  e.text = context.empty() ? code.message() : fmt::format("{}: {}", context, code.message());
  return e;
}

SyncError SyncError::from_session(SessionError error) {
  SyncError e;
  e.kind = Kind::Session;
  e.session = std::move(error);
  return e;
}

SyncError SyncError::from_api(ApiError error) {
  SyncError e;
  e.kind = Kind::Api;
  e.api = std::move(error);
  return e;
}

SyncError SyncError::from_io(IoError error) {
  SyncError e;
  e.kind = Kind::Io;
  e.io = std::move(error);
  return e;
}

SyncError SyncError::from_code(std::error_code code, std::string_view context) {
  return from_io(IoError::from_code(code, context));
}

SyncError SyncError::state(std::string text) {
  SyncError e;
  e.kind = Kind::State;
  e.text = std::move(text);
  return e;
}

SyncError SyncError::disk_full(std::string text) {
  SyncError e;
  e.kind = Kind::DiskFull;
  e.text = std::move(text);
  return e;
}

SyncError SyncError::from_state(const StateError& error) {
  if (error.kind == StateError::Kind::Io) {
    IoError io;
    io.code = error.code;
    io.text = error.message();
    return from_io(std::move(io));
  }
  return state(error.message());
}

std::string SyncError::message() const {
  switch (kind) {
    case Kind::Session: return session.message();
    case Kind::Api: return api.message();
    case Kind::Io: return fmt::format("io error: {}", io.message());
    case Kind::State: return fmt::format("state file error: {}", text);
    case Kind::DiskFull: return text;
  }
  return {};
}

std::vector<std::string> SyncError::causes() const {
  switch (kind) {
    case Kind::Session: return session.causes();
    case Kind::Io: return {io.message()};
    default: return {};
  }
}

std::optional<std::string> server_message(const SyncError& error) {
  const ApiError* api = nullptr;
  if (error.kind == SyncError::Kind::Api) api = &error.api;
  else if (error.kind == SyncError::Kind::Session && error.session.kind == SessionError::Kind::Api)
    api = &error.session.api;
  if (api == nullptr || api->kind != ApiError::Kind::Server || api->server_text.empty())
    return std::nullopt;
  return api->server_text;
}

void record_event(SyncReport& report, ActivityKind kind, std::string_view path,
                  std::optional<std::string> detail) {
  ActivityEvent event{now_unix_secs(), kind, std::string(path), std::move(detail)};
  if (report.progress) report.progress->push_event(event);
  report.events.push_back(std::move(event));
}

namespace {

// The v2 signature from the opened metadata (discarded when it is not JSON).
std::string v2_signature_of(nlohmann::json value, const Node& node) {
  if (!value.is_discarded() && value.is_object()) {
    value.erase("taken");
    return v2_signature_of_opened(json_compact(value), node);  // members in byte order of their names
  }
  return "v2:" + short_digest(node.meta, node.size);
}

nlohmann::json parse_plain(const Bytes& plain) {
  return nlohmann::json::parse(plain.begin(), plain.end(), nullptr, false);
}

}  // namespace

std::optional<NodeSummary> summarize_node(const UserSession& session, const Node& node) {
  auto plain = open_b64(session.master_key, node.meta);
  if (!plain) return std::nullopt;
  auto value = parse_plain(*plain);
  if (value.is_discarded()) return std::nullopt;
  NodeSummary out;
  if (value.is_object())
    if (const auto it = value.find("name"); it != value.end() && it->is_string()) out.name = it->get<std::string>();
  out.v2_sig = v2_signature_of(std::move(value), node);
  return out;
}

std::string v2_signature(const UserSession& session, const Node& node) {
  auto plain = open_b64(session.master_key, node.meta);
  return v2_signature_of(plain ? parse_plain(*plain) : nlohmann::json(nlohmann::json::value_t::discarded), node);
}

std::string v2_signature_of_opened(std::string_view signed_meta, const Node& node) {
  return "v2:" + short_digest(signed_meta, node.size);
}

std::string legacy_signature(const Node& node) { return short_digest(node.meta, node.size); }

bool web_changed(const UserSession& session, const BaseEntry* base, const Node* web) {
  return web_changed(session, base, web, {});
}

bool web_changed(const UserSession& session, const BaseEntry* base, const Node* web,
                 std::string_view known_v2_sig) {
  if (base == nullptr) return web != nullptr;
  if (web == nullptr) return false;
  if (base->remote_sig.empty()) return web->seq != base->remote_seq;
  if (base->remote_sig.starts_with("v2:"))
    return known_v2_sig.empty() ? v2_signature(session, *web) != base->remote_sig : known_v2_sig != base->remote_sig;
  return legacy_signature(*web) != base->remote_sig;
}

BaseEntry base_entry_from_node(const UserSession& session, const Node& web, bool is_dir,
                               std::int64_t local_mtime_ms, std::uint64_t local_size) {
  return BaseEntry{web.id, is_dir, web.seq, v2_signature(session, web), local_mtime_ms, local_size};
}

}  // namespace sarvo::core::sync
