// The API client's pure parts: URLs, error mapping and classification, the
// strict JSON reader and the record readers, request bodies, and the requests
// that are refused before anything leaves the process.
#include "core/src/api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo::core {
namespace {

using nlohmann::json;

TEST(ApiUrl, TrailingSlashesOfTheBaseAreDropped) {
  struct Case {
    std::string_view base, path, want;
  };
  const Case cases[] = {
      {"https://api.example.test", "/api/v1/me", "https://api.example.test/api/v1/me"},
      {"https://api.example.test/", "/api/v1/me", "https://api.example.test/api/v1/me"},
      {"https://api.example.test///", "/api/v1/me", "https://api.example.test/api/v1/me"},
      {"https://h.test/prefix/", "/api/v1/nodes", "https://h.test/prefix/api/v1/nodes"},
      {"", "/api/v1/me", "/api/v1/me"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const auto client = new_api_client(std::string(c.base));
    EXPECT_EQ(client.base_url, c.base);  // kept exactly as given
    EXPECT_EQ(api_url(client, c.path), c.want);
  }
}

// Pins the exact wording for each kind of error. A server error always shows status, code and a
// colon, so an empty message leaves "server error 404 error: " with its trailing space.
TEST(ApiError, DisplayTexts) {
  EXPECT_EQ(ApiError::transport("Couldn't connect to server").message(),
            "network error: Couldn't connect to server");
  EXPECT_EQ(ApiError::server(409, "conflict", "seq moved").message(),
            "server error 409 conflict: seq moved");
  EXPECT_EQ(ApiError::bad_shape("missing nodes").message(),
            "unexpected response shape: missing nodes");
  EXPECT_EQ(ApiError::server(404, "error", "").message(), "server error 404 error: ");
  EXPECT_TRUE(ApiError::transport("x").causes().empty());
}

// to_api_error has no failure result: whatever the body holds, the caller gets a server error
// carrying the status. An unreadable body gives the code "error" and an empty message.
TEST(ApiError, FailedAnswerBecomesServerError) {
  struct Case {
    std::string_view name;
    std::uint16_t status;
    std::string_view body, code, message;
  };
  // The two members are judged separately: {"error":17,"message":"bad id"} loses only the code,
  // which falls back to "error", and keeps its message. An empty string is still a string, so the
  // last row's code stays empty instead of falling back. That row also shows that a repeated
  // member is tolerated here, the later "b" winning, while parse_json_strict would refuse it.
  const Case cases[] = {
      {"error body", 403, R"({"error":"account_suspended","message":"Your account is suspended."})",
       "account_suspended", "Your account is suspended."},
      {"not JSON", 404, "<html>Not Found</html>", "error", ""},
      {"empty body", 502, "", "error", ""},
      {"numeric error member", 400, R"({"error":17,"message":"bad id"})", "error", "bad id"},
      {"message not a string", 409, R"({"error":"conflict","message":["x"]})", "conflict", ""},
      {"not an object", 500, R"(["error","message"])", "error", ""},
      {"string body", 500, R"("quota_exceeded")", "error", ""},
      {"truncated JSON", 503, R"({"error":"busy")", "error", ""},
      {"empty error member", 500, R"({"error":"","message":"a","message":"b"})", "", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_api_error(c.status, c.body),
              ApiError::server(c.status, std::string(c.code), std::string(c.message)));
  }
}

// Status 401 is an auth failure whatever its code, 403 only with account_suspended. Retryable are
// transport errors, 408, 429 and the 5xx rows; 499 and 500 mark the lower edge of that range. No
// row is both, so a failed login is not tried again.
TEST(ApiError, AuthFailureAndRetryableTables) {
  struct Case {
    std::string_view name;
    ApiError error;
    bool auth_failure, retryable;
  };
  const Case cases[] = {
      {"401", ApiError::server(401, "unauthorized", ""), true, false},
      {"401 any code", ApiError::server(401, "bad_credentials", ""), true, false},
      {"403 suspended", ApiError::server(403, "account_suspended", ""), true, false},
      {"403 other", ApiError::server(403, "forbidden", ""), false, false},
      {"transport", ApiError::transport("Couldn't connect to server"), false, true},
      {"bad shape", ApiError::bad_shape("missing node"), false, false},
      {"400", ApiError::server(400, "bad_request", ""), false, false},
      {"404", ApiError::server(404, "not_found", ""), false, false},
      {"408", ApiError::server(408, "error", ""), false, true},
      {"409", ApiError::server(409, "conflict", ""), false, false},
      {"429", ApiError::server(429, "rate_limited", ""), false, true},
      {"499", ApiError::server(499, "error", ""), false, false},
      {"500", ApiError::server(500, "error", ""), false, true},
      {"503", ApiError::server(503, "error", ""), false, true},
      {"599", ApiError::server(599, "error", ""), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_auth_failure(c.error), c.auth_failure);
    EXPECT_EQ(is_retryable(c.error), c.retryable);
  }
}

// Names must be unique within one object, not across the text. A parser that kept one set of names
// for everything would wrongly refuse the sibling and nested rows, and one that forgot the outer
// names on entering a nested object would miss {"a":{"x":1},"a":2}.
TEST(StrictJson, RefusesDuplicatesAnywhereAndInvalidText) {
  struct Case {
    std::string_view name, text;
    bool ok;
    std::string_view error_part;
  };
  const Case cases[] = {
      {"plain object", R"({"a":1,"b":{"a":2}})", true, ""},
      {"same name in sibling objects", R"([{"id":"x"},{"id":"y"}])", true, ""},
      {"same name after a nested object closed", R"({"a":{"b":1},"b":2})", true, ""},
      {"top-level duplicate", R"({"id":"x","id":"y"})", false, "duplicate field `id`"},
      {"duplicate inside an array", R"({"nodes":[{"seq":1,"seq":2}]})", false,
       "duplicate field `seq`"},
      {"duplicate after a nested object", R"({"a":{"x":1},"a":2})", false, "duplicate field `a`"},
      {"not JSON", "<html>", false, "syntax error"},
      {"trailing garbage", R"({"a":1} x)", false, "syntax error"},
      {"empty", "", false, "syntax error"},
      {"invalid UTF-8", "\"\xff\"", false, "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_json_strict(c.text);
    // Has to be fatal: reading error() from a result that holds a value is undefined behaviour.
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
      // The JSON library starts its exception texts with a bracketed id; the strict reader must
      // hand on the text without it.
      EXPECT_FALSE(parsed.error().starts_with("[json.exception")) << parsed.error();
    }
  }
}

// The refusal must be an ordinary error result that mentions nesting. The exact limit is left
// open: 100 levels have to pass and 100000 have to fail.
TEST(StrictJson, RefusesNestingDeepEnoughToExhaustTheStack) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto parsed = parse_json_strict(deep);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().find("nesting"), std::string::npos) << parsed.error();
  EXPECT_TRUE(parse_json_strict(std::string(100, '[') + std::string(100, ']')).has_value());
}

