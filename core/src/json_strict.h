// Strict JSON: the one reader of JSON text that refuses what a lenient parser
// lets through (a member given twice, invalid text, nesting without bound), and
// the compact writing of a value. Used by the core's readers of server answers,
// state files and settings, and by the pipe protocol's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sarvo::core {

// Strict JSON reading: a member given twice anywhere is refused, as is invalid
// JSON or nesting deeper than 128 levels; the error is the reader's description.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);

// Receives one member of a streamed collection: its key and its value.
using JsonMemberSink =
    std::function<std::expected<void, std::string>(const std::string& key, nlohmann::json&& value)>;
// Whether the sink took a member by this key already.
using JsonKeyTaken = std::function<bool(const std::string& key)>;
// parse_json_strict for files with one large collection kept by a sink under
// its own keys (as a map does): each member of the top-level object's member
// `collection` is handed to `sink` as soon as it is read, so only one
// member's value is held as JSON at a time, and the collection is left empty
// in the result. A member given twice is told by `taken`; a sink error stops
// the parse with that text.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json_strict_streaming(
    std::string_view text, std::string_view collection, const JsonMemberSink& sink, const JsonKeyTaken& taken);
// Where a streamed member's value lies in the text: its first byte, its
// length and its bytes (valid during the call). Given for a value that is an
// object or a list; all empty for any other value.
struct JsonSpan {
  std::uint64_t offset = 0;
  std::size_t length = 0;
  std::string_view text;
};
// A sink that is also told where each member's value lies in the text.
using JsonSpanSink = std::function<std::expected<void, std::string>(const std::string& key, nlohmann::json&& value,
                                                                    const JsonSpan& span)>;
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json_strict_streaming(
    std::string_view text, std::string_view collection, const JsonSpanSink& sink, const JsonKeyTaken& taken);
// Gives the next piece of a text into the span: the count written, 0 at the end.
using JsonPieceReader = std::function<std::expected<std::size_t, std::string>(std::span<char> into)>;
// The same for a text read piece by piece (a large file need not be held
// whole); a reader error stops the parse with that text.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json_strict_streaming(
    const JsonPieceReader& read, std::string_view collection, const JsonMemberSink& sink,
    const JsonKeyTaken& taken);
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json_strict_streaming(
    const JsonPieceReader& read, std::string_view collection, const JsonSpanSink& sink,
    const JsonKeyTaken& taken);
// The same for an answer with one long list: each element of the top-level
// object's member `collection`, when that is a list, goes to `sink` as soon
// as it is read, keyed by its index in decimal, and the list is left empty in
// the result. A member of that name that is not a list stays as it is.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_json_strict_list_streaming(
    std::string_view text, std::string_view collection, const JsonMemberSink& sink);

// Why a text did not read, for a reader that reports more than a description.
struct JsonReadError {
  enum class Kind {
    Syntax,   // not JSON (an empty text included), or more after the value
    TooDeep,  // nesting deeper than the reader allows
  };
  Kind kind = Kind::Syntax;
  std::size_t offset = 0;    // Syntax: the byte at which reading stopped
  bool after_value = false;  // Syntax: a whole value was read before that byte
  std::string text;          // the reader's description; it may quote the text
};
// A value whose objects keep the first of a member given twice, with every key
// given twice noted beside its object. A reader refuses such a key when it
// reads that member, so a member it ignores may repeat.
struct JsonNotingDuplicates {
  nlohmann::json value;
  std::vector<std::pair<const nlohmann::json::object_t*, std::string>> duplicates;

  // Whether `object` (a part of `value`) was given `key` more than once.
  [[nodiscard]] bool given_twice(const nlohmann::json& object, std::string_view key) const;
};
// Strict JSON reading that notes members given twice instead of refusing them;
// nesting deeper than `max_depth` levels is refused.
[[nodiscard]] std::expected<JsonNotingDuplicates, JsonReadError> parse_json_noting_duplicates(
    std::string_view text, std::size_t max_depth);

// Compact text with object members in byte order of their names; invalid UTF-8 replaced.
[[nodiscard]] std::string json_compact(const nlohmann::json& value);

// The value's text when it is a JSON string.
[[nodiscard]] std::optional<std::string> json_text(const nlohmann::json& value);

}  // namespace sarvo::core
