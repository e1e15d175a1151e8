#include "testserver/wire.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/core.h>

namespace sarvo::testserver {
namespace {

constexpr int kMaxDepth = 32;

struct RefusedJson {
  std::string why;
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> Incoming::header(std::string_view name) const {
  const auto want = lower_ascii(name);
  for (const auto& [k, v] : headers)
    if (lower_ascii(k) == want) return v;
  return std::nullopt;
}

std::optional<std::string> Incoming::query_value(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Incoming::bearer() const {
  if (!authorization) return std::nullopt;
  std::string_view v = *authorization;
  if (v.size() < 7 || lower_ascii(v.substr(0, 7)) != "bearer ") return std::nullopt;
  v.remove_prefix(7);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

Failure bad_request(std::string message) { return Failure{400, "bad_request", std::move(message)}; }
Failure not_found(std::string message) { return Failure{404, "not_found", std::move(message)}; }
Failure failure(int status, std::string code, std::string message) {
  return Failure{status, std::move(code), std::move(message)};
}

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply error_reply(const Failure& f) {
  nlohmann::ordered_json body;
  body["error"] = f.code;
  body["message"] = f.message;
  return json_reply(body, f.status);
}

Reply json_reply(const nlohmann::ordered_json& value, int status) {
  Reply r;
  r.status = status;
  r.body = dump(value);
  return r;
}

Reply json_reply(const nlohmann::json& value, int status) {
  Reply r;
  r.status = status;
  r.body = dump(value);
  return r;
}

Reply empty_reply(int status) {
  Reply r;
  r.status = status;
  r.content_type.clear();
  return r;
}

Outcome<nlohmann::json> parse_object(std::string_view body) {
  std::vector<std::set<std::string>> keys;
  auto check = [&keys](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        if (depth >= kMaxDepth) throw RefusedJson{"the JSON body is nested too deeply"};
        if (event == E::object_start) keys.emplace_back();
        break;
      case E::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
          throw RefusedJson{fmt::format("member \"{}\" is given twice", parsed.get<std::string>())};
        break;
      default:
        break;
    }
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body.begin(), body.end(), check);
  } catch (const RefusedJson& r) {
    return std::unexpected(bad_request(r.why));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(bad_request(fmt::format("the body is not valid JSON: {}", e.what())));
  }
  if (!value.is_object()) return std::unexpected(bad_request("the body must be a JSON object"));
  return value;
}

Outcome<nlohmann::json> json_body(const Incoming& in) {
  const auto type = in.header("Content-Type");
  std::string media = lower_ascii(type.value_or(""));
  if (auto semi = media.find(';'); semi != std::string::npos) media.resize(semi);
  while (!media.empty() && media.back() == ' ') media.pop_back();
  if (media != "application/json")
    return std::unexpected(bad_request(fmt::format(
        "the body must be sent as application/json, not {}", type ? "\"" + *type + "\"" : "without a type")));
  return parse_object(in.body);
}

Outcome<std::string> req_string(const nlohmann::json& obj, std::string_view name) {
  auto got = opt_string(obj, name);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(bad_request(fmt::format("member \"{}\" is missing", name)));
  return std::move(**got);
}

Outcome<std::optional<std::string>> opt_string(const nlohmann::json& obj, std::string_view name) {
  const auto* m = member(obj, name);
  if (!m) return std::optional<std::string>{};
  if (!m->is_string())
    return std::unexpected(bad_request(fmt::format("member \"{}\" must be a string", name)));
  return std::optional<std::string>(m->get<std::string>());
}

Outcome<std::uint64_t> req_u64(const nlohmann::json& obj, std::string_view name) {
  auto got = opt_u64(obj, name);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(bad_request(fmt::format("member \"{}\" is missing", name)));
  return **got;
}

Outcome<std::optional<std::uint64_t>> opt_u64(const nlohmann::json& obj, std::string_view name) {
  const auto* m = member(obj, name);
  if (!m) return std::optional<std::uint64_t>{};
  if (!m->is_number_unsigned())
    return std::unexpected(
        bad_request(fmt::format("member \"{}\" must be a non-negative integer", name)));
  return std::optional<std::uint64_t>(m->get<std::uint64_t>());
}

Outcome<bool> req_bool(const nlohmann::json& obj, std::string_view name) {
  auto got = opt_bool(obj, name);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(bad_request(fmt::format("member \"{}\" is missing", name)));
  return **got;
}

Outcome<std::optional<bool>> opt_bool(const nlohmann::json& obj, std::string_view name) {
  const auto* m = member(obj, name);
  if (!m) return std::optional<bool>{};
  if (!m->is_boolean())
    return std::unexpected(bad_request(fmt::format("member \"{}\" must be true or false", name)));
  return std::optional<bool>(m->get<bool>());
}

Outcome<std::optional<std::optional<std::string>>> opt_parent(const nlohmann::json& obj,
                                                             std::string_view name) {
  using R = std::optional<std::optional<std::string>>;
  const auto* m = member(obj, name);
  if (!m) return R{};
  if (m->is_null()) return R{std::optional<std::string>{}};
  if (!m->is_string())
    return std::unexpected(
        bad_request(fmt::format("member \"{}\" must be a node id or null", name)));
  auto id = m->get<std::string>();
  if (id == "root") return R{std::optional<std::string>{}};
  return R{std::optional<std::string>(std::move(id))};
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool is_node_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

}  // namespace sarvo::testserver