TEST(StrictJson, StreamedCollectionMembersArriveOneByOne) {
  std::vector<std::pair<std::string, nlohmann::json>> seen;
  // The sink takes each member's value by rvalue, so it can move it into its own store. Its error
  // result ends the parse.
  const JsonMemberSink sink = [&](const std::string& key,
                                  nlohmann::json&& value) -> std::expected<void, std::string> {
    if (key == "bad") return std::unexpected(std::string("bad member"));
    seen.emplace_back(key, std::move(value));
    return {};
  };
  // Delivered members are not kept in the parsed value, so the parser asks this callback whether a
  // name was already used. It answers from what the sink stored, and the two must therefore look
  // at the same container.
  const JsonKeyTaken taken = [&](const std::string& key) {
    return std::any_of(seen.begin(), seen.end(), [&](const auto& member) { return member.first == key; });
  };
  // "other" also has a member "a", which must stay in the result and not clash with the streamed
  // one: only the members of "items" go through the sink.
  auto value = parse_json_strict_streaming(
      R"({"v":1,"items":{"a":{"x":[1,{"y":2}]},"b":3},"other":{"a":4}})", "items", sink, taken);
  ASSERT_TRUE(value) << value.error();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "a");
  EXPECT_EQ(seen[0].second, nlohmann::json::parse(R"({"x":[1,{"y":2}]})"));
  EXPECT_EQ(seen[1].second, 3);
  // What went to the sink is not kept behind; everything else is kept as usual.
  EXPECT_EQ(*value, nlohmann::json::parse(R"({"v":1,"items":{},"other":{"a":4}})"));

  // Without this the `a` left from the first parse would already count as taken, and the expected
  // error could come from the leftover and not from the repeated name.
  seen.clear();
  EXPECT_EQ(parse_json_strict_streaming(R"({"items":{"a":1,"a":2}})", "items", sink, taken).error(),
            "duplicate field `a`");
  // The sink's own text comes back unchanged, with no prefix added.
  EXPECT_EQ(parse_json_strict_streaming(R"({"items":{"bad":1,"c":2}})", "items", sink, taken).error(),
            "bad member");
  // The previous parses left an entry in seen, which would spoil the emptiness check below.
  seen.clear();
  EXPECT_TRUE(parse_json_strict_streaming(R"({"items":[1,2]})", "items", sink, taken));
  EXPECT_TRUE(seen.empty()) << "only an object's members are streamed";
}

