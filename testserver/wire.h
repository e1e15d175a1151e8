// What one HTTP exchange looks like inside the test server, independent of the
// HTTP library: the request as received, the reply to send, the error body, and
// strict readers for the JSON bodies clients send. Used by the API and control routes.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sarvo::testserver {

struct Incoming {
  std::string method;
  std::string path;                                 // percent-decoded
  std::string raw_query;                            // after "?", as sent
  std::multimap<std::string, std::string> query;    // form-decoded ("+" is a space)
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> authorization;         // the header's value, when sent
  std::string body;

  // The first value of a header (names compare without case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The first value of a query member.
  [[nodiscard]] std::optional<std::string> query_value(std::string_view name) const;
  // The token of "Authorization: Bearer {token}", when the header has that form.
  [[nodiscard]] std::optional<std::string> bearer() const;
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // A large body (a chunk) served without copying; used instead of `body` when set.
  std::shared_ptr<const std::string> blob;

  [[nodiscard]] std::size_t body_size() const { return blob ? blob->size() : body.size(); }
  [[nodiscard]] std::string_view body_view() const { return blob ? *blob : body; }
};

// An answer refused with a status, an error code and a whole-sentence message.
struct Failure {
  int status = 400;
  std::string code = "bad_request";
  std::string message;
};
template <class T>
using Outcome = std::expected<T, Failure>;

// Header names compare without case (ASCII letters only, as HTTP has it).
[[nodiscard]] bool same_header_name(std::string_view a, std::string_view b);

[[nodiscard]] Failure bad_request(std::string message);
[[nodiscard]] Failure not_found(std::string message);
[[nodiscard]] Failure failure(int status, std::string code, std::string message);

// {"error": code, "message": text}.
[[nodiscard]] Reply error_reply(const Failure& f);
[[nodiscard]] Reply json_reply(const nlohmann::ordered_json& value, int status = 200);
[[nodiscard]] Reply json_reply(const nlohmann::json& value, int status = 200);
[[nodiscard]] Reply empty_reply(int status = 204);
// Compact text; invalid UTF-8 (which never comes from our own values) is replaced.
[[nodiscard]] std::string dump(const nlohmann::ordered_json& value);
[[nodiscard]] std::string dump(const nlohmann::json& value);

// Parses a request body: it must be one JSON object, with no member given twice
// at any depth and no nesting deeper than 32; the failure says what was wrong.
[[nodiscard]] Outcome<nlohmann::json> parse_object(std::string_view body);

// parse_object on the body of a request that must be labelled application/json.
[[nodiscard]] Outcome<nlohmann::json> json_body(const Incoming& in);

// Typed member readers for request bodies. Each fails with a 400 naming the member.
[[nodiscard]] Outcome<std::string> req_string(const nlohmann::json& obj, std::string_view name);
[[nodiscard]] Outcome<std::optional<std::string>> opt_string(const nlohmann::json& obj,
                                                             std::string_view name);
[[nodiscard]] Outcome<std::uint64_t> req_u64(const nlohmann::json& obj, std::string_view name);
[[nodiscard]] Outcome<std::optional<std::uint64_t>> opt_u64(const nlohmann::json& obj,
                                                            std::string_view name);
[[nodiscard]] Outcome<bool> req_bool(const nlohmann::json& obj, std::string_view name);
[[nodiscard]] Outcome<std::optional<bool>> opt_bool(const nlohmann::json& obj, std::string_view name);
// A parent reference: absent → nullopt; null or "root" → the top folder (inner nullopt);
// otherwise the id.
[[nodiscard]] Outcome<std::optional<std::optional<std::string>>> opt_parent(const nlohmann::json& obj,
                                                                           std::string_view name);

// Parses a decimal u64 with no sign, no spaces and no leading "+".
[[nodiscard]] std::optional<std::uint64_t> parse_decimal(std::string_view text);
// A node id as this server makes them: 1-64 characters of [A-Za-z0-9_-].
[[nodiscard]] bool is_node_id(std::string_view text);

}  // namespace sarvo::testserver
