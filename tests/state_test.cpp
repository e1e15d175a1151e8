/*
 * Exercises the sync engine's saved state: the base state file, the remote cache beside it, and
 * the text format and reader of each. The format tests compare whole texts with the writers'
 * output and feed valid and damaged texts to the parsers. The file tests share a fixture that
 * gives each test its own folder and state path; they put bytes there, load or save, and look at
 * both the returned value and what is left on disk. A remote cache can also be saved in two steps,
 * staged into a temporary file and then kept or dropped, and its loaded nodes may refer to records
 * in the file instead of holding them. Several tests therefore change, replace or remove that file
 * after the load and check what the nodes still give.
 */
#include "core/src/sync_engine/state.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace sarvo::core;
using namespace sarvo::core::sync;

namespace {

// The account and server act as the session's identity. The loaders compare them with what a file
// records, so a file meant to be accepted has to carry these exact texts or, where the loader
// allows it, an empty one.
constexpr std::string_view kEmail = "ann@example.com";
constexpr std::string_view kServer = "http://127.0.0.1:8080";

// Tests that need a real folder derive from this. The remote cache has no path of its own here:
// the cache calls take path_ and derive the neighbouring file name from it.
class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "pair-0123456789abcdef.json";
  }
  static void put(const fs::path& p, std::string_view bytes) { sarvo::test_support::write_text(p, bytes); }
  static std::string get(const fs::path& p) { return sarvo::test_support::read_text(p); }
  // Loads as the default session and reports an error as a test failure without stopping. The
  // empty state returned in that case lets the caller's later checks run instead of dereferencing
  // an error.
  BaseState load() {
    auto s = load_base_state(path_, kEmail, kServer);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : BaseState{};
  }

  // Has to stay declared before dir_, whose initializer calls tmp_.path(); members are initialized
  // in the order of their declaration.
  sarvo::test_support::TempDir tmp_{"sarvo-state"};
  fs::path dir_ = tmp_.path();
  fs::path path_;
};

// Two entries chosen for the edges of the format: a folder with a signature, and a file whose name
// needs escapes and whose signature is empty. Tests that count entries after a load rely on there
// being exactly two.
BaseState sample_state() {
  BaseState s;
  s.version = 1;
  s.account = std::string(kEmail);
  s.server = std::string(kServer);
  s.remote_epoch = 1700000000;
  s.entries["docs"] = {"n1", true, 5, "v2:00112233445566ff", 0, 0};
  // The sequence number is 2^64 - 1, which a detour through a double would round up to 2^64, and
  // the negative time shows that mtimes are signed. The space after \x01 also ends the hex escape,
  // which would otherwise swallow any hex digits that follow.
  s.entries["docs/\"q\"\x01 é.txt"] = {"n2", false, 18446744073709551615ull, "", -5, 42};
  return s;
}

// A complete file node with both optional texts set except deleted_at, which stays empty and is
// written as null. Callers change the id before storing several of these, since the cache is keyed
// by it.
Node sample_node() {
  Node n;
  n.id = "n2";
  n.parent_id = "n1";
  n.type = "file";
  n.meta = "sealed";
  n.wrapped_key = "wk";
  n.size = 70;
  n.chunk_size = 8388608;
  n.chunk_count = 1;
  n.has_thumb = true;
  n.seq = 9;
  return n;
}

TEST(StateFormat, StateFileIsPrettyWithNoFinalNewline) {
  const BaseState s = sample_state();
  const std::string text = format_base_state(s);
  EXPECT_EQ(text, R"({
  "version": 1,
  "account": "ann@example.com",
  "server": "http://127.0.0.1:8080",
  "remote_epoch": 1700000000,
  "entries": {
    "docs": {
      "node_id": "n1",
      "is_dir": true,
      "remote_seq": 5,
      "remote_sig": "v2:00112233445566ff",
      "local_mtime_ms": 0,
      "local_size": 0
    },
    "docs/\"q\"\u0001 é.txt": {
      "node_id": "n2",
      "is_dir": false,
      "remote_seq": 18446744073709551615,
      "remote_sig": "",
      "local_mtime_ms": -5,
      "local_size": 42
    }
  }
})");
  EXPECT_EQ(parse_base_state(text).value(), s);

  BaseState empty;
  empty.version = 7;  // every save writes the current version
  EXPECT_EQ(format_base_state(empty), R"({
  "version": 1,
  "account": "",
  "server": "",
  "remote_epoch": 0,
  "entries": {}
})");

  // The folder member is written only when it is set: the text above for an empty state has no
  // such line, and here it appears between remote_epoch and entries.
  BaseState owned;
  owned.folder = "/home/me/Sarvo \"x\"";
  EXPECT_EQ(format_base_state(owned), R"({
  "version": 1,
  "account": "",
  "server": "",
  "remote_epoch": 0,
  "folder": "/home/me/Sarvo \"x\"",
  "entries": {}
})");
  // The writer puts 1 whatever the struct holds, so the struct needs the same number before the
  // round trip can compare equal.
  owned.version = 1;
  EXPECT_EQ(parse_base_state(format_base_state(owned)).value(), owned);
  EXPECT_FALSE(parse_base_state(R"({"folder": 5, "entries": {}})")) << "a folder that is not text";
}

