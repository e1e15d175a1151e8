// The JSON side of the server API client: the typed readers of the server's
// records and the error value's texts.
#include "core/src/api.h"

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sarvo::core {

namespace {

using nlohmann::json;

// nlohmann's type_name says "number" for whole and fractional values alike. Telling them apart
// here lets a message show why 1.5 was refused where an integer was expected.
std::string json_type_name(const json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) return "integer";
  if (v.is_number_float()) return "number";
  return v.type_name();
}

std::string wrong_type(std::string_view member, const json& v, std::string_view expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", member, json_type_name(v), expected);
}

// The pointer returned points into `obj` and is valid only while that lives unchanged. A member
// that is present but null passes here; the caller's type check then refuses it, for example as
// "invalid type for `id`: null, expected a string".
std::expected<const json*, std::string> required(const json& obj, const char* member) {
  const auto it = obj.find(member);
  if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", member));
  return &*it;
}

std::expected<std::string, std::string> read_text(const json& obj, const char* member) {
  auto v = required(obj, member);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(wrong_type(member, **v, "a string"));
  return (*v)->get<std::string>();
}

// A missing member and an explicit null both give an empty optional and cannot be told apart
// afterwards. An empty string stays a set value.
std::expected<std::optional<std::string>, std::string> read_optional_text(const json& obj,
                                                                          const char* member) {
  const auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(wrong_type(member, *it, "a string or null"));
  return std::optional<std::string>{it->get<std::string>()};
}

// Only a JSON integer without sign or fraction; nlohmann keeps those as unsigned.
std::expected<std::uint64_t, std::string> read_u64(const json& obj, const char* member,
                                                   std::uint64_t max) {
  auto v = required(obj, member);
  if (!v) return std::unexpected(v.error());
  // The wording follows `max`: only the 32-bit limit selects the first text, so a new limit would
  // need its own.
  const auto expected = max == std::numeric_limits<std::uint32_t>::max()
                            ? "an unsigned 32-bit integer"
                            : "an unsigned 64-bit integer";
  // Refuses -1 and also 1.0, which nlohmann holds as a float.
  if (!(*v)->is_number_unsigned()) return std::unexpected(wrong_type(member, **v, expected));
  const auto n = (*v)->get<std::uint64_t>();
  // Matters only for limits below 64 bits: with kU32, 4294967295 passes and 4294967296 is refused.
  if (n > max)
    return std::unexpected(
        fmt::format("invalid value for `{}`: {}, expected {}", member, n, expected));
  return n;
}

// Nothing is converted: 0, 1 and "true" are refused as wrong types.
std::expected<bool, std::string> read_flag(const json& obj, const char* member) {
  auto v = required(obj, member);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(wrong_type(member, **v, "a boolean"));
  return (*v)->get<bool>();
}

std::string expected_object(const json& v, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", json_type_name(v), what);
}

constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();
constexpr auto kU32 = std::numeric_limits<std::uint32_t>::max();

// Reads one member into `target`, or returns the reader's description.
#define SARVO_TRY_READ(target, expr)                        \
  do {                                                      \
    auto r_ = (expr);                                       \
    if (!r_) return std::unexpected(std::move(r_.error())); \
    target = std::move(*r_);                                \
  } while (0)

// A reader's description as the BadShape error "Failed to read JSON: {}".
template <class T>
std::expected<T, ApiError> as_shape_error(std::expected<T, std::string> read) {
  if (!read) return std::unexpected(ApiError::bad_shape(fmt::format("Failed to read JSON: {}", read.error())));
  return std::move(*read);
}

}  // namespace

// Members are read in the order below and the first bad one ends the reading, so {} reports only
// "missing field `id`" and the half-filled node is discarded. The error is plain text because
// callers add their own context, such as the index in a listing.
std::expected<Node, std::string> read_node(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(expected_object(value, "a node object"));
  Node n;
  SARVO_TRY_READ(n.id, read_text(value, "id"));
  SARVO_TRY_READ(n.parent_id, read_optional_text(value, "parent_id"));
  SARVO_TRY_READ(n.type, read_text(value, "type"));
  SARVO_TRY_READ(n.meta, read_text(value, "meta"));
  SARVO_TRY_READ(n.wrapped_key, read_optional_text(value, "wrapped_key"));
  SARVO_TRY_READ(n.size, read_u64(value, "size", kU64));
  SARVO_TRY_READ(n.chunk_size, read_u64(value, "chunk_size", kU64));
  SARVO_TRY_READ(n.chunk_count, read_u64(value, "chunk_count", kU64));
  SARVO_TRY_READ(n.has_thumb, read_flag(value, "has_thumb"));
  SARVO_TRY_READ(n.seq, read_u64(value, "seq", kU64));
  SARVO_TRY_READ(n.deleted_at, read_optional_text(value, "deleted_at"));
  return n;
}