// Runs each text through both overloads and compares the results, errors included, so the
// piecewise reader may not differ even in the wording of a failure.
TEST(StrictJson, ATextReadInPiecesParsesAsTheWholeText) {
  std::set<std::string> keys;
  const JsonMemberSink sink = [&](const std::string& key, nlohmann::json&&) -> std::expected<void, std::string> {
    if (key == "bad") return std::unexpected(std::string("bad member"));
    keys.insert(key);
    return {};
  };
  const JsonKeyTaken taken = [&](const std::string& key) { return keys.contains(key); };
  // Good and bad texts are mixed on purpose: a repeated name, a member the sink refuses, escapes
  // together with the largest 64-bit number, a missing closing brace, nothing at all, and text
  // after the end.
  const std::string texts[] = {
      R"({"v":1,"items":{"a":{"x":[1,{"y":2}]},"b":3},"other":{"a":4}})",
      R"({"items":{"a":1,"a":2}})",
      R"({"items":{"bad":1,"c":2}})",
      R"({"items":{"a":"\u00e9 \"q\""}, "n": 18446744073709551615})",
      R"({"items":{"a":1})",
      "",
      R"({"items":{"a":1}} x)",
  };
  for (const std::string& text : texts) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(text + " in pieces of " + std::to_string(piece));
      std::size_t at = 0;
      const JsonPieceReader read = [&](std::span<char> into) -> std::expected<std::size_t, std::string> {
        // A read gives at most the piece size, the room in the buffer and what is left of the
        // text. Once at reaches the end the result is 0, which is how a reader reports the end of
        // its input; the empty text does so on its first call.
        const std::size_t n = std::min({piece, into.size(), text.size() - at});
        std::copy_n(text.data() + at, n, into.data());
        at += n;
        return n;
      };
      keys.clear();
      const auto whole = parse_json_strict_streaming(text, "items", sink, taken);
      // The whole-text run filled keys, and taken reads them. Left in place, they would make the
      // second run report its first member as a duplicate.
      keys.clear();
      const auto pieces = parse_json_strict_streaming(read, "items", sink, taken);
      EXPECT_EQ(pieces, whole);
    }
  }
  // A reader that fails stops the parse with its own text.
  int calls = 0;
  // The first call delivers "{", so the failure comes in the middle of an object. The expected
  // error is then the reader's text and not a syntax error about the unfinished object.
  const JsonPieceReader failing = [&](std::span<char> into) -> std::expected<std::size_t, std::string> {
    if (++calls > 1) return std::unexpected(std::string("disk gone"));
    into[0] = '{';
    return 1;
  };
  EXPECT_EQ(parse_json_strict_streaming(failing, "items", sink, taken).error(), "disk gone");
}