TEST(StateFormat, RemoteCacheIsCompact) {
  RemoteCache c;
  c.account = std::string(kEmail);
  c.server = std::string(kServer);
  c.cursor = 12;
  c.built_at = 1700000000;
  Node top = sample_node();
  // Turns the sample into a root folder: no parent, no key and zero sizes. The expected text shows
  // that absent optionals are written as null, not left out, which keeps the set of members the
  // same for each node.
  top.id = "n1";
  top.parent_id.reset();
  top.wrapped_key.reset();
  top.type = "folder";
  top.size = top.chunk_size = top.chunk_count = 0;
  top.has_thumb = false;
  // Inserted in reverse, yet n1 comes first in the expected text, because nodes are written in the
  // order of their ids and not of insertion.
  c.nodes["n2"] = sample_node();
  c.nodes["n1"] = top;
  const std::string text = format_remote_cache(c);
  EXPECT_EQ(text,
            R"({"account":"ann@example.com","server":"http://127.0.0.1:8080","cursor":12,)"
            R"("built_at":1700000000,"nodes":{)"
            R"("n1":{"id":"n1","parent_id":null,"type":"folder","meta":"sealed","wrapped_key":null,)"
            R"("size":0,"chunk_size":0,"chunk_count":0,"has_thumb":false,"seq":9,"deleted_at":null},)"
            R"("n2":{"id":"n2","parent_id":"n1","type":"file","meta":"sealed","wrapped_key":"wk",)"
            R"("size":70,"chunk_size":8388608,"chunk_count":1,"has_thumb":true,"seq":9,"deleted_at":null}}})");
  EXPECT_EQ(parse_remote_cache(text).value(), c);
}

// A node's JSON record built as a JSON object: its 11 members in order.
nlohmann::ordered_json node_record(const Node& node) {
  // Both branches name the JSON type because the conditional operator needs one common type for a
  // string and a null.
  const auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  // The ordered variant keeps the members as listed. A plain nlohmann::json object sorts its keys,
  // which would put chunk_count first and make the comparison with the writer's text useless.
  return {{"id", node.id},
          {"parent_id", opt(node.parent_id)},
          {"type", node.type},
          {"meta", node.meta},
          {"wrapped_key", opt(node.wrapped_key)},
          {"size", node.size},
          {"chunk_size", node.chunk_size},
          {"chunk_count", node.chunk_count},
          {"has_thumb", node.has_thumb},
          {"seq", node.seq},
          {"deleted_at", opt(node.deleted_at)}};
}

