#include "core/src/json_strict.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace sarvo::core {

namespace {

using nlohmann::json;

// Deeper nesting than any answer of the server needs; refusing it keeps the
// recursive walks over a value (copy, compare, dump) off the end of the stack.
constexpr std::size_t kMaxDepth = 128;

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest says it all.
std::string without_exception_tag(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The bytes the parser has taken from its input, and those of a stretch of
// it still wanted (one streamed member's value).
class Tape {
 public:
  // The count of bytes taken so far.
  std::uint64_t taken = 0;
  // Keeps the bytes from `offset` on (one already taken) until `upto`.
  virtual void mark(std::uint64_t offset) = 0;
  // The bytes from the mark up to `end` (taken already); ends the mark.
  virtual std::string_view upto(std::uint64_t end) = 0;

 protected:
  ~Tape() = default;
};

// A strict DOM builder on the SAX interface: a member given twice (after
// unescaping) is refused, or noted, while the object is built, which stays
// cheap for objects with many members (the callback parser rescans the parent
// object after every child, which made a 100,000-entry file take minutes).
class StrictDomBuilder {
 public:
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // A member given twice is refused, unless `note_duplicates`: then the first
  // is kept, the later value is read and dropped, and the key is noted.
  StrictDomBuilder(std::size_t max_depth, bool note_duplicates)
      : max_depth_(max_depth), note_duplicates_(note_duplicates) {}
  // Members of the top-level object's member `collection` go to `sink` one by
  // one as soon as each is read, and are not kept behind: the sink's own keys
  // (`taken`) tell a member given twice.
  StrictDomBuilder(std::string_view collection, const JsonMemberSink& sink, const JsonKeyTaken& taken)
      : collection_(collection), sink_(&sink), taken_(&taken) {}
  // The same, each member with where its value lies on the tape.
  StrictDomBuilder(std::string_view collection, const JsonSpanSink& sink, const JsonKeyTaken& taken, Tape& tape)
      : collection_(collection), span_sink_(&sink), taken_(&taken), tape_(&tape) {}
  // The elements of the top-level object's list `collection` go to `sink`
  // one by one, keyed by their index, and are not kept behind.
  struct ListCollection {};
  StrictDomBuilder(std::string_view collection, const JsonMemberSink& sink, ListCollection)
      : collection_(collection), sink_(&sink), list_(true) {}

  json root;
  JsonReadError error;
  std::string stopped;  // a refused member, the depth limit or the sink's error, when one stopped the parse
  std::vector<std::pair<const json::object_t*, std::string>> duplicates;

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
    json* top = open_.back();
    if (top == nullptr) return true;  // inside a value that is dropped
    if ((sink_ || span_sink_) && open_.size() == 1) collection_next_ = k == collection_;
    if (in_collection_ && open_.size() == 2 && taken_ != nullptr) {
      if ((*taken_)(k)) return stop(fmt::format("duplicate field `{}`", k));
      current_key_ = std::move(k);
      member_ = &streamed_;
      return true;
    }
    auto& members = *top->get_ptr<json::object_t*>();
    auto [it, inserted] = members.try_emplace(std::move(k));
    if (!inserted) {
      if (!note_duplicates_) return stop(fmt::format("duplicate field `{}`", it->first));
      duplicates.emplace_back(&members, it->first);
      member_ = nullptr;
      return true;
    }
    member_ = &it->second;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    error.offset = position > 0 ? position - 1 : 0;
    error.after_value = complete_;
    error.text = without_exception_tag(e.what());
    return false;
  }

 private:
  bool stop(std::string why) {
    stopped = std::move(why);
    return false;
  }
  // Stores a value where the parser is: the root, the next array element or
  // the member whose key came last. Returns where it went; nullptr for a
  // value that is dropped (a noted member given twice, or a part of one).
  json* place(json&& v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    json* top = open_.back();
    if (top == nullptr) return nullptr;
    if (top->is_array()) {
      top->get_ptr<json::array_t*>()->push_back(std::move(v));
      return &top->get_ptr<json::array_t*>()->back();
    }
    if (member_ == nullptr) return nullptr;
    *member_ = std::move(v);
    return member_;
  }
  template <class V>
  bool put(V&& v) {
    json* at = place(json(std::forward<V>(v)));
    complete_ = open_.empty();
    return finished(at);
  }
  bool open(json&& container) {
    if (open_.size() >= max_depth_) {
      error.kind = JsonReadError::Kind::TooDeep;
      return stop(fmt::format("nesting deeper than {} levels", max_depth_));
    }
    const bool collection =
        collection_next_ && open_.size() == 1 && (list_ ? container.is_array() : container.is_object());
    collection_next_ = false;
    // A container's address stays put while it is open: nothing is added to
    // its parent until it is closed.
    open_.push_back(place(std::move(container)));
    if (collection) in_collection_ = true;
    // A member's value that is a container: its opening byte was taken last.
    if (tape_ != nullptr && in_collection_ && open_.size() == 3) {
      span_.offset = tape_->taken - 1;
      tape_->mark(span_.offset);
      spanned_ = true;
    }
    return true;
  }
  bool close() {
    json* done = open_.back();
    open_.pop_back();
    if (spanned_ && in_collection_ && open_.size() == 2) {
      // Its closing byte was taken last.
      span_.text = tape_->upto(tape_->taken);
      span_.length = span_.text.size();
    }
    if (in_collection_ && open_.size() == 1) in_collection_ = false;
    complete_ = open_.empty();
    return finished(done);
  }
  // A value is complete; hands a member of the collection to the sink.
  bool finished(json* value) {
    if (!in_collection_ || open_.size() != 2 || value == nullptr) return true;
    if (list_) {
      auto taken = (*sink_)(std::to_string(index_++), std::move(*value));
      open_.back()->get_ptr<json::array_t*>()->pop_back();
      if (!taken) return stop(std::move(taken.error()));
      return true;
    }
    std::expected<void, std::string> taken;
    if (span_sink_ != nullptr) {
      taken = (*span_sink_)(current_key_, std::move(*value), spanned_ ? span_ : JsonSpan{});
      spanned_ = false;
      span_ = {};
    } else {
      taken = (*sink_)(current_key_, std::move(*value));
    }
    *value = nullptr;
    if (!taken) return stop(std::move(taken.error()));
    return true;
  }

  std::size_t max_depth_ = kMaxDepth;
  bool note_duplicates_ = false;
  std::vector<json*> open_;  // nullptr for a container that is dropped
  json* member_ = nullptr;   // nullptr while a noted member's later value is read
  std::string_view collection_;
  const JsonMemberSink* sink_ = nullptr;
  const JsonSpanSink* span_sink_ = nullptr;
  const JsonKeyTaken* taken_ = nullptr;
  Tape* tape_ = nullptr;
  JsonSpan span_;        // the member being read, when it is a container
  bool spanned_ = false;
  json streamed_;  // the member being read, when members are not kept behind
  bool collection_next_ = false;
  bool in_collection_ = false;
  bool list_ = false;
  bool complete_ = false;  // the top-level value has been read whole
  std::size_t index_ = 0;  // the next element's index, for a list collection
  std::string current_key_;
};

// Runs the parse; false when it stopped, with the builder telling why.
template <class Iterator>
bool run_strict_parse(Iterator begin, Iterator end, StrictDomBuilder& builder) {
  try {
    return json::sax_parse(std::move(begin), std::move(end), &builder);
  } catch (const json::exception& e) {
    builder.error = JsonReadError{};
    builder.error.text = without_exception_tag(e.what());
    builder.stopped.clear();
    return false;
  }
}

// The core's readers give the description alone.
template <class Iterator>
std::expected<json, std::string> parse_to_text_error(Iterator begin, Iterator end, StrictDomBuilder& builder) {
  if (run_strict_parse(std::move(begin), std::move(end), builder)) return std::move(builder.root);
  if (!builder.stopped.empty()) return std::unexpected(std::move(builder.stopped));
  return std::unexpected(builder.error.text.empty() ? std::string("invalid JSON") : std::move(builder.error.text));
}

// The characters a JsonPieceReader gives, one piece in memory at a time, as
// the parser's input iterator; the end iterator has no reader.
class PieceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  struct Source final : Tape {
    const JsonPieceReader* read = nullptr;
    std::vector<char> piece = std::vector<char>(64 * 1024);
    std::size_t filled = 0;
    std::uint64_t piece_offset = 0;  // of the piece's first byte in the text
    std::string error;  // why the reader stopped early
    std::optional<std::uint64_t> marked;
    std::string carried;  // the marked bytes of earlier pieces
    char last_byte = 0;   // of the piece before this one
    void mark(std::uint64_t offset) override {
      marked = offset;
      carried.clear();
      // A piece is refilled as soon as its last byte is taken: a byte taken
      // last may be the one kept from the piece before.
      if (offset < piece_offset) carried.push_back(last_byte);
    }
    std::string_view upto(std::uint64_t end) override {
      const std::uint64_t from = *marked;
      marked.reset();
      if (from >= piece_offset) return {piece.data() + (from - piece_offset), static_cast<std::size_t>(end - from)};
      carried.append(piece.data(), static_cast<std::size_t>(end - piece_offset));
      return carried;
    }
    bool fill() {
      if (marked) {
        const std::uint64_t from = std::max(*marked, piece_offset);
        carried.append(piece.data() + (from - piece_offset), static_cast<std::size_t>(piece_offset + filled - from));
      }
      if (filled != 0) last_byte = piece[filled - 1];
      piece_offset += filled;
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
    ++source_->taken;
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
  StrictDomBuilder builder(kMaxDepth, /*note_duplicates=*/false);
  return parse_to_text_error(text.begin(), text.end(), builder);
}

std::expected<nlohmann::json, std::string> parse_json_strict_streaming(
    std::string_view text, std::string_view collection, const JsonMemberSink& sink, const JsonKeyTaken& taken) {
  StrictDomBuilder builder(collection, sink, taken);
  return parse_to_text_error(text.begin(), text.end(), builder);
}

std::expected<nlohmann::json, std::string> parse_json_strict_list_streaming(
    std::string_view text, std::string_view collection, const JsonMemberSink& sink) {
  StrictDomBuilder builder(collection, sink, StrictDomBuilder::ListCollection{});
  return parse_to_text_error(text.begin(), text.end(), builder);
}

std::expected<nlohmann::json, std::string> parse_json_strict_streaming(
    const JsonPieceReader& read, std::string_view collection, const JsonMemberSink& sink,
    const JsonKeyTaken& taken) {
  StrictDomBuilder builder(collection, sink, taken);
  PieceIterator::Source source;
  source.read = &read;
  auto parsed = parse_to_text_error(PieceIterator(&source), PieceIterator(), builder);
  if (!source.error.empty()) return std::unexpected(std::move(source.error));
  return parsed;
}

std::expected<nlohmann::json, std::string> parse_json_strict_streaming(
    std::string_view text, std::string_view collection, const JsonSpanSink& sink, const JsonKeyTaken& taken) {
  // Read as pieces of itself: one way of telling where a member lies.
  std::size_t at = 0;
  const JsonPieceReader read = [&](std::span<char> into) -> std::expected<std::size_t, std::string> {
    const std::size_t n = std::min(into.size(), text.size() - at);
    std::copy_n(text.data() + at, n, into.data());
    at += n;
    return n;
  };
  return parse_json_strict_streaming(read, collection, sink, taken);
}

std::expected<nlohmann::json, std::string> parse_json_strict_streaming(
    const JsonPieceReader& read, std::string_view collection, const JsonSpanSink& sink,
    const JsonKeyTaken& taken) {
  PieceIterator::Source source;
  source.read = &read;
  StrictDomBuilder builder(collection, sink, taken, source);
  auto parsed = parse_to_text_error(PieceIterator(&source), PieceIterator(), builder);
  if (!source.error.empty()) return std::unexpected(std::move(source.error));
  return parsed;
}

bool JsonNotingDuplicates::given_twice(const nlohmann::json& object, std::string_view key) const {
  const auto* members = object.get_ptr<const json::object_t*>();
  return std::any_of(duplicates.begin(), duplicates.end(),
                     [&](const auto& noted) { return noted.first == members && noted.second == key; });
}

std::expected<JsonNotingDuplicates, JsonReadError> parse_json_noting_duplicates(std::string_view text,
                                                                                std::size_t max_depth) {
  StrictDomBuilder builder(max_depth, /*note_duplicates=*/true);
  if (!run_strict_parse(text.begin(), text.end(), builder)) return std::unexpected(std::move(builder.error));
  return JsonNotingDuplicates{std::move(builder.root), std::move(builder.duplicates)};
}

std::string json_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> json_text(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace sarvo::core
