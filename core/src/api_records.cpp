// The JSON side of the server API client: the strict reader, compact writing,
// the typed readers of the server's records, and the error value's texts.
#include "core/src/api.h"

#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sarvo::core {

namespace {

using nlohmann::json;

// Deeper nesting than any answer of the server needs; refusing it keeps the
// recursive walks over a value (copy, compare, dump) off the end of the stack.
constexpr int kMaxDepth = 128;


// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest says it all.
std::string without_exception_tag(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// A strict DOM builder on the SAX interface: a member given twice (after
// unescaping) is refused while the object is built, which stays cheap for
// objects with many members (the callback parser rescans the parent object
// after every child, which made a 100,000-entry file take minutes).
class StrictDomBuilder {
 public:
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  StrictDomBuilder() = default;
  // Members of the top-level object's member `collection` go to `sink` one by
  // one as soon as each is read, and stay behind as null.
  StrictDomBuilder(std::string_view collection, const JsonMemberSink& sink)
      : collection_(collection), sink_(&sink) {}
  // With `taken`, the members are not kept behind at all: the sink's own keys
  // tell a member given twice.
  StrictDomBuilder(std::string_view collection, const JsonMemberSink& sink, const JsonKeyTaken& taken)
      : collection_(collection), sink_(&sink), taken_(&taken) {}
  // The elements of the top-level object's list `collection` go to `sink`
  // one by one, keyed by their index, and are not kept behind.
  struct ListCollection {};
  StrictDomBuilder(std::string_view collection, const JsonMemberSink& sink, ListCollection)
      : collection_(collection), sink_(&sink), list_(true) {}

  json root;
  std::string error;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (sink_ && open_.size() == 1) collection_next_ = k == collection_;
    if (in_collection_ && open_.size() == 2) {
      if (taken_ != nullptr) {
        if ((*taken_)(k)) {
          error = fmt::format("duplicate field `{}`", k);
          return false;
        }
        current_key_ = std::move(k);
        member_ = &streamed_;
        return true;
      }
      current_key_ = k;
    }
    auto& members = *open_.back()->get_ptr<json::object_t*>();
    auto [it, inserted] = members.try_emplace(std::move(k));
    if (!inserted) {
      error = fmt::format("duplicate field `{}`", it->first);
      return false;
    }
    member_ = &it->second;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = without_exception_tag(e.what());
    return false;
  }

 private:
  // Stores a value where the parser is: the root, the next array element or
  // the member whose key came last. Returns where it went.
  json* place(json&& v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *open_.back();
    if (top.is_array()) {
      top.get_ptr<json::array_t*>()->push_back(std::move(v));
      return &top.get_ptr<json::array_t*>()->back();
    }
    *member_ = std::move(v);
    return member_;
  }
  template <class V>
  bool put(V&& v) {
    json* at = place(json(std::forward<V>(v)));
    return finished(at);
  }
  bool open(json&& container) {
    if (open_.size() >= kMaxDepth) {
      error = fmt::format("nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    const bool collection =
        collection_next_ && open_.size() == 1 && (list_ ? container.is_array() : container.is_object());
    collection_next_ = false;
    // A container's address stays put while it is open: nothing is added to
    // its parent until it is closed.
    open_.push_back(place(std::move(container)));
    if (collection) in_collection_ = true;
    return true;
  }
  bool close() {
    json* done = open_.back();
    open_.pop_back();
    if (in_collection_ && open_.size() == 1) in_collection_ = false;
    return finished(done);
  }
  // A value is complete; hands a member of the collection to the sink.
  bool finished(json* value) {
    if (!in_collection_ || open_.size() != 2) return true;
    if (list_) {
      auto taken = (*sink_)(std::to_string(index_++), std::move(*value));
      open_.back()->get_ptr<json::array_t*>()->pop_back();
      if (!taken) {
        error = std::move(taken.error());
        return false;
      }
      return true;
    }
    auto taken = (*sink_)(current_key_, std::move(*value));
    *value = nullptr;
    if (!taken) {
      error = std::move(taken.error());
      return false;
    }
    return true;
  }

  std::vector<json*> open_;
  json* member_ = nullptr;
  std::string_view collection_;
  const JsonMemberSink* sink_ = nullptr;
  const JsonKeyTaken* taken_ = nullptr;
  json streamed_;  // the member being read, when members are not kept behind
  bool collection_next_ = false;
  bool in_collection_ = false;
  bool list_ = false;
  std::size_t index_ = 0;  // the next element's index, for a list collection
  std::string current_key_;
};

template <class Builder, class Iterator>
std::expected<nlohmann::json, std::string> run_strict_parse(Iterator begin, Iterator end, Builder& builder) {
  try {
    if (json::sax_parse(std::move(begin), std::move(end), &builder)) return std::move(builder.root);
  } catch (const json::exception& e) {
    return std::unexpected(without_exception_tag(e.what()));
  }
  return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
}

std::string json_type_name(const json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) return "integer";
  if (v.is_number_float()) return "number";
  return v.type_name();
}

std::string wrong_type(std::string_view member, const json& v, std::string_view expected) {
  return fmt::format("invalid type for `{}`: {}, expected {}", member, json_type_name(v), expected);
}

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
  const auto expected = max == std::numeric_limits<std::uint32_t>::max()
                            ? "an unsigned 32-bit integer"
                            : "an unsigned 64-bit integer";
  if (!(*v)->is_number_unsigned()) return std::unexpected(wrong_type(member, **v, expected));
  const auto n = (*v)->get<std::uint64_t>();
  if (n > max)
    return std::unexpected(
        fmt::format("invalid value for `{}`: {}, expected {}", member, n, expected));
  return n;
}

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

ApiError shape_of_json(std::string description) {
  return ApiError::bad_shape(fmt::format("Failed to read JSON: {}", description));
}

}  // namespace