namespace {

std::expected<AuthParams, std::string> read_auth_params_text(const json& value) {
  if (!value.is_object()) return std::unexpected(expected_object(value, "an object"));
  AuthParams p;
  SARVO_TRY_READ(p.kdf, read_text(value, "kdf"));
  SARVO_TRY_READ(p.salt, read_text(value, "salt"));
  // read_u64 yields 64 bits, so the value passes through a wide local. The kU32 limit has already
  // refused anything larger, which makes the narrowing cast below lossless.
  std::uint64_t iters = 0;
  SARVO_TRY_READ(iters, read_u64(value, "iters", kU32));
  p.iters = static_cast<std::uint32_t>(iters);
  return p;
}

std::expected<LoginResult, std::string> read_login_result_text(const json& value) {
  if (!value.is_object()) return std::unexpected(expected_object(value, "an object"));
  LoginResult r;
  SARVO_TRY_READ(r.token, read_text(value, "token"));
  SARVO_TRY_READ(r.wrapped_master, read_text(value, "wrapped_master"));
  return r;
}

std::expected<UploadTarget, std::string> read_upload_target_text(const json& value) {
  if (!value.is_object()) return std::unexpected(expected_object(value, "an object"));
  UploadTarget t;
  SARVO_TRY_READ(t.url, read_text(value, "url"));
  // Required, so an answer without "auth" is refused instead of being taken as the default false,
  // which would send the upload without a token.
  SARVO_TRY_READ(t.auth, read_flag(value, "auth"));
  return t;
}

}  // namespace

std::expected<AuthParams, ApiError> read_auth_params(const nlohmann::json& value) {
  return as_shape_error(read_auth_params_text(value));
}

std::expected<LoginResult, ApiError> read_login_result(const nlohmann::json& value) {
  return as_shape_error(read_login_result_text(value));
}

std::expected<UploadTarget, ApiError> read_upload_target(const nlohmann::json& value) {
  return as_shape_error(read_upload_target_text(value));
}

std::expected<Node, ApiError> node_from_answer(const nlohmann::json& answer) {
  // find and end are taken from the same value, so an answer that is not an object ends up as
  // "missing node" as well.
  const auto it = answer.is_object() ? answer.find("node") : answer.end();
  if (it == answer.end()) return std::unexpected(ApiError::bad_shape("missing node"));
  auto node = read_node(*it);
  // The reader's text is passed on without the "Failed to read JSON" prefix that as_shape_error
  // adds for the other records.
  if (!node) return std::unexpected(ApiError::bad_shape(std::move(node.error())));
  return std::move(*node);
}

// Never fails itself, since the status already decides that the call failed. A 503 with an HTML
// body keeps the default code and an empty text, and its message reads "server error 503 error: ".
ApiError to_api_error(std::uint16_t status, std::string_view body) {
  std::string code = "error";
  std::string message;
  // With exceptions off, text that is not JSON gives a discarded value, which is not an object and
  // so leaves the defaults.
  const auto parsed = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    // Each member is taken on its own: {"error":7,"message":"x"} keeps the code "error" but still
    // yields the text "x".
    if (auto c = parsed.find("error"); c != parsed.end() && c->is_string())
      code = c->get<std::string>();
    if (auto m = parsed.find("message"); m != parsed.end() && m->is_string())
      message = m->get<std::string>();
  }
  return ApiError::server(status, std::move(code), std::move(message));
}

// Uses the strict parser, unlike to_api_error, because here the content is the result of the call
// and unreadable text has to fail it.
std::expected<nlohmann::json, ApiError> read_json_answer(const HttpResponse& response) {
  return as_shape_error(parse_json_strict(response.body));
}

#undef SARVO_TRY_READ

}  // namespace sarvo::core