TEST(StrictJson, ASinkThatKeepsItsKeysGetsEachMemberOnceAndTheWholeTextsErrors) {
  // The members that reached the sink before the parse ended, and the
  // result: the value with the collection left empty, or the error, which is
  // the whole-text reader's own unless the sink refused a member.
  struct Case {
    // The text is fed to the parser twice, once whole and once in pieces of two bytes, and both
    // runs must leave the same members in the sink.
    std::string text;
    // Filled in for failing rows too: members delivered before the error stay with the sink, so a
    // caller must not take their arrival as proof that the whole text was good.
    std::map<std::string, nlohmann::json> kept;
    std::optional<std::string> value;  // none: the parse fails
    // Set only where the sink refuses a member. When this is empty and value is none, the expected
    // error is taken from parse_json_strict on the same text.
    std::string sink_error = {};
  };
  const Case cases[] = {
      {R"({"v":1,"items":{"a":{"x":[1,{"y":2}]},"b":3},"other":{"a":4}})",
       {{"a", nlohmann::json::parse(R"({"x":[1,{"y":2}]})")}, {"b", 3}},
       R"({"v":1,"items":{},"other":{"a":4}})"},
      {R"({"items":{"a":1,"b":{"a":2},"a":2}})", {{"a", 1}, {"b", nlohmann::json::parse(R"({"a":2})")}}, {}},
      {R"({"items":{"a":1,"a":[1,}})", {{"a", 1}}, {}},
      {R"({"items":{"bad":1,"c":2}})", {}, {}, "bad member"},
      {R"({"items":{"\u0061":1,"a":2}})", {{"a", 1}}, {}},
      {R"({"items":{"a":1},"items":{"b":2}})", {{"a", 1}}, {}},
      {R"({"items":[1,2],"x":{"items":{"a":1,"a":2}}})", {}, {}},
      {R"({"items":{}})", {}, R"({"items":{}})"},
      {R"({"items":{"a":1})", {{"a", 1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::map<std::string, nlohmann::json> kept;
    const JsonMemberSink sink = [&](const std::string& key, nlohmann::json&& value) -> std::expected<void, std::string> {
      if (key == "bad") return std::unexpected(std::string("bad member"));
      kept.emplace(key, std::move(value));
      return {};
    };
    // Answers from kept itself, so a repeated name is caught before emplace could silently ignore
    // it.
    const JsonKeyTaken taken = [&](const std::string& key) { return kept.contains(key); };
    // Starts as the sink's error and is replaced below unless the row has one.
    std::expected<nlohmann::json, std::string> want = std::unexpected(c.sink_error);
    if (c.value) {
      want = nlohmann::json::parse(*c.value);
    } else if (c.sink_error.empty()) {
      // Using the strict reader as the reference avoids spelling out its messages in the table.
      // The assertion catches a row that forgot to give its value, since error() may be read only
      // from a failed parse.
      const auto whole = parse_json_strict(c.text);
      ASSERT_FALSE(whole);
      want = std::unexpected(whole.error());
    }
    const auto got = parse_json_strict_streaming(c.text, "items", sink, taken);
    EXPECT_EQ(got, want);
    EXPECT_EQ(kept, c.kept);

    // taken looks into kept, so the second run must start with it empty, and at must start from 0
    // for the same text.
    kept.clear();
    std::size_t at = 0;
    const JsonPieceReader read = [&](std::span<char> into) -> std::expected<std::size_t, std::string> {
      // Two bytes a time cut through names, escapes and the markers between members.
      const std::size_t n = std::min({std::size_t{2}, into.size(), c.text.size() - at});
      std::copy_n(c.text.data() + at, n, into.data());
      at += n;
      return n;
    };
    EXPECT_EQ(parse_json_strict_streaming(read, "items", sink, taken), got);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(StrictJson, EachStreamedMemberComesWithTheBytesOfItsValue) {
  // The bytes each member's value takes in the text, as the sink must see
  // them; a value that is not a container has no span.
  struct Case {
    std::string text;
    // The second string is empty for numbers such as "b":3, because only objects and arrays carry
    // a span.
    std::vector<std::pair<std::string, std::string>> spans;  // (key, value's bytes)
  };
  // Offsets count bytes from the very start of the text. In the first row the value of a begins at
  // byte 20 and is 17 bytes long. In the second the three-byte mark at the front counts as well,
  // so the value begins at byte 22, and the braces and the escaped quote inside its string must
  // not end it early. Blanks inside a container belong to its span, those around it do not.
  const Case cases[] = {
      {R"({"v":1,"items":{"a":{"x":[1,{"y":2}]},"b":3,"c" : [ 1 , 2 ] ,"d":{}},"other":{"a":4}})",
       {{"a", R"({"x":[1,{"y":2}]})"}, {"b", ""}, {"c", "[ 1 , 2 ]"}, {"d", "{}"}}},
      {"\xef\xbb\xbf{\"items\":{\"\\u0061\":{\"s\":\"}\\\"{\"}\n}}",
       {{"a", "{\"s\":\"}\\\"{\"}"}}},
      {R"({"items":{"a":{"n":12},"b":{"n":-1.5e3 }}})", {{"a", R"({"n":12})"}, {"b", R"({"n":-1.5e3 })"}}},
  };
  for (const Case& c : cases) {
    // Piece size 0 is a marker for the whole-text overload; given to the reader, it would report
    // the end of input at once.
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.text + " in pieces of " + std::to_string(piece));
      std::vector<std::pair<std::string, std::string>> seen;
      const JsonSpanSink sink = [&](const std::string& key, nlohmann::json&&,
                                    const JsonSpan& span) -> std::expected<void, std::string> {
        EXPECT_EQ(span.length, span.text.size());
        // A span of length 0 has no place in the text to compare, so its offset is left unchecked.
        if (span.length != 0) {
          EXPECT_EQ(c.text.substr(span.offset, span.length), span.text);
        }
        // Stores a copy, so the comparison after the parse does not depend on how long the span's
        // text lives.
        seen.emplace_back(key, std::string(span.text));
        return {};
      };
      // May always say no, because none of these texts repeats a name within "items".
      const JsonKeyTaken taken = [](const std::string&) { return false; };
      std::size_t at = 0;
      const JsonPieceReader read = [&](std::span<char> into) -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min({piece, into.size(), c.text.size() - at});
        std::copy_n(c.text.data() + at, n, into.data());
        at += n;
        return n;
      };
      const auto parsed = piece == 0 ? parse_json_strict_streaming(c.text, "items", sink, taken)
                                     : parse_json_strict_streaming(read, "items", sink, taken);
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(seen, c.spans);
    }
  }
}

// Byte order puts capitals before the underscore, the underscore before small letters, and
// non-ASCII names last: Z is 0x5A, _ is 0x5F, m is 0x6D and é starts with 0xC3. A null member is
// written, not dropped. The stray byte 0xFF becomes the replacement character EF BF BD, where the
// library's default dump would throw.
TEST(JsonCompact, MembersInByteOrderAndInvalidUtf8Replaced) {
  json body = {{"parent_id", nullptr}, {"meta", "m"}, {"Zeta", 1}, {"_x", true}, {"\xc3\xa9", 2}};
  EXPECT_EQ(json_compact(body), R"({"Zeta":1,"_x":true,"meta":"m","parent_id":null,"é":2})");
  EXPECT_EQ(json_compact(json{{"name", std::string("a\xff")}}), "{\"name\":\"a\xef\xbf\xbd\"}");
}

// Numbers and null give nullopt and are not turned into text.
TEST(JsonText, OnlyStrings) {
  EXPECT_EQ(json_text(json("abc")), "abc");
  EXPECT_EQ(json_text(json(5)), std::nullopt);
  EXPECT_EQ(json_text(json(nullptr)), std::nullopt);
}

// The shared starting point for the node tests. It has every member that read_node looks for plus
// unknown_member, so each successful read also shows that unknown names are ignored.
constexpr std::string_view kFullNode =
    R"({"id":"n1","parent_id":"p1","type":"file","meta":"bWV0YQ==","wrapped_key":"a2V5",)"
    R"("size":128,"chunk_size":8388608,"chunk_count":1,"has_thumb":true,"seq":42,)"
    R"("deleted_at":"2024-05-01T10:00:00Z","unknown_member":{"x":1}})";

// Gives the full node with one member replaced or, for an empty value, removed. The value is JSON
// text, so a string needs its own quotes: "\"128\"" is a string and "128" a number. Text that is
// not valid JSON would throw here.
std::string full_node_with(std::string_view member, std::string_view value) {
  auto node = json::parse(kFullNode);
  if (value.empty())
    node.erase(std::string(member));
  else
    node[std::string(member)] = json::parse(value);
  return node.dump();
}

TEST(NodeReading, FullNodeAndTheWrittenFormRead) {
  const auto node = read_node(json::parse(kFullNode));
  ASSERT_TRUE(node.has_value()) << node.error();
  // Filled by position, so the values must follow the order of Node's fields. Size, chunk size and
  // chunk count stand side by side as plain numbers, and swapping them in the struct would still
  // compile here.
  const Node want{
      "n1", "p1", "file", "bWV0YQ==", "a2V5", 128, 8388608, 1, true, 42, "2024-05-01T10:00:00Z"};
  EXPECT_EQ(*node, want);

  // A node as the remote cache writes it (its tests check those bytes).
  const Node folder{"f", std::nullopt, "folder", "m",         std::nullopt, 0, 0,
                    0,   false,        1,        std::nullopt};
  EXPECT_EQ(read_node(json::parse(R"({"id":"f","parent_id":null,"type":"folder","meta":"m","wrapped_key":null,"size":0,)"
                                  R"("chunk_size":0,"chunk_count":0,"has_thumb":false,"seq":1,"deleted_at":null})")),
            folder);
}

TEST(NodeReading, OptionalAndRequiredMembers) {
  struct Case {
    std::string_view name, member, value;  // value "" removes the member
    bool ok;
    std::string_view error_part;
  };
  // A missing or null parent_id reads as no value, while a null id is an error. Sizes must be
  // unsigned integers: 18446744073709551615 is the largest 64-bit value and passes, one more does
  // not fit. 1e3 is refused although it equals 1000, since the parser makes it a floating-point
  // number. Numbers written as text and flags written as 1 are not converted.
  const Case cases[] = {
      {"parent_id missing", "parent_id", "", true, ""},
      {"parent_id null", "parent_id", "null", true, ""},
      {"wrapped_key null", "wrapped_key", "null", true, ""},
      {"deleted_at missing", "deleted_at", "", true, ""},
      {"size at the top of u64", "size", "18446744073709551615", true, ""},
      {"seq missing", "seq", "", false, "missing field `seq`"},
      {"id missing", "id", "", false, "missing field `id`"},
      {"meta missing", "meta", "", false, "missing field `meta`"},
      {"has_thumb missing", "has_thumb", "", false, "missing field `has_thumb`"},
      {"id null", "id", "null", false, "`id`"},
      {"negative size", "size", "-1", false, "`size`"},
      {"fractional size", "size", "1.5", false, "`size`"},
      {"size with exponent", "size", "1e3", false, "`size`"},
      {"size above u64", "size", "18446744073709551616", false, "`size`"},
      {"size as text", "size", "\"128\"", false, "`size`"},
      {"has_thumb as number", "has_thumb", "1", false, "`has_thumb`"},
      {"deleted_at number", "deleted_at", "1714557600", false, "`deleted_at`"},
      {"parent_id number", "parent_id", "7", false, "`parent_id`"},
      {"type as list", "type", "[\"file\"]", false, "`type`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto node = read_node(json::parse(full_node_with(c.member, c.value)));
    // The assertion can fail in either direction, so the message asks for error() only when there
    // is one.
    ASSERT_EQ(node.has_value(), c.ok) << (node ? "" : node.error());
    if (c.ok) {
      // Acceptance alone would not show that an absent or null member came through as no value, so
      // the optional fields are looked at one by one. The row with the largest size checks
      // acceptance only.
      if (c.member == "parent_id") {
        EXPECT_EQ(node->parent_id, std::nullopt);
      }
      if (c.member == "wrapped_key") {
        EXPECT_EQ(node->wrapped_key, std::nullopt);
      }
      if (c.member == "deleted_at") {
        EXPECT_EQ(node->deleted_at, std::nullopt);
      }
    } else {
      EXPECT_NE(node.error().find(c.error_part), std::string::npos) << node.error();
    }
  }
  // Anything but an object is refused before its members matter.
  EXPECT_FALSE(read_node(json::array()).has_value());
}

TEST(AnswerReading, TypedAnswersFailAsShapeErrors) {
  const auto params = read_auth_params(
      json::parse(R"({"kdf":"pbkdf2-sha256","salt":"c2FsdA==","iters":1000,"x":1})"));
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->kdf, "pbkdf2-sha256");
  EXPECT_EQ(params->iters, 1000u);

  struct Case {
    std::string_view name, error_part;
    // A plain function pointer, so the lambdas put here must not capture anything.
    std::expected<void, ApiError> (*read)(const json&);
    std::string_view body;
  };
  // The readers return different types. This wrapper and the two after it drop the value and pass
  // on the error, so that all three fit the same table.
  const auto auth = [](const json& v) -> std::expected<void, ApiError> {
    auto r = read_auth_params(v);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const auto login = [](const json& v) -> std::expected<void, ApiError> {
    auto r = read_login_result(v);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const auto target = [](const json& v) -> std::expected<void, ApiError> {
    auto r = read_upload_target(v);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // 4294967296 is 2 to the power of 32, one more than iters can hold, and must be refused, not cut
  // down to 0. The text "true" does not count as a boolean.
  const Case cases[] = {
      {"argon2id without iters", "missing field `iters`", auth,
       R"({"kdf":"argon2id-v1","salt":"c2FsdA=="})"},
      {"iters above u32", "`iters`", auth, R"({"kdf":"k","salt":"s","iters":4294967296})"},
      {"salt not text", "`salt`", auth, R"({"kdf":"k","salt":5,"iters":1})"},
      {"params not an object", "expected an object", auth, R"([1])"},
      {"login without token", "missing field `token`", login, R"({"wrapped_master":"w"})"},
      {"target auth as text", "`auth`", target, R"({"url":"/x","auth":"true"})"},
      {"target without url", "missing field `url`", target, R"({"auth":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.read(json::parse(c.body));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ApiError::Kind::BadShape);
    // The prefix is the same for all readers, with the detail about the member following it.
    EXPECT_TRUE(r.error().text().starts_with("Failed to read JSON: ")) << r.error().text();
    EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << r.error().text();
  }

  // Status 200 does not help a body that is not JSON: the answer becomes a shape error, not a
  // server error.
  const auto bad = read_json_answer(HttpResponse{200, "<html>"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ApiError::Kind::BadShape);
  EXPECT_TRUE(bad.error().text().starts_with("Failed to read JSON: ")) << bad.error().text();
  // Answers go through the strict reader, so a repeated token is refused instead of one of the two
  // being chosen.
  const auto dup = read_json_answer(HttpResponse{200, R"({"token":"a","token":"b"})"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), ApiError::bad_shape("Failed to read JSON: duplicate field `token`"));
}

// "missing node" is kept for answers with no such member, arrays included. A node that is present
// but null gets as far as the node reader and must fail with a different text, so the two cases
// can be told apart.
TEST(AnswerReading, NodeFromAnswer) {
  EXPECT_EQ(node_from_answer(json::object()).error(), ApiError::bad_shape("missing node"));
  EXPECT_EQ(node_from_answer(json::array()).error(), ApiError::bad_shape("missing node"));
  const auto null_node = node_from_answer(json::parse(R"({"node":null})"));
  ASSERT_FALSE(null_node.has_value());
  EXPECT_EQ(null_node.error().kind, ApiError::Kind::BadShape);
  EXPECT_NE(null_node.error().text(), "missing node");
  const auto node = node_from_answer(json{{"node", json::parse(kFullNode)}});
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->id, "n1");
}

// A part counts as a chunk index if it is decimal digits, with at most one leading plus, and fits
// in 64 bits; leading zeros are fine, so "007" is 7. Everything else asks for the thumbnail,
// including "-1", " 7" and 18446744073709551616, which is one too large. There is no error result,
// so a caller who wants a chunk must pass a well-formed number.
TEST(UploadTargetBody, ChunkIndexOrThumbnail) {
  struct Case {
    std::string_view part, body;
  };
  const Case cases[] = {
      {"7", R"({"index":7})"},
      {"+7", R"({"index":7})"},
      {"0", R"({"index":0})"},
      {"007", R"({"index":7})"},
      {"18446744073709551615", R"({"index":18446744073709551615})"},
      {"thumb", R"({"thumb":true})"},
      {"", R"({"thumb":true})"},
      {"+", R"({"thumb":true})"},
      {"-1", R"({"thumb":true})"},
      {" 7", R"({"thumb":true})"},
      {"7x", R"({"thumb":true})"},
      {"18446744073709551616", R"({"thumb":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(json_compact(upload_target_body(c.part)), c.body);
  }
}

TEST(TransferAddress, AbsoluteOnlyWithExactLowerCaseScheme) {
  const auto client = new_api_client("https://api.example.test/");
  struct Case {
    std::string_view address, want;
  };
  const Case cases[] = {
      {"/api/v1/blobs/n/0", "https://api.example.test/api/v1/blobs/n/0"},
      {"https://store.example.test/b?sig=1", "https://store.example.test/b?sig=1"},
      {"http://127.0.0.1:9/b", "http://127.0.0.1:9/b"},
      {"HTTPS://store.example.test/b", "https://api.example.testHTTPS://store.example.test/b"},
      {"Http://store.example.test/b", "https://api.example.testHttp://store.example.test/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(transfer_address(client, c.address), c.want);
  }
}

// with_token returns a new client and leaves the first without a token. Both keep the same agent,
// so signing in does not start a separate set of connections.
TEST(WithBearer, OnlyWithAToken) {
  const auto anonymous = new_api_client("https://api.example.test");
  EXPECT_TRUE(with_bearer(anonymous, HttpRequest{}).headers.empty());
  const auto signed_in = with_token(anonymous, "tok");
  EXPECT_EQ(signed_in.agent, anonymous.agent);  // the pool is shared
  EXPECT_FALSE(anonymous.token.has_value());
  const auto headers = with_bearer(signed_in, HttpRequest{}).headers;
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer tok"}));
}

// None of these reach the network: the address is refused first.
TEST(PlainHttp, RefusedForEveryHostButLoopback) {
  struct Case {
    std::string_view name, base, host;
  };
  const Case cases[] = {
      {"name", "http://api.example.test", "api.example.test"},
      {"port and prefix", "http://api.example.test:8080/sarvo/", "api.example.test"},
      {"upper-case scheme", "HTTP://api.example.test", "api.example.test"},
      {"user info", "http://127.0.0.1@api.example.test", "api.example.test"},
      {"loopback-looking name", "http://127.0.0.1.example.test", "127.0.0.1.example.test"},
      {"private address", "http://10.0.0.1", "10.0.0.1"},
      {"localhost lookalike", "http://localhost.example.test", "localhost.example.test"},
      {"other IPv6", "http://[2001:db8::1]", "[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Carries a token, so the requests really have credentials to protect.
    const auto client = with_token(new_api_client(std::string(c.base)), "secret");
    const auto want = ApiError::transport("refusing to send credentials over plain http to " +
                                          std::string(c.host) + "; use an https:// address");
    EXPECT_EQ(fetch_account(client).error(), want);
    EXPECT_EQ(list_children(client, "root").error(), want);
    EXPECT_EQ(put_blob(client, "/api/v1/blobs/x/0", true, {}).error(), want);
    // The count must still be zero after all three calls, which shows that the refusal came before
    // any connection was opened.
    EXPECT_EQ(agent_connections(client), 0u);
  }
}

// The base is https, so only a check of the final address can catch these. The refusal applies
// even though the third argument, which was true in the test above, is false here.
TEST(PlainHttp, AbsoluteTransferAddressesAreCheckedToo) {
  const auto client = with_token(new_api_client("https://api.example.test"), "secret");
  const std::uint8_t bytes[] = {1, 2, 3};
  const auto want = ApiError::transport(
      "refusing to send credentials over plain http to store.example.test; use an https:// "
      "address");
  EXPECT_EQ(put_blob(client, "http://store.example.test/b?sig=1", false, bytes).error(), want);
  EXPECT_EQ(get_blob(client, "http://store.example.test/b?sig=1", false, 1 << 20).error(), want);
}

// Loopback hosts are let through: the request is made and fails only because
// nothing listens on port 1.
TEST(PlainHttp, LoopbackHostsAreAllowed) {
  for (std::string_view base :
       {"http://127.0.0.1:1", "http://127.8.9.10:1", "http://localhost:1", "http://LOCALHOST:1",
        "http://[::1]:1", "http://[0:0:0:0:0:0:0:1]:1"}) {
    SCOPED_TRACE(base);
    const auto r = fetch_account(new_api_client(std::string(base)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ApiError::Kind::Transport);
    // A refusal is a transport error too, so the kind cannot tell the outcomes apart; only the
    // text can.
    EXPECT_EQ(r.error().text().find("refusing"), std::string::npos) << r.error().text();
  }
}

// A pooled handle that carried an allowed address checks the next one afresh:
// another host, a look-alike start or an address that does not parse is
// refused exactly as on a handle never used.
TEST(PlainHttp, EveryAddressIsCheckedOnAReusedHandle) {
  const std::uint8_t bytes[] = {1, 2, 3};
  // The second address starts with the very text of the allowed base, but its host is
  // store.example.test. In the fourth the string literal is split because \x01 followed directly
  // by b would be read as the single byte 0x1B.
  const std::string_view addresses[] = {
      "http://store.example.test/b?sig=1",
      "http://127.0.0.1:1@store.example.test/b",
      "http://127.0.0.1:1/a b",
      "http://127.0.0.1:1/a\x01" "b",
      "ftp://127.0.0.1:1/b",
  };
  const auto warm = with_token(new_api_client("http://127.0.0.1:1"), "secret");
  for (const auto address : addresses) {
    SCOPED_TRACE(address);
    // Sends the warm client to its allowed address again before each round, so every address
    // follows a request that was let through.
    ASSERT_EQ(fetch_account(warm).error().text().find("refusing"), std::string::npos);
    // A new client each round has no earlier request behind it, so its error is the reference for
    // the warm one.
    const auto fresh = with_token(new_api_client("http://127.0.0.1:1"), "secret");
    const auto want = put_blob(fresh, address, true, bytes);
    const auto got = put_blob(warm, address, true, bytes);
    ASSERT_FALSE(want.has_value());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), want.error());
  }
  // The loop only shows that the two clients agree; this pins what the refusal actually says.
  EXPECT_EQ(put_blob(warm, "http://store.example.test/b", true, bytes).error(),
            ApiError::transport("refusing to send credentials over plain http to store.example.test; "
                                "use an https:// address"));
}

// These go straight to send_request, which takes the URL as it is, without joining it to the
// client's base.
TEST(Requests, RefusedBeforeSending) {
  struct Case {
    std::string_view name, url;
  };
  const Case cases[] = {
      {"no scheme", "api.example.test/x"},
      {"other scheme", "ftp://api.example.test/x"},
      {"not a URL", "http://"},
  };
  const auto client = new_api_client("https://api.example.test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r;
    r.url = std::string(c.url);
    const auto sent = send_request(client, r);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, ApiError::Kind::Transport);
    EXPECT_FALSE(sent.error().text().empty());
  }
  // The flag is set before the call, so the fetch has to notice it before connecting.
  std::atomic<bool> cancel{true};
  EXPECT_EQ(fetch_blob(client, "n", "0", 1 << 20, &cancel).error(),
            ApiError::transport("cancelled"));
  // Sent as it stands, the line break in the value would end the Authorization header and start a
  // second one, X-Other. The request must fail as a whole.
  HttpRequest injected;
  injected.url = "https://api.example.test/x";
  injected.headers = {{"Authorization", "Bearer a\r\nX-Other: 1"}};
  EXPECT_EQ(send_request(client, injected).error().kind, ApiError::Kind::Transport);
  // All requests above share this client, so a single connection opened by any of them would show
  // here.
  EXPECT_EQ(agent_connections(client), 0u);
}

// The retry delays are shared by the whole process. Each test here gets them restored afterwards,
// even when a fatal assertion ends it early, so short test delays do not leak into later tests.
class RetryRule : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = retry_delays(); }
  void TearDown() override { set_retry_delays_for_tests(saved_); }
  std::vector<std::chrono::milliseconds> saved_;
};

TEST_F(RetryRule, DefaultScheduleAndAttemptCounts) {
  using std::chrono::milliseconds;
  // Has to run before the delays are replaced. Five waits, doubling from one second to sixteen,
  // allow six calls in all.
  EXPECT_EQ(retry_delays(),
            (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                       milliseconds(8000), milliseconds(16000)}));
  // Keeps the number of delays, and with it the number of calls, and shortens only the waiting.
  set_retry_delays_for_tests(std::vector<milliseconds>(5, milliseconds(1)));

  struct Case {
    std::string_view name;
    std::vector<std::optional<ApiError>> answers;  // nullopt = success; the last repeats
    int want_calls;
    bool want_ok;
  };
  const auto transport = ApiError::transport("Couldn't connect to server");
  // With five delays, {transport} alone is repeated up to the sixth call and then returned. Five
  // failures followed by a success use the same six calls but end well. An error that is not
  // retryable ends the run at once, also when it comes after one that was: transport, then bad
  // shape, makes two calls.
  const Case cases[] = {
      {"success at once", {std::nullopt}, 1, true},
      {"success on the third call",
       {transport, ApiError::server(503, "error", ""), std::nullopt},
       3,
       true},
      {"transport every time", {transport}, 6, false},
      {"success on the last call",
       {transport, transport, transport, transport, transport, std::nullopt},
       6,
       true},
      {"not retryable", {ApiError::server(400, "bad_request", "")}, 1, false},
      {"retryable then not", {transport, ApiError::bad_shape("missing node")}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const std::function<std::expected<int, ApiError>()> call =
        [&]() -> std::expected<int, ApiError> {
      // Counts the call and picks its answer in one step. With a single answer the index stays at
      // 0 however often it is called; with three, the third call reads index 2.
      const auto& a = c.answers[std::min<std::size_t>(calls++, c.answers.size() - 1)];
      if (a) return std::unexpected(*a);
      return 7;
    };
    // A null flag is allowed even when the wait is to be watched: there is then nothing that could
    // cancel it.
    const auto r = retry_transfer<int>(call, nullptr, true);
    EXPECT_EQ(calls, c.want_calls);
    ASSERT_EQ(r.has_value(), c.want_ok);
    if (r)
      EXPECT_EQ(*r, 7);
    else
      EXPECT_TRUE(std::holds_alternative<ApiError>(r.error()));
  }
}

// The flag is set from the start, yet the watched run still makes its first call: the flag ends
// the wait between calls, not the call. With false as the last argument the same flag is ignored,
// and all six calls are made.
TEST_F(RetryRule, CancelEndsAWatchedWaitOnly) {
  using std::chrono::milliseconds;
  set_retry_delays_for_tests(std::vector<milliseconds>(5, milliseconds(20)));
  std::atomic<bool> cancel{true};
  int calls = 0;
  const std::function<std::expected<void, ApiError>()> failing =
      [&]() -> std::expected<void, ApiError> {
    ++calls;
    return std::unexpected(ApiError::server(503, "error", ""));
  };
  const auto watched = retry_transfer<void>(failing, &cancel, true);
  ASSERT_FALSE(watched.has_value());
  // A cancelled wait is reported as its own type and not as the 503 that led to it, so callers can
  // tell giving up from being stopped.
  EXPECT_TRUE(std::holds_alternative<RetryCancelled>(watched.error()));
  EXPECT_EQ(calls, 1);

  calls = 0;
  const auto unwatched = retry_transfer<void>(failing, &cancel, false);
  ASSERT_FALSE(unwatched.has_value());
  EXPECT_TRUE(std::holds_alternative<ApiError>(unwatched.error()));
  EXPECT_EQ(calls, 6);

  // False means the wait was cut short, true that it ran its course. The long wait is there so
  // that one which ignored the flag would be noticed; a null flag or a clear one lets the time run
  // out.
  EXPECT_FALSE(wait_unless_cancelled(milliseconds(10000), &cancel));
  EXPECT_TRUE(wait_unless_cancelled(milliseconds(1), nullptr));
  std::atomic<bool> clear{false};
  EXPECT_TRUE(wait_unless_cancelled(milliseconds(1), &clear));
}

}  // namespace
}  // namespace sarvo::core