namespace {

// The characters a JsonPieceReader gives, one piece in memory at a time, as
// the parser's input iterator; the end iterator has no reader.
class PieceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  struct Source {
    const JsonPieceReader* read = nullptr;
    std::vector<char> piece = std::vector<char>(64 * 1024);
    std::size_t filled = 0;
    std::string error;  // why the reader stopped early
    bool fill() {
      auto got = (*read)(std::span<char>(piece));
      if (!got) error = std::move(got.error());
      filled = got ? *got : 0;
      return filled != 0;
    }
  };

  PieceIterator() = default;
  explicit PieceIterator(Source* source) : source_(source) { next_piece(); }
  reference operator*() const { return *at_; }
  // The piece's bounds are kept here: the parser steps once per character.
  PieceIterator& operator++() {
    if (++at_ == end_) next_piece();
    return *this;
  }
  PieceIterator operator++(int) {
    PieceIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const PieceIterator& other) const { return source_ == other.source_; }

 private:
  void next_piece() {
    if (!source_->fill()) {
      source_ = nullptr;
      at_ = end_ = nullptr;
      return;
    }
    at_ = source_->piece.data();
    end_ = at_ + source_->filled;
  }

  Source* source_ = nullptr;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text) {
  StrictDomBuilder builder;
  return run_strict_parse(text.begin(), text.end(), builder);
}

std::expected<nlohmann::json, std::string> parse_json_strict_streaming(
    std::string_view text, std::string_view collection, const JsonMemberSink& sink) {
  StrictDomBuilder builder(collection, sink);
  return run_strict_parse(text.begin(), text.end(), builder);
}

std::expected<nlohmann::json, std::string> parse_json_strict_streaming(
    std::string_view text, std::string_view collection, const JsonMemberSink& sink, const JsonKeyTaken& taken) {
  StrictDomBuilder builder(collection, sink, taken);
  return run_strict_parse(text.begin(), text.end(), builder);
}

std::expected<nlohmann::json, std::string> parse_json_strict_list_streaming(
    std::string_view text, std::string_view collection, const JsonMemberSink& sink) {
  StrictDomBuilder builder(collection, sink, StrictDomBuilder::ListCollection{});
  return run_strict_parse(text.begin(), text.end(), builder);
}

std::expected<nlohmann::json, std::string> parse_json_strict_streaming(
    const JsonPieceReader& read, std::string_view collection, const JsonMemberSink& sink,
    const JsonKeyTaken& taken) {
  StrictDomBuilder builder(collection, sink, taken);
  PieceIterator::Source source;
  source.read = &read;
  auto parsed = run_strict_parse(PieceIterator(&source), PieceIterator(), builder);
  if (!source.error.empty()) return std::unexpected(std::move(source.error));
  return parsed;
}

std::string json_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> json_text(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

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

nlohmann::ordered_json node_to_json(const Node& node) {
  const auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = node.id;
  out["parent_id"] = opt(node.parent_id);
  out["type"] = node.type;
  out["meta"] = node.meta;
  out["wrapped_key"] = opt(node.wrapped_key);
  out["size"] = node.size;
  out["chunk_size"] = node.chunk_size;
  out["chunk_count"] = node.chunk_count;
  out["has_thumb"] = node.has_thumb;
  out["seq"] = node.seq;
  out["deleted_at"] = opt(node.deleted_at);
  return out;
}

namespace {

std::expected<AuthParams, std::string> read_auth_params_text(const json& value) {
  if (!value.is_object()) return std::unexpected(expected_object(value, "an object"));
  AuthParams p;
  SARVO_TRY_READ(p.kdf, read_text(value, "kdf"));
  SARVO_TRY_READ(p.salt, read_text(value, "salt"));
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
  SARVO_TRY_READ(t.auth, read_flag(value, "auth"));
  return t;
}

}  // namespace

std::expected<AuthParams, ApiError> read_auth_params(const nlohmann::json& value) {
  auto r = read_auth_params_text(value);
  if (!r) return std::unexpected(shape_of_json(std::move(r.error())));
  return std::move(*r);
}

std::expected<LoginResult, ApiError> read_login_result(const nlohmann::json& value) {
  auto r = read_login_result_text(value);
  if (!r) return std::unexpected(shape_of_json(std::move(r.error())));
  return std::move(*r);
}

std::expected<UploadTarget, ApiError> read_upload_target(const nlohmann::json& value) {
  auto r = read_upload_target_text(value);
  if (!r) return std::unexpected(shape_of_json(std::move(r.error())));
  return std::move(*r);
}

std::expected<Node, ApiError> node_from_answer(const nlohmann::json& answer) {
  const auto it = answer.is_object() ? answer.find("node") : answer.end();
  if (it == answer.end()) return std::unexpected(ApiError::bad_shape("missing node"));
  auto node = read_node(*it);
  if (!node) return std::unexpected(ApiError::bad_shape(std::move(node.error())));
  return std::move(*node);
}

ApiError to_api_error(std::uint16_t status, std::string_view body) {
  std::string code = "error";
  std::string message;
  const auto parsed = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    if (auto c = parsed.find("error"); c != parsed.end() && c->is_string())
      code = c->get<std::string>();
    if (auto m = parsed.find("message"); m != parsed.end() && m->is_string())
      message = m->get<std::string>();
  }
  return ApiError::server(status, std::move(code), std::move(message));
}

std::expected<nlohmann::json, ApiError> read_json_answer(const HttpResponse& response) {
  auto parsed = parse_json_strict(response.body);
  if (!parsed) return std::unexpected(shape_of_json(std::move(parsed.error())));
  return std::move(*parsed);
}

#undef SARVO_TRY_READ

}  // namespace sarvo::core