// Each node is written as the node's JSON record would be, texts that need
// escaping and bytes that are not UTF-8 included, in byte order of the ids.
TEST(StateFormat, RemoteCacheNodesAreTheirRecords) {
  RemoteCache c;
  c.cursor = 3;
  c.built_at = 4;
  // One node gathers the hard cases: the meta text has a tab, a quote, a backslash, a control
  // character, a valid é and a three-byte UTF-8 sequence cut after two bytes, while the id is not
  // UTF-8 at all. The four numbers are at the 64-bit maximum.
  Node odd = sample_node();
  odd.id = "\xff\xfe";
  odd.meta = "tab\tquote\"back\\slash\x01 \xc3\xa9 \xe2\x82";
  odd.type = "\x7f";
  odd.deleted_at = "2024-01-02T03:04:05Z";
  odd.size = odd.chunk_size = odd.chunk_count = odd.seq = std::numeric_limits<std::uint64_t>::max();
  // The ids go in unsorted and include prefixes of one another, so the order seen in the output
  // has to come from comparing their bytes.
  for (const std::string id : {"b", "a", "ab", "a\x80", "abcdefgh", "abcdefgh1", "abcdefgg9", "\xff\xfe"}) {
    Node n = id == odd.id ? odd : sample_node();
    n.id = id;
    c.nodes[id] = n;
  }
  std::string want = R"({"account":"","server":"","cursor":3,"built_at":4,"nodes":{)";
  // Bytes compare as unsigned: \x80 is 128 and sorts after the b of "ab", where a signed char
  // would make it -128 and put it first. "abcdefgg9" precedes the shorter "abcdefgh" because g is
  // below h in the eighth byte, before length matters.
  for (const std::string id : {"a", "ab", "abcdefgg9", "abcdefgh", "abcdefgh1", "a\x80", "b", "\xff\xfe"}) {
    // The text ends in an opening brace only before the first node; after that it ends in the
    // closing brace of a record, so a comma goes between records and none leads.
    if (want.back() != '{') want += ',';
    const nlohmann::json key = id;
    // By default dump throws on bytes that are not UTF-8. The replace handler writes the
    // replacement character instead, and the cache writer is held to that same output. An indent
    // of -1 gives the compact form.
    want += key.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ":" +
            node_record(c.nodes.at(id).full().value()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  want += "}}";
  EXPECT_EQ(format_remote_cache(c), want);
}

TEST(StateFormat, StrictReading) {
  // One valid entry, to vary one member at a time.
  const auto entry = [](std::string_view members) {
    // Wraps the members as the single entry "a" of an otherwise minimal file, so a rejected case
    // can be blamed on those members.
    return std::string(R"({"entries":{"a":{)") + std::string(members) + "}}}";
  };
  // Holds the five members an entry must have. remote_sig is left out on purpose, which makes this
  // text both the accepted minimum and the base to which cases append a repeated or ill-typed
  // member.
  const std::string ok = R"("node_id":"n","is_dir":false,"remote_seq":1,"local_mtime_ms":2,"local_size":3)";
  struct Case {
    std::string_view name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"smallest valid file", R"({"entries":{}})", true},
      {"white space around, unknown members", " \n{\"x\":[1],\"entries\":{}}\t\n", true},
      {"entry without remote_sig", entry(ok), true},
      {"range limits", R"({"version":4294967295,"remote_epoch":18446744073709551615,"entries":{"a":{)"
                           R"("node_id":"n","is_dir":true,"remote_seq":0,"local_mtime_ms":-9223372036854775808,)"
                           R"("local_size":18446744073709551615}}})", true},
      {"not JSON", "not json", false},
      {"empty", "", false},
      {"truncated", R"({"entries":{"a":{"node_id":"n")", false},
      {"trailing text", R"({"entries":{}} x)", false},
      {"not an object", R"([{"entries":{}}])", false},
      {"nested too deep", R"({"x":)" + std::string(200, '[') + std::string(200, ']') + R"(,"entries":{}})", false},
      {"escaped duplicate", R"({"entries":{},"\u0065ntries":{}})", false},
      {"duplicate top member", R"({"entries":{},"entries":{}})", false},
      {"duplicate entry member", entry(ok + R"(,"node_id":"m")"), false},
      {"duplicate entry", R"({"entries":{"a":{)" + ok + R"(},"a":{)" + ok + "}}}", false},
      {"version as text", R"({"version":"1","entries":{}})", false},
      {"version as float", R"({"version":1.0,"entries":{}})", false},
      {"account as number", R"({"account":5,"entries":{}})", false},
      {"account null", R"({"account":null,"entries":{}})", false},
      {"entries as array", R"({"entries":[]})", false},
      {"entry as text", R"({"entries":{"a":"n"}})", false},
      {"is_dir as number", entry(R"("node_id":"n","is_dir":0,"remote_seq":1,"local_mtime_ms":2,"local_size":3)"), false},
      {"remote_sig null", entry(ok + R"(,"remote_sig":null)"), false},
      {"version above 32 bits", R"({"version":4294967296,"entries":{}})", false},
      {"negative remote_epoch", R"({"remote_epoch":-1,"entries":{}})", false},
      {"remote_epoch above 64 bits", R"({"remote_epoch":18446744073709551616,"entries":{}})", false},
      {"negative local_size", entry(R"("node_id":"n","is_dir":false,"remote_seq":1,"local_mtime_ms":2,"local_size":-1)"), false},
      {"local_mtime_ms above 63 bits", entry(R"("node_id":"n","is_dir":false,"remote_seq":1,"local_mtime_ms":9223372036854775808,"local_size":3)"), false},
      {"no entries", R"({"version":1})", false},
      {"entry without node_id", entry(R"("is_dir":false,"remote_seq":1,"local_mtime_ms":2,"local_size":3)"), false},
      {"entry without is_dir", entry(R"("node_id":"n","remote_seq":1,"local_mtime_ms":2,"local_size":3)"), false},
      {"entry without remote_seq", entry(R"("node_id":"n","is_dir":false,"local_mtime_ms":2,"local_size":3)"), false},
      {"entry without local_mtime_ms", entry(R"("node_id":"n","is_dir":false,"remote_seq":1,"local_size":3)"), false},
      {"entry without local_size", entry(R"("node_id":"n","is_dir":false,"remote_seq":1,"local_mtime_ms":2)"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_base_state(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << (parsed ? "" : parsed.error().message());
    // A refusal has to carry the Parse kind, which keeps damaged content apart from a file that
    // could not be read, reported as Io.
    if (!parsed) {
      EXPECT_EQ(parsed.error().kind, StateError::Kind::Parse);
      EXPECT_FALSE(parsed.error().message().empty());
    }
  }
  // Absent optional members take their defaults.
  const auto read = parse_base_state(entry(ok)).value();
  EXPECT_EQ(read.version, 0u);
  EXPECT_EQ(read.account, "");
  EXPECT_EQ(read.entries.at("a"), (BaseEntry{"n", false, 1, "", 2, 3}));

  // The cache reader holds to the same rules.
  EXPECT_FALSE(parse_remote_cache(R"({"cursor":1,"built_at":2,"nodes":{},"cursor":1})"));
  // The next two calls differ from the accepted text at the end in one point each: a negative
  // cursor, and no cursor at all. The accepted text names no account or server, so the parser
  // treats those as optional; matching them to the session is left to the loader.
  EXPECT_FALSE(parse_remote_cache(R"({"cursor":-1,"built_at":2,"nodes":{}})"));
  EXPECT_FALSE(parse_remote_cache(R"({"built_at":2,"nodes":{}})"));
  EXPECT_FALSE(parse_remote_cache(R"({"cursor":1,"built_at":2,"nodes":{"n":{"id":"n"}}})"));
  EXPECT_TRUE(parse_remote_cache(R"({"cursor":1,"built_at":2,"nodes":{}})"));
}

TEST_F(StateFiles, NoFileGivesAnEmptyStateOfTheSession) {
  // A missing file is a normal start, not an error. The result already carries the session's
  // account and server, version 0 shows that nothing was read, and the folder stays empty because
  // loading does not create the file.
  const BaseState s = load();
  EXPECT_EQ(s.account, kEmail);
  EXPECT_EQ(s.server, kServer);
  EXPECT_EQ(s.version, 0u);
  EXPECT_TRUE(s.entries.empty());
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(StateFiles, UnparsableFileIsQuarantinedWithItsBytes) {
  const std::string good = format_base_state(sample_state());
  // Three kinds of damage: not JSON, a valid file cut in half, and well-formed JSON without the
  // required entries member. The last shows that quarantine follows from the parser's refusal, not
  // just from broken syntax.
  const std::string damaged[] = {"not json at all", good.substr(0, good.size() / 2),
                                 R"({"version":1})"};
  // An earlier quarantine is already in the way, and each round leaves another for the next. The
  // move has to replace it, so the .bad file holds the bytes of the latest damaged state.
  put(fs::path(path_.native() + ".bad"), "an older quarantine");
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes);
    put(path_, bytes);
    const BaseState s = load();
    EXPECT_TRUE(s.entries.empty());
    EXPECT_EQ(s.account, kEmail);
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(get(path_.native() + ".bad"), bytes);
  }
}

TEST_F(StateFiles, WhoseFileItIs) {
  const auto with = [](std::string account, std::string server) {
    BaseState s = sample_state();
    s.account = std::move(account);
    s.server = std::move(server);
    return format_base_state(s);
  };
  struct Case {
    std::string_view name;
    std::string file;
    bool kept;
  };
  // An empty account or server in the file counts as a match, and a recorded one must be equal,
  // letter case included. A mismatch still loads without error but yields no entries; the file is
  // valid, so it is not quarantined.
  const Case cases[] = {
      {"this account and server", with(std::string(kEmail), std::string(kServer)), true},
      {"no account recorded", with("", std::string(kServer)), true},
      {"no server recorded", with(std::string(kEmail), ""), true},
      {"another account", with("bob@example.com", std::string(kServer)), false},
      {"same address in other case", with("Ann@example.com", std::string(kServer)), false},
      {"another server", with(std::string(kEmail), "https://other.example"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(path_, c.file);
    const BaseState s = load();
    EXPECT_EQ(s.entries.size(), c.kept ? 2u : 0u);
    EXPECT_EQ(s.account, kEmail);
    EXPECT_EQ(s.server, kServer);
    EXPECT_EQ(get(path_), c.file);  // untouched until the pass saves
    EXPECT_FALSE(fs::exists(path_.native() + ".bad"));
  }
  // The session's address is compared without trailing "/".
  put(path_, with(std::string(kEmail), std::string(kServer)));
  EXPECT_EQ(load_base_state(path_, kEmail, std::string(kServer) + "//")->entries.size(), 2u);
}

TEST_F(StateFiles, OlderVersionIsReadAndWrittenBackAsCurrent) {
  put(path_, R"({"version":7,"account":"ann@example.com","entries":{}})");
  BaseState s = load();
  // Loading reports the number found in the file unchanged, here 7; it becomes 1 only in the text
  // that the save writes.
  EXPECT_EQ(s.version, 7u);
  ASSERT_TRUE(save_base_state(path_, s));
  EXPECT_EQ(parse_base_state(get(path_))->version, 1u);
}

TEST_F(StateFiles, LargeFilesReadBackAsTheyWereSaved) {
  // Far more than one piece of the reader and of the writer, with names that need escapes.
  BaseState state = sample_state();
  RemoteCache cache;
  cache.account = std::string(kEmail);
  cache.server = std::string(kServer);
  cache.cursor = 5;
  cache.built_at = 1'800'000'000;
  for (int i = 0; i < 8000; ++i) {
    const std::string n = std::to_string(i);
    // The control character ends its own literal before n is appended. Written as one literal with
    // digits after it, \x02 would take them in as further hex digits. Times run from 0 down to
    // -7999, so negative values are read in bulk too.
    state.entries["folder " + n + "/\"é\x02" + n] = {"id" + n, i % 7 == 0, 100u + i, "v2:" + n, -i, 7u * i};
    Node node = sample_node();
    node.id = "id" + n;
    node.meta = std::string(100, static_cast<char>('a' + i % 26)) + "\\" + n;
    cache.nodes[node.id] = node;
  }
  ASSERT_TRUE(save_base_state(path_, state));
  save_remote_cache(path_, cache);
  // Guards the test itself: both files must exceed 1 MiB, or the checks below would no longer
  // cover reading and writing in pieces.
  ASSERT_GT(fs::file_size(path_), 1u << 20);
  ASSERT_GT(fs::file_size(remote_cache_path(path_)), 1u << 20);
  // Written piece by piece, the files hold the very text of the whole.
  EXPECT_EQ(get(path_), format_base_state(state));
  EXPECT_EQ(get(remote_cache_path(path_)), format_remote_cache(cache));
  EXPECT_EQ(load(), state);
  // Passing the build time as the current time gives the cache an age of 0 seconds, so the age
  // limit plays no part here.
  EXPECT_EQ(load_remote_cache(path_, kEmail, kServer, true, cache.built_at), cache);
  // A file cut short is as unreadable as before: the state is quarantined, the cache started over.
  const std::string text = get(path_);
  // Cutting 100 bytes removes the closing braces, so the fault shows only at the very end, after
  // thousands of entries have been read. None of those may leak into the result.
  put(path_, text.substr(0, text.size() - 100));
  EXPECT_TRUE(load().entries.empty());
  EXPECT_EQ(get(fs::path(path_.native() + ".bad")), text.substr(0, text.size() - 100));
  const std::string cache_text = get(remote_cache_path(path_));
  put(remote_cache_path(path_), cache_text.substr(0, cache_text.size() - 100));
  EXPECT_TRUE(load_remote_cache(path_, kEmail, kServer, true, cache.built_at).nodes.empty());
}

// A cache of `count` nodes as the server makes them (ids of 16 bytes), and
// one held as a text.
RemoteCache file_cache(int count) {
  RemoteCache cache;
  cache.account = std::string(kEmail);
  cache.server = std::string(kServer);
  cache.cursor = 5;
  cache.built_at = 200;
  for (int i = 0; i < count; ++i) {
    Node node = sample_node();
    // Zero padding to 22 characters makes the byte order of the ids equal to the order of the
    // numbers, so record i is the i-th in the file. Tests that cut the file or search for the
    // first match depend on this.
    node.id = fmt::format("{:0>22}", i);
    // Halving the number makes a tree whose parents precede their children: node 5 lies under 2,
    // node 2 under 1, node 1 under 0, and 0 has no parent.
    node.parent_id = i == 0 ? std::nullopt : std::optional<std::string>(fmt::format("{:0>22}", i / 2));
    node.meta = fmt::format("c2VhbGVk{}\"x", i);
    node.seq = 10u + static_cast<unsigned>(i);
    cache.nodes[node.id] = node;
  }
  // Adds the node n2, which sorts after the numbered ids, so the cache holds count + 1 nodes.
  Node odd = sample_node();
  cache.nodes[odd.id] = odd;
  return cache;
}

TEST_F(StateFiles, ACacheReadFromItsFileKeepsWhereItsRecordsLieAndReadsThemBack) {
  const RemoteCache saved = file_cache(5);
  save_remote_cache(path_, saved);
  const std::string text = get(remote_cache_path(path_));
  RemoteCache got = load_remote_cache(path_, kEmail, kServer, true, 200);
  ASSERT_EQ(got.nodes.size(), saved.nodes.size());
  for (const auto& [id, node] : got.nodes) {
    SCOPED_TRACE(id);
    // The place is the byte offset and length of the node's record in the cache file. It exists
    // when the file is in the writer's own form, and full() can then read the record from there on
    // demand.
    const auto place = node.place();
    ASSERT_TRUE(place);
    const Node whole = saved.nodes.at(id).full().value();
    // Exactly the member's value: after its key, before the next member or the end.
    EXPECT_EQ(text.substr(place->offset - id.size() - 3, id.size() + 3), "\"" + id.str() + "\":");
    EXPECT_TRUE(text[place->offset + place->length] == ',' || text[place->offset + place->length] == '}');
    EXPECT_TRUE(text.substr(place->offset, place->length).starts_with("{\"id\":\"" + id.str() + "\""));
    EXPECT_TRUE(text.substr(place->offset, place->length).ends_with("\"deleted_at\":null}"));
    EXPECT_EQ(node.full(), whole);
    EXPECT_EQ(node.seq(), whole.seq);
  }
  EXPECT_EQ(got, saved);
  // Saving again copies each record, and then the nodes read from the new file.
  put(remote_cache_path(path_), "");
  put(remote_cache_path(path_), text);
  // A changed cursor makes the new file differ from the old one, so the comparison below cannot
  // pass on the bytes that were there before.
  got.cursor = 6;
  ASSERT_TRUE(stage_remote_cache(path_, got));
  keep_staged_remote_cache(path_);
  RemoteCache want = saved;
  want.cursor = 6;
  EXPECT_EQ(get(remote_cache_path(path_)), format_remote_cache(want));
  // A rename over the path leaves the nodes reading the file they refer to.
  RemoteCache other = file_cache(2);
  // Raises each seq by 100, so node 0 has 110 in the new file against 10 in the old. If the nodes
  // of got looked the file up by its path again, they would find these records and the last check
  // would fail.
  for (auto& [id, node] : other.nodes) {
    Node changed = node.full().value();
    changed.seq += 100;
    node = changed;
  }
  save_remote_cache(path_, other);
  for (const auto& [id, node] : got.nodes) EXPECT_EQ(node.full(), saved.nodes.at(id).full()) << id;
}

TEST_F(StateFiles, ARecordChangedInPlaceAfterTheLoadFailsOnlyThatNode) {
  const RemoteCache saved = file_cache(4);
  save_remote_cache(path_, saved);
  const std::string text = get(remote_cache_path(path_));
  // These are the ids of nodes 0 and 1, the first two records in the file.
  const std::string first = fmt::format("{:0>22}", 0);
  const std::string second = fmt::format("{:0>22}", 1);
  struct Case {
    std::string_view name;
    std::string file;           // written in place over the cache file after the load
    std::vector<std::string> failing;  // ids whose records no longer read
  };
  // Node 1 has seq 10 + 1 = 11. Both edits here keep the length of the text, so the later records
  // stay at their offsets and the damage can be noticed only by comparing the record's id and seq
  // with those kept from the load.
  std::string other_seq = text;
  other_seq.replace(other_seq.find("\"seq\":11"), 8, "\"seq\":99");
  std::string swapped = text;  // the second record's place now holds another node
  swapped.replace(swapped.find("\"id\":\"" + second), 6 + second.size(), "\"id\":\"" + std::string(22, 'z'));
  // The failing list names nodes whose records changed within the file. Nodes lost because the
  // file became shorter are worked out from their places in the loop, so the first two cases list
  // none.
  const Case cases[] = {
      {"cut short after the first records", text.substr(0, text.find("\"" + second + "\":")), {}},
      {"emptied", "", {}},
      {"another seq for one node", other_seq, {second}},
      {"another node in one place", swapped, {second}},
      {"unchanged", text, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(remote_cache_path(path_), text);
    const RemoteCache got = load_remote_cache(path_, kEmail, kServer, true, 200);
    ASSERT_EQ(got.nodes.size(), saved.nodes.size());
    {
      // Opening for both reading and writing neither truncates nor replaces the file, so the bytes
      // change in the very file the loaded nodes refer to. A rename would leave them reading the
      // old one.
      std::fstream in_place(remote_cache_path(path_), std::ios::in | std::ios::out | std::ios::binary);
      in_place.write(c.file.data(), static_cast<std::streamsize>(c.file.size()));
    }
    // Writing a shorter text leaves the old tail in place, so the file is cut to the new length
    // afterwards. For the emptied case the write does nothing and this step does all the work.
    fs::resize_file(remote_cache_path(path_), c.file.size());
    for (const auto& [id, node] : got.nodes) {
      SCOPED_TRACE(id);
      const auto place = node.place();
      ASSERT_TRUE(place);
      // A record is lost when its end lies beyond the new size. In the first case the file stops
      // just before the key of node 1, so node 0 still reads and the other four fail.
      const bool cut = place->offset + place->length > c.file.size();
      const bool fails = cut || std::find(c.failing.begin(), c.failing.end(), id) != c.failing.end();
      const auto whole = node.full();
      EXPECT_EQ(whole.has_value(), !fails);
      if (whole) EXPECT_EQ(*whole, saved.nodes.at(id).full().value());
      else EXPECT_FALSE(whole.error().empty());
      // What the pass compares is still at hand.
      EXPECT_EQ(node.id(), id);
      EXPECT_EQ(node.seq(), saved.nodes.at(id).seq());
    }
    // Saving it fails rather than write a cache that lacks a node.
    RemoteCache moved = got;
    moved.cursor = 6;
    const bool all_read = c.file == text;
    // Staging has to copy each record, so a single unreadable one makes it return false. The
    // temporary file must then be gone as well, just as it is after a successful stage has been
    // kept.
    EXPECT_EQ(stage_remote_cache(path_, moved), all_read);
    if (all_read) keep_staged_remote_cache(path_);
    EXPECT_FALSE(fs::exists(fs::path(remote_cache_path(path_)).replace_extension("tmp")));
  }
}

TEST_F(StateFiles, ACacheNotInTheWritersFormIsHeldWholeAndSavedInIt) {
  const RemoteCache saved = file_cache(3);
  // The same cache, pretty and with its members in another order.
  nlohmann::json pretty = nlohmann::json::parse(format_remote_cache(saved));
  // Plain nlohmann::json sorts the members by name and dump(2) adds line breaks and spaces. The
  // content is equal, but the records are no longer the writer's bytes and cannot be copied as
  // they stand, so the nodes carry no place.
  put(remote_cache_path(path_), pretty.dump(2));
  const RemoteCache got = load_remote_cache(path_, kEmail, kServer, true, 200);
  EXPECT_EQ(got, saved);
  for (const auto& [id, node] : got.nodes) EXPECT_FALSE(node.place()) << id;
  EXPECT_EQ(format_remote_cache(got), format_remote_cache(saved));
}

TEST_F(StateFiles, EachNodeOfALargeCacheIsOpenedOnceWhileItIsRead) {
  // Large enough to be read on several threads.
  const RemoteCache saved = file_cache(6000);
  save_remote_cache(path_, saved);
  ASSERT_GT(fs::file_size(remote_cache_path(path_)), 1u << 20);
  std::mutex mu;
  // A multiset keeps repeats, so a node opened twice gives a count of 2 instead of vanishing as it
  // would in a set.
  std::multiset<std::string> opened;
  // The loader may call this from several threads at once. The opening belongs to the one node
  // being read and is filled without the lock; the shared multiset needs it. The id and seq stored
  // here serve as marks to match each opening with its node later.
  const NodeOpener open = [&](const Node& node, NodeOpening& opening) {
    opening.name = node.id;
    opening.v2_sig = node.seq;
    std::lock_guard lock(mu);
    opened.insert(node.id);
  };
  NodeOpenings openings;
  const RemoteCache got = load_remote_cache(path_, kEmail, kServer, true, 200, open, openings);
  EXPECT_EQ(got, saved);
  ASSERT_EQ(opened.size(), saved.nodes.size());
  ASSERT_EQ(openings.size(), saved.nodes.size());
  // The callback leaves offset alone, so the loader sets it. The openings must come out in file
  // order even though threads finish in any order.
  EXPECT_TRUE(std::is_sorted(openings.begin(), openings.end(),
                             [](const NodeOpening& a, const NodeOpening& b) { return a.offset < b.offset; }));
  // Finds an opening by the offset of its node's record. The pointers lead into openings, so the
  // map may be used only until the next load refills that container.
  std::map<std::uint64_t, const NodeOpening*> by_offset;
  for (const NodeOpening& o : openings) by_offset[o.offset] = &o;
  for (const auto& [id, node] : got.nodes) {
    EXPECT_EQ(opened.count(id.str()), 1u) << id;
    const auto place = node.place();
    ASSERT_TRUE(place) << id;
    ASSERT_TRUE(by_offset.contains(place->offset)) << id;
    EXPECT_EQ(by_offset[place->offset]->name, id);
    EXPECT_EQ(by_offset[place->offset]->v2_sig, node.seq());
  }
  // Not the session's: nothing is kept of what was opened.
  const RemoteCache other = load_remote_cache(path_, "bob@example.com", kServer, true, 200, open, openings);
  EXPECT_TRUE(other.nodes.empty());
  EXPECT_TRUE(openings.empty());
  // One node in the middle that is not a node's record: the cache starts over.
  std::string text = get(remote_cache_path(path_));
  // Searching from the middle of the text puts the bad record where valid ones lie on both sides.
  // The match is 13 bytes long and becomes a number where a text is required; one such record
  // discards all nodes, the cursor and whatever had been opened.
  const std::size_t middle = text.find("\"type\":\"file\"", text.size() / 2);
  text.replace(middle, 13, "\"type\":7");
  put(remote_cache_path(path_), text);
  const RemoteCache broken = load_remote_cache(path_, kEmail, kServer, true, 200, open, openings);
  EXPECT_TRUE(broken.nodes.empty());
  EXPECT_EQ(broken.cursor, 0u);
  EXPECT_TRUE(openings.empty());
}

TEST_F(StateFiles, FileThatExistsButCannotBeReadFailsInsteadOfStartingEmpty) {
  // A directory at the state path exists but cannot be read as a file. It has to be told apart
  // from a missing file, since an empty state in its place would hide the entries recorded so far.
  fs::create_directory(path_);
  const auto s = load_base_state(path_, kEmail, kServer);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, StateError::Kind::Io);
  EXPECT_EQ(s.error().message(), "reading " + path_.string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(StateFiles, SaveCreatesFoldersAndReportsFailure) {
  // Neither a nor b exists yet, so the save has to create the whole chain of folders.
  const fs::path deep = dir_ / "a" / "b" / "state.json";
  ASSERT_TRUE(save_base_state(deep, sample_state()));
  EXPECT_EQ(get(deep), format_base_state(sample_state()));

  // A regular file stands where a folder is needed, so creating the folder fails whatever rights
  // the test runs with, unlike a failure arranged through permissions.
  put(dir_ / "file", "x");
  const auto failed = save_base_state(dir_ / "file" / "state.json", sample_state());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, StateError::Kind::Io);
  EXPECT_EQ(failed.error().causes().size(), 1u);
}

// A crash or power cut before the rename leaves a temporary file beside the
// last complete state file; the loader reads that one and the next save
// replaces the leftover.
TEST_F(StateFiles, LeftoverTemporaryFileNeverReplacesTheLastCompleteFile) {
  BaseState old_state = sample_state();
  ASSERT_TRUE(save_base_state(path_, old_state));
  const std::string old_bytes = get(path_);
  BaseState newer = old_state;
  newer.entries.erase("docs");
  const std::string newer_bytes = format_base_state(newer);
  // The state's temporary name appends .tmp to the full name, while the cache's replaces the .json
  // extension, so the two files never share a temporary.
  const fs::path temp = path_.native() + ".tmp";
  for (const std::string& leftover :
       {std::string(), newer_bytes.substr(0, 40), std::string("\0\0\0\0", 4), newer_bytes}) {
    SCOPED_TRACE(leftover.size());
    put(temp, leftover);
    EXPECT_EQ(load().entries, old_state.entries);
    EXPECT_EQ(get(path_), old_bytes);
  }
  ASSERT_TRUE(save_base_state(path_, newer));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(load().entries, newer.entries);
}

TEST(StatePaths, RemoteCacheSitsBesideTheStateFile) {
  // Only the last extension gives way to .remote.json: a.b.json keeps its a.b, and a name without
  // an extension just gains the suffix.
  EXPECT_EQ(remote_cache_path("/d/pair-ab.json"), fs::path("/d/pair-ab.remote.json"));
  EXPECT_EQ(remote_cache_path("/d/a.b.json"), fs::path("/d/a.b.remote.json"));
  EXPECT_EQ(remote_cache_path("/d/state"), fs::path("/d/state.remote.json"));
  EXPECT_EQ(remote_cache_path("sarvo-cli-sync-state.json"),
            fs::path("sarvo-cli-sync-state.remote.json"));
}

TEST_F(StateFiles, RemoteCacheReuseRules) {
  // A fixed current time makes the age cases exact. Seven days are 7 * 24 * 3600 = 604800 seconds;
  // that age is still accepted and 604801 is not.
  constexpr std::uint64_t now = 1'800'000'000;
  const auto cache = [](std::string account, std::string server, std::uint64_t built_at) {
    RemoteCache c;
    c.account = std::move(account);
    c.server = std::move(server);
    c.cursor = 77;
    c.built_at = built_at;
    c.nodes["n2"] = sample_node();
    return format_remote_cache(c);
  };
  const std::string mine(kEmail);
  const std::string here(kServer);
  struct Case {
    std::string_view name;
    std::string file;
    bool may_reuse;
    bool reused;
  };
  // A build time ahead of the clock counts as fresh, although a plain unsigned now - built_at
  // would wrap to a huge age. The account rule is stricter than for the state file: a cache that
  // records no account is refused, while a missing server is still accepted.
  const Case cases[] = {
      {"exactly seven days old", cache(mine, here, now - 604'800), true, true},
      {"one second older", cache(mine, here, now - 604'801), true, false},
      {"built in the future", cache(mine, here, now + 1000), true, true},
      {"never built", cache(mine, here, 0), true, false},
      {"reuse not allowed", cache(mine, here, now - 10), false, false},
      {"another account", cache("bob@example.com", here, now - 10), true, false},
      {"same address in other case", cache("ANN@example.com", here, now - 10), true, false},
      {"no account recorded", cache("", here, now - 10), true, false},
      {"another server", cache(mine, "https://other.example", now - 10), true, false},
      {"no server recorded", cache(mine, "", now - 10), true, true},
      {"not JSON", "{", true, false},
  };
  const fs::path file = remote_cache_path(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(file, c.file);
    const RemoteCache got = load_remote_cache(path_, kEmail, kServer, c.may_reuse, now);
    EXPECT_EQ(got.account, kEmail);
    EXPECT_EQ(got.server, kServer);
    if (c.reused) {
      EXPECT_EQ(got.cursor, 77u);
      EXPECT_EQ(got.built_at, parse_remote_cache(c.file)->built_at);
      EXPECT_EQ(got.nodes.size(), 1u);
    } else {
      // A refused cache starts over with the current time as its build time and cursor 0, and it
      // gives no error, even for text that is not JSON.
      EXPECT_EQ(got.cursor, 0u);
      EXPECT_EQ(got.built_at, now);
      EXPECT_TRUE(got.nodes.empty());
    }
    EXPECT_EQ(get(file), c.file);  // never quarantined or rewritten by reading
  }
  fs::remove(file);
  EXPECT_EQ(load_remote_cache(path_, kEmail, kServer, true, now).built_at, now);
}

TEST_F(StateFiles, RemoteCacheSaveReplacesThroughItsTemporaryAndIgnoresFailure) {
  RemoteCache c;
  c.account = std::string(kEmail);
  c.server = std::string(kServer);
  c.cursor = 5;
  c.built_at = 100;
  // The name has to follow path_ from the fixture: the state name without .json, then .remote.tmp.
  // If it did not, the checks for a missing temporary would pass without testing anything.
  const fs::path temp = dir_ / "pair-0123456789abcdef.remote.tmp";
  put(temp, "{\"account\":");  // left by a crash
  save_remote_cache(path_, c);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(load_remote_cache(path_, kEmail, kServer, true, 200), c);

  put(temp, "{\"account\":");
  EXPECT_EQ(load_remote_cache(path_, kEmail, kServer, true, 200), c);

  // Unlike the state save, saving the cache does not create folders, and it returns nothing to
  // check; the absence of the folder is the only trace of the outcome.
  save_remote_cache(dir_ / "missing" / "state.json", c);  // no folder: nothing happens
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(StateFiles, StagedRemoteCacheIsKeptAsSavedOrDroppedForTheOldOne) {
  // The positional values are account, server, cursor, build time and nodes. This small cache is
  // the one that must survive when a staged one is dropped.
  const RemoteCache old_cache{std::string(kEmail), std::string(kServer), 5, 100, {}};
  save_remote_cache(path_, old_cache);
  // Several megabytes, so that it is written in more than one piece.
  RemoteCache cache = old_cache;
  cache.cursor = 9;
  for (int i = 0; i < 12000; ++i) {
    Node node = sample_node();
    node.id = "id" + std::to_string(i);
    node.meta = std::string(200, static_cast<char>('a' + i % 26)) + "\"\x01" + std::to_string(i);
    cache.nodes[node.id] = node;
  }
  const fs::path temp = dir_ / "pair-0123456789abcdef.remote.tmp";

  ASSERT_TRUE(stage_remote_cache(path_, cache));
  // The limit is 3 MiB, about 262 bytes for each of the 12000 nodes, and the meta text alone gives
  // more than 200 of them. While the cache is staged, it lies in the temporary file and the old
  // cache file is still in place.
  EXPECT_GT(fs::file_size(temp), 3u << 20);
  drop_staged_remote_cache(path_);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(load_remote_cache(path_, kEmail, kServer, true, 200), old_cache);

  put(temp, "{\"account\":");  // left by a crash
  // Staging again has to overwrite the partial temporary from its start; bytes left from it would
  // show in the comparison with the formatted text below.
  ASSERT_TRUE(stage_remote_cache(path_, cache));
  keep_staged_remote_cache(path_);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(get(remote_cache_path(path_)), format_remote_cache(cache));

  EXPECT_FALSE(stage_remote_cache(dir_ / "missing" / "state.json", cache));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}


// Files saved by an earlier build (folders, files, names outside ASCII and
// with quotes, backslashes and tabs, legacy, v2 and empty signatures, nodes of
// a folder left out of the sync, a root node and a trashed one) load and save
// back to the same bytes, so a new build never rewrites what an older one left.
TEST_F(StateFiles, FilesSavedByAnEarlierBuildSaveBackToTheSameBytes) {
  const fs::path fixtures = fs::path(SARVO_SOURCE_DIR) / "tests" / "fixtures";
  const std::string state_bytes = get(fixtures / "state.json");
  const std::string cache_bytes = get(fixtures / "state.remote.json");
  ASSERT_FALSE(state_bytes.empty());
  ASSERT_FALSE(cache_bytes.empty());
  // The fixtures are copied into the test's folder, so loading and saving cannot touch the
  // originals.
  put(path_, state_bytes);
  put(remote_cache_path(path_), cache_bytes);
  // These must match what the fixtures record. With another account or server both loads would
  // succeed but come back empty, and the counts below would show it.
  constexpr std::string_view kAccount = "ana@example.org";
  constexpr std::string_view kFixtureServer = "http://127.0.0.1:8443";
  constexpr std::uint64_t kBuiltAt = 1767200000;

  auto state = load_base_state(path_, kAccount, kFixtureServer);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->entries.size(), 34u);
  // The clock is set one minute after the build time and not read from the system, so the fixture
  // cache does not pass its seven-day limit as real time goes on.
  RemoteCache cache = load_remote_cache(path_, kAccount, kFixtureServer, true, kBuiltAt + 60);
  EXPECT_EQ(cache.cursor, 4711u);
  EXPECT_EQ(cache.nodes.size(), 40u);

  // Removing both files first ensures that the bytes compared below come from the new saves. This
  // matters for the cache, whose save reports no failure. Any node that refers to a record in the
  // removed file must still be readable at that point.
  fs::remove(path_);
  fs::remove(remote_cache_path(path_));
  ASSERT_TRUE(save_base_state(path_, *state));
  save_remote_cache(path_, cache);
  EXPECT_EQ(get(path_), state_bytes);
  EXPECT_EQ(get(remote_cache_path(path_)), cache_bytes);
  EXPECT_EQ(format_base_state(*state), state_bytes);
  EXPECT_EQ(format_remote_cache(cache), cache_bytes);
}

}  // namespace

namespace {

// Ids and signatures are held in place up to a length and on the heap beyond
// it: every length reads back, copies, moves and compares as the text it was.
TEST(StateFormat, EntryTextsOfEveryLengthKeepTheirBytes) {
  // The lengths cluster around 23 and 32, with the empty text and a long one of 200 bytes at the
  // ends, so neighbouring sizes are tried one byte apart.
  for (const std::size_t length : {0u, 1u, 19u, 22u, 23u, 24u, 30u, 31u, 32u, 33u, 200u}) {
    SCOPED_TRACE(length);
    std::string text;
    // The letters run through the alphabet, so a copy that is shifted or cut differs from the
    // original, which a text of one repeated letter might not show.
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    ShortText held(text);
    EXPECT_EQ(held.view(), text);
    EXPECT_EQ(held.size(), length);
    ShortText copy = held;
    ShortText moved = std::move(held);
    // ShortText promises an empty source after a move, which is more than std::string guarantees,
    // so reading held here is intended.
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(copy, text);
    EXPECT_EQ(moved, copy);
    // Assigns a one-letter text over one of each length and then the full text back, so storage is
    // both given up and taken again for the long ones.
    copy = ShortText("x");
    EXPECT_EQ(copy, "x");
    copy = moved;
    EXPECT_EQ(copy, text);
    // Clearing moved after copy was assigned from it shows that the two do not share storage: copy
    // still has to give the whole text.
    moved = ShortText();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(copy.str(), text);

    BaseState state = sample_state();
    // The same text serves as node id and as signature, so both fields go through the writer and
    // the parser at each length, the empty one included.
    state.entries["long"] = {text, false, 1, text, 2, 3};
    auto read = parse_base_state(format_base_state(state));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->entries.at("long"), state.entries.at("long"));
    EXPECT_EQ(read->entries.at("long").node_id, text);
  }
}

}  // namespace
