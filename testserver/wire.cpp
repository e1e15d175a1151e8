/*
 * Turns a raw HTTP exchange into checked C++ values and turns results back into replies. A body
 * goes through json_body, which checks its media type, then parse_object, which feeds the JSON
 * parser's events into ObjectBuilder; the req_ and opt_ readers then take typed members out of the
 * resulting object. Refusals travel back as a Failure inside an Outcome, and error_reply turns a
 * Failure into the JSON answer. The functions share no mutable state: a builder lives for one
 * parse only.
 */
#include "testserver/wire.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/core.h>

namespace sarvo::testserver {
namespace {

// Counts open containers, the outermost included: 32 nested arrays are accepted and the 33rd is
// refused.
constexpr int kMaxDepth = 32;

// This reader is the test server's own, on purpose: the client's strict JSON
// is tested against this server, so the two must not share a reader whose
// fault would then go unseen on both sides.
//
// Builds the value while it is read (no callback per event, no set of keys per
// object): the object being filled tells a member given twice.
struct ObjectBuilder {
  using json = nlohmann::json;
  // Owns the whole tree; open_ and member_ point into it, so the builder must stay where it is
  // during a parse.
  json root;
  std::string why;  // set when the body is refused

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(v); }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Runs before the member's value is known, so it stores a null under the name and leaves member_
  // pointing there for the next put or open to overwrite. Given {"a":1,"a":2}, the second "a"
  // finds the entry already present and returning false stops the parse.
  bool key(json::string_t& k) {
    auto [it, inserted] = open_.back()->get_ptr<json::object_t*>()->try_emplace(std::move(k));
    if (!inserted) {
      why = fmt::format("member \"{}\" is given twice", it->first);
      return false;
    }
    member_ = &it->second;
    return true;
  }
  // Returning false makes sax_parse return false as well, so parse_object finds the reason in why.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    why = fmt::format("the body is not valid JSON: {}", e.what());
    return false;
  }

 private:
  // Where the next value goes: the root, the open array or the member last named.
  json* place(json&& v) {
    // Nothing is open only before the outermost value, which may also be a bare scalar;
    // parse_object refuses that afterwards.
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *open_.back();
    if (top.is_array()) {
      auto& items = *top.get_ptr<json::array_t*>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *member_ = std::move(v);
    // A nested object moves member_ to its own members, which does no harm: the outer object's
    // next value is preceded by its own key call.
    return member_;
  }
  template <class V>
  bool put(V&& v) {
    place(json(std::forward<V>(v)));
    return true;
  }
  bool open(json::value_t type) {
    // Checked before the container is placed, so a refused one adds nothing to the tree and the
    // depth stays bounded however long the body is.
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      why = "the JSON body is nested too deeply";
      return false;
    }
    // An open container keeps its address: nothing is put beside it until it closes.
    open_.push_back(place(json(type)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  // Innermost container last; its size is the current nesting depth.
  std::vector<json*> open_;
  json* member_ = nullptr;
};

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// above 127 can be as plain char.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Points into obj, so it is valid only while obj lives unchanged. A member holding JSON null gives
// a non-null pointer, which lets callers tell it from an absent one.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

bool same_header_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Written out instead of using std::tolower so that the result doesn't depend on the locale.
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::optional<std::string> Incoming::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_header_name(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> Incoming::query_value(std::string_view name) const {
  // The map's default comparison takes only std::string keys, hence the temporary.
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Incoming::bearer() const {
  if (!authorization) return std::nullopt;
  std::string_view v = *authorization;
  // The seven characters include the space after the scheme, so "Bearerabc" is refused, while
  // "BEARER   abc " yields "abc". The size is tested first, and a header with nothing but spaces
  // after the scheme counts as no token.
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
  // -1 selects compact output and false leaves non-ASCII characters unescaped. With the replace
  // handler invalid UTF-8 doesn't throw, as it would by default, so building a reply can't fail on
  // it.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Reply error_reply(const Failure& f) {
  // The ordered type keeps "error" ahead of "message" in the text.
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
  // Reply starts out as application/json, which would be wrong for an answer without a body.
  r.content_type.clear();
  return r;
}

Outcome<nlohmann::json> parse_object(std::string_view body) {
  ObjectBuilder builder;
  try {
    // Trailing text after the value is an error too, since sax_parse is strict by default. Each
    // handler that returns false has set why first.
    if (!nlohmann::json::sax_parse(body.begin(), body.end(), &builder))
      return std::unexpected(bad_request(std::move(builder.why)));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(bad_request(fmt::format("the body is not valid JSON: {}", e.what())));
  }
  // Bodies such as [1] or 5 are valid JSON and get this far.
  if (!builder.root.is_object()) return std::unexpected(bad_request("the body must be a JSON object"));
  return std::move(builder.root);
}

Outcome<nlohmann::json> json_body(const Incoming& in) {
  const auto type = in.header("Content-Type");
  std::string media = lower_ascii(type.value_or(""));
  // Parameters are cut off before comparing: "Application/JSON ; charset=utf-8" becomes
  // "application/json " and then loses its trailing space. The refusal message quotes the header
  // as it was sent.
  if (auto semi = media.find(';'); semi != std::string::npos) media.resize(semi);
  while (!media.empty() && media.back() == ' ') media.pop_back();
  if (media != "application/json")
    return std::unexpected(bad_request(fmt::format(
        "the body must be sent as application/json, not {}", type ? "\"" + *type + "\"" : "without a type")));
  return parse_object(in.body);
}

Outcome<std::string> req_string(const nlohmann::json& obj, std::string_view name) {
  // The opt_ reader does the type check, so a wrong type keeps its own message and only absence is
  // reported as missing. req_u64 and req_bool work the same way.
  auto got = opt_string(obj, name);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(bad_request(fmt::format("member \"{}\" is missing", name)));
  return std::move(**got);
}

Outcome<std::optional<std::string>> opt_string(const nlohmann::json& obj, std::string_view name) {
  const auto* m = member(obj, name);
  if (!m) return std::optional<std::string>{};
  // An explicit null is refused here, not treated as absent.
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
  // The parser marks only integers without a minus sign that fit 64 bits as unsigned. So -1, 1.0
  // and 18446744073709551616 (read as a float) are all refused rather than converted.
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
  // The outer optional is set and the inner one empty, so a caller can tell "move to the top" from
  // "parent not mentioned".
  if (m->is_null()) return R{std::optional<std::string>{}};
  if (!m->is_string())
    return std::unexpected(
        bad_request(fmt::format("member \"{}\" must be a node id or null", name)));
  auto id = m->get<std::string>();
  if (id == "root") return R{std::optional<std::string>{}};
  return R{std::optional<std::string>(std::move(id))};
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // The largest 64-bit value has 20 digits. Leading zeros count towards that limit: "007" gives 7,
  // but 21 zeros are refused.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d > UINT64_MAX without overflowing. With v = 1844674407370955161, d = 5 gives
    // a bound equal to v and passes, while d = 6 lowers the bound by one and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool is_node_id(std::string_view text) {
  // all_of is true for an empty range, so emptiness needs its own test.
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

}  // namespace sarvo::testserver
