/*
 * Checks how the nodes of a web account become a tree of local paths, first through the tree
 * loader alone and then through whole sync passes. The loader tests put nodes straight into an
 * in-process server and load the tree from the changes feed, from the saved cache or folder by
 * folder, expecting the same tree by whichever route. The route is steered by the server's feed
 * settings, where omit_purged forces listing, and confirmed from the requests the server recorded,
 * so earlier requests are cleared before a step whose requests are counted. The later tests add a
 * second signed-in device that changes the web drive, then run passes and compare the disk, the
 * web and the reports.
 */
#include "core/src/sync_engine/web_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "core/src/crypto.h"
#include "core/src/download.h"
#include "core/src/session.h"
#include "core/src/sync_engine/item_transfers.h"
#include "core/src/sync_engine/pass.h"
#include "core/src/sync_engine/state.h"
#include "tests/sync_oracle.h"
#include "tests/transfer_world.h"
#include "tests/web_device.h"
#include "testserver/server.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;
using namespace sarvo::core;
using namespace sarvo::core::sync;
namespace ts = sarvo::testserver;

namespace {

constexpr std::string_view kEmail = "ann@example.com";
constexpr std::string_view kPassword = "correct horse";

// Seals metadata under the session's own master key, so a node inserted with it opens like a real
// one for that session. Size and time are fixed fillers; the name is what varies.
std::string sealed_name(const UserSession& s, const std::string& name) {
  return seal_b64(s.master_key, json_compact(nlohmann::json{{"name", name}, {"size", 0}, {"mtime", 1}}));
}

// Reduces a tree to path and node id, so it can be compared with a literal map. What else an item
// carries, such as its signature, is not compared this way and needs a check of its own.
std::map<std::string, std::string> ids_by_path(const WebTree& tree) {
  std::map<std::string, std::string> out;
  for (const auto& [path, item] : tree) out[path.str()] = item.node.id();
  return out;
}

// Listings that no server makes, through the cache lister.
TEST(BuildRemoteTree, FolderInsideItselfOrTooDeepFails) {
  // The listings come from the in-memory map, so the session is here for its random master key,
  // which both seals and opens the names.
  auto s = std::make_shared<UserSession>(new_api_client("http://127.0.0.1:9"), std::string(kEmail), SecretKey::random());
  auto folder = [&](std::string id, std::optional<std::string> parent) {
    Node n;
    n.id = std::move(id);
    n.parent_id = std::move(parent);
    n.type = "folder";
    // Every folder is named "f", so a path shows only depth ("f/f" is the second level) and the id
    // tells the nodes apart.
    n.meta = sealed_name(*s, "f");
    return n;
  };
  // Builds one folder inside another, depth levels down. chain(3) puts n0 under the empty parent,
  // n1 under n0 and n2 under n1; the deepest folder gets no entry of its own in the map.
  auto chain = [&](std::size_t depth) {
    ChildrenByParent c;
    std::optional<std::string> parent;
    for (std::size_t i = 0; i < depth; ++i) {
      std::string id = "n" + std::to_string(i);
      // The folder goes under the current parent before parent moves on to it; the other way round
      // each folder would be listed inside itself.
      c[parent].push_back(folder(id, parent));
      parent = id;
    }
    return c;
  };
  struct Case {
    std::string_view name;
    ChildrenByParent children;
    bool ok;
  };
  // The first two cases would never end in a walk that did not notice an id among its own
  // ancestors. The third repeats an id among siblings, which is allowed, so the check has to look
  // at the line of parents and not at every id seen so far. The last two sit on either side of the
  // depth limit.
  const Case cases[] = {
      {"inside itself", {{std::nullopt, {folder("A", std::nullopt)}}, {"A", {folder("A", "A")}}}, false},
      {"two-folder loop", {{std::nullopt, {folder("A", std::nullopt)}}, {"A", {folder("B", "A")}}, {"B", {folder("A", "B")}}}, false},
      {"same id side by side is no loop", {{std::nullopt, {folder("A", std::nullopt), folder("A", std::nullopt)}}}, true},
      {"2,048 levels", chain(kMaxWebDepth), true},
      {"2,049 levels", chain(kMaxWebDepth + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebTree tree;
    auto r = build_remote_tree(*s, list_children_from_cache(c.children), std::nullopt, "", {}, {}, tree);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      // A chain that is merely too deep gives the same text as a real loop, so a caller cannot
      // tell the two apart by the message.
      EXPECT_EQ(r.error().message(), "unexpected response shape: the folder tree has a cycle");
    }
  }
  WebTree tree;
  ASSERT_TRUE(build_remote_tree(*s, list_children_from_cache(chain(3)), std::nullopt, "", {}, {}, tree));
  EXPECT_EQ(ids_by_path(tree), (std::map<std::string, std::string>{{"f", "n0"}, {"f/f", "n1"}, {"f/f/f", "n2"}}));
  // All three nodes are folders, so the folder map holds the same pairs as the whole tree.
  EXPECT_EQ(web_folder_ids(tree), (std::unordered_map<std::string, std::string>{{"f", "n0"}, {"f/f", "n1"}, {"f/f/f", "n2"}}));
}

// Gives each test a fresh server with one account, a signed-in session and a state path in a
// temporary folder. Tests shape the web side with insert and the feed settings, call load, then
// look at the tree, the cache file and the recorded requests.
class WebTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::ServerOptions options;
    options.accounts.push_back(ts::CommandLineAccount::pbkdf2(std::string(kEmail), std::string(kPassword)));
    auto started = ts::TestServer::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    auto session = sign_in(server_->base_url(), kEmail, kPassword, "tests", std::nullopt);
    ASSERT_TRUE(session) << session.error().message();
    session_ = *session;
    // Only the path is set here. remote_cache_path derives the cache file's place from it, so
    // tests that compare cache bytes depend on load and cache_file using this same path.
    state_ = dir_ / "pair-0123456789abcdef.json";
  }

  // A node as another device would leave it; no name means metadata that does not open.
  std::string insert(std::string id, std::optional<std::string> parent, std::string type,
                     std::optional<std::string> name) {
    nlohmann::json j;
    j["id"] = id;
    // The parent is written as given and need not exist: a later test hangs a node below
    // "no-such-folder". An absent parent becomes JSON null, which puts the node at the top.
    j["parent_id"] = parent ? nlohmann::json(*parent) : nlohmann::json(nullptr);
    j["type"] = std::move(type);
    j["meta"] = name ? sealed_name(*session_, *name) : "AAAA";
    auto r = server_->insert_node(kEmail, j.dump());
    EXPECT_TRUE(r) << r.error();
    return id;
  }
  // With reuse the loader may start from the saved cache. The flag alone does not choose between
  // feed and listing: tests that want a listing also set omit_purged on the server.
  std::expected<WebTree, SyncError> load(bool reuse = true, const std::vector<std::string>& excluded = {},
                                         std::string_view ignore = "", const std::atomic<bool>* cancel = nullptr) {
    return load_web_tree(*session_, state_, reuse, excluded, parse_ignore_rules(ignore), cancel);
  }
  std::string cache_file() const {
    std::ifstream in(remote_cache_path(state_), std::ios::binary);
    if (!in) return "<none>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The queries of the feed requests since the last clear, in the order recorded; the size is the
  // number of pages asked for and the front shows the cursor the load began with.
  std::vector<std::string> feed_queries() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests())
      if (r.path == "/api/v1/changes") out.push_back(r.query);
    return out;
  }
  // Each comparison adds 0 or 1, so this counts the folder listing requests. Zero after a load
  // means the feed or the cache alone supplied the tree.
  std::size_t list_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.path == "/api/v1/nodes";
    return n;
  }
  std::uint64_t account_seq() const { return server_->account(kEmail).value().seq; }

  // Members are destroyed in reverse order, so the session is let go before the server it is
  // signed in to. tmp_ must stay above dir_, which is initialised from its path.
  std::unique_ptr<ts::TestServer> server_;
  std::shared_ptr<UserSession> session_;
  sarvo::test_support::TempDir tmp_{"sarvo-webtree"};
  fs::path dir_ = tmp_.path();
  fs::path state_;
};

// Only what a name here cannot hold changes; what only Windows refuses stays.
TEST_F(WebTreeTest, NamesAreMadeLocalAndUniqueTheSameWayByFeedAndListing) {
  // The slash turns "a/b" into "a_b", which then clashes with the real "a_b". Both have the same
  // local name, and the lower id, id1, keeps it while id2 becomes "a_b (2)".
  insert("id1", std::nullopt, "file", "a/b");
  insert("id2", std::nullopt, "file", "a_b");
  // Inserted before id3 on purpose: arrival order must not decide. Report.pdf keeps its name, and
  // this one becomes "report (2).PDF", with the number before the extension and its own case kept.
  insert("id4", std::nullopt, "file", "report.PDF");
  insert("id3", std::nullopt, "file", "Report.pdf");
  insert("id6", std::nullopt, "file", ".env");
  insert("id5", std::nullopt, "file", ".ENV");
  insert("id7", std::nullopt, "file", "aux.txt");
  insert("id8", std::nullopt, "file", "trailing.");
  insert("id9", std::nullopt, "file", "c:d?*\\<>|\" ");
  // Four characters are replaced, not five bytes: \x01, \x1f and \x7f give one underscore each,
  // and the two bytes \xc2\x85 are a single control character in UTF-8. The result is
  // "ctl____.txt".
  insert("ctl", std::nullopt, "file", "ctl\x01\x1f\x7f\xc2\x85.txt");
  insert("dot", std::nullopt, "file", ".");
  insert("dots", std::nullopt, "file", "..");
  // x0 has the lowest id but does not win "x (2)". The two nodes really named "x" are settled
  // first, as "x" and "x (2)", so x0 has to move on to "x (2) (2)".
  insert("x1", std::nullopt, "file", "x");
  insert("x2", std::nullopt, "file", "x");
  insert("x0", std::nullopt, "file", "x (2)");
  // The note, the file with an empty name and desktop.ini have no entry in the expected map: they
  // are left out without failing the load.
  insert("note", std::nullopt, "note", "a note");
  insert("empty", std::nullopt, "file", "");
  insert("ini", std::nullopt, "file", "desktop.ini");
  insert("sub", std::nullopt, "folder", "Sub:1");
  insert("inner", "sub", "file", "\xc3\x84rger.txt");
  // Differs from the previous name only in the case of a letter outside ASCII, and still counts as
  // a clash, so the comparison of names must fold more than A to Z.
  insert("inner2", "sub", "file", "\xc3\xa4rger.txt");
  // The ignore rule has no leading path, so it must match this folder inside "Sub:1" as well, and
  // its child goes with it. Photos is dropped by the excluded path instead, again with its
  // content.
  insert("nm", "sub", "folder", "node_modules");
  insert("nm-child", "nm", "file", "index.js");
  insert("photos", std::nullopt, "folder", "Photos");
  insert("photo", "photos", "file", "p.jpg");

  const std::map<std::string, std::string> expected = {
      {"a_b", "id1"},           {"a_b (2)", "id2"},
      {"Report.pdf", "id3"},    {"report (2).PDF", "id4"},
      {".ENV", "id5"},          {".env (2)", "id6"},
      {"aux.txt", "id7"},       {"trailing.", "id8"},
      {"c:d?*\\<>|\" ", "id9"}, {"ctl____.txt", "ctl"},
      {"_", "dot"},             {"__", "dots"},
      {"x", "x1"},              {"x (2)", "x2"},
      {"x (2) (2)", "x0"},      {"Sub:1", "sub"},
      {"Sub:1/\xc3\x84rger.txt", "inner"}, {"Sub:1/\xc3\xa4rger (2).txt", "inner2"},
  };
  auto by_feed = load(true, {"Photos"}, "node_modules/\n");
  ASSERT_TRUE(by_feed) << by_feed.error().message();
  EXPECT_EQ(ids_by_path(*by_feed), expected);
  EXPECT_TRUE(by_feed->at("Sub:1").is_dir());
  EXPECT_FALSE(by_feed->at("a_b").is_dir());
  EXPECT_EQ(list_requests(), 0u);  // the feed alone built it

  ts::FeedSettings no_purged;
  no_purged.omit_purged = true;
  server_->set_feed(no_purged);
  auto by_listing = load(false, {"Photos"}, "node_modules/\n");
  ASSERT_TRUE(by_listing) << by_listing.error().message();
  EXPECT_EQ(ids_by_path(*by_listing), expected);
  // Compares whole items, not just ids. It has to hold although items from the feed carry a kept
  // signature and listed ones do not, so equality must not depend on that.
  EXPECT_EQ(*by_listing, *by_feed);
}

// The folder listing shows one level of the web drive under the web's own names, in byte order,
// which puts "Alpha" before "alpha". Files, the folder named Thumbs.db and a folder whose metadata
// does not open are left out without an error, unlike in a tree load, where metadata that does not
// open is fatal.
TEST_F(WebTreeTest, ListsWebFoldersByPath) {
  insert("b", std::nullopt, "folder", "beta");
  insert("a", std::nullopt, "folder", "Alpha");
  insert("a2", std::nullopt, "folder", "alpha");  // not made unique here
  insert("bad", std::nullopt, "folder", std::nullopt);
  insert("f", std::nullopt, "file", "file.txt");
  insert("t", std::nullopt, "folder", "Thumbs.db");
  insert("deep", "a", "folder", "Deep?");
  insert("deeper", "deep", "folder", "Z");

  struct Case {
    std::string_view path;
    std::vector<std::string> names;
  };
  // An empty path and "/" both mean the top folder. A path that leads nowhere, or to a file, gives
  // an empty list and not an error, and "Deep_" does not find "Deep?" because names are matched as
  // the web holds them.
  const Case cases[] = {
      {"", {"Alpha", "alpha", "beta"}},
      {"/", {"Alpha", "alpha", "beta"}},
      {"Alpha", {"Deep?"}},
      {"Alpha/Deep?", {"Z"}},
      {"Alpha/Deep_", {}},
      {"Missing/x", {}},
      {"file.txt", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto names = list_web_folders(*session_, c.path);
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, c.names);
  }
}

// One node that cannot be opened fails the whole load. Leaving it out silently would make an item
// that still exists look deleted on the web.
TEST_F(WebTreeTest, MetadataThatDoesNotOpenFailsTheTree) {
  insert("good", std::nullopt, "file", "good.txt");
  ASSERT_TRUE(load());
  // The good cache from before the bad node arrived; both rounds must leave these bytes as they
  // are.
  const std::string saved = cache_file();
  insert("bad", std::nullopt, "file", std::nullopt);
  for (bool listing : {false, true}) {
    SCOPED_TRACE(listing ? "listing" : "feed");
    ts::FeedSettings feed;
    feed.omit_purged = listing;
    server_->set_feed(feed);
    auto r = load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SyncError::Kind::Session);
    ASSERT_NE(r.error().session(), nullptr);
    EXPECT_EQ(r.error().session()->kind, SessionError::Kind::Crypto);
    // In the listing round this also pins the order of steps: a listing that succeeds removes the
    // cache file, as WithoutPurgedTheTreeIsListedAndTheCacheFileRemoved checks, but one that fails
    // must not have touched it yet.
    EXPECT_EQ(cache_file(), saved);
  }
}

// Follows one cache through its life: built over several pages, brought up to date from its saved
// cursor, then left untouched when nothing changed.
TEST_F(WebTreeTest, FeedPagesAreFollowedAndTheCacheKeptUpToDate) {
  ts::FeedSettings feed;
  feed.page_size = 2;
  server_->set_feed(feed);
  insert("d", std::nullopt, "folder", "docs");
  for (int i = 0; i < 6; ++i) insert("f" + std::to_string(i), "d", "file", "f" + std::to_string(i));
  server_->clear_requests();

  auto first = load();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 7u);
  const auto queries = feed_queries();
  // The seven nodes come as 2 + 2 + 2 + 1. The last page must be the one that says there is no
  // more, or a fifth request would show up here.
  ASSERT_EQ(queries.size(), 4u);  // 7 nodes, two per page
  EXPECT_EQ(queries.front(), "since=0");
  auto cache = parse_remote_cache(cache_file());
  ASSERT_TRUE(cache) << cache.error().message();
  // The saved cursor has to be the account's newest sequence number. A lower one would fetch
  // changes again, a higher one would skip them for good.
  EXPECT_EQ(cache->cursor, account_seq());
  EXPECT_EQ(cache->nodes.size(), 7u);
  EXPECT_EQ(cache->account, kEmail);

  // A later pass asks only for what changed: a trashed node drops out, a
  // purged one too, a renamed one moves.
  ASSERT_TRUE(trash_nodes(session_->client, "f1"));
  ASSERT_TRUE(server_->purge_node(kEmail, "f2"));
  ASSERT_TRUE(update_node(session_->client, "f3", sealed_name(*session_, "renamed"), std::nullopt));
  server_->clear_requests();
  auto second = load();
  ASSERT_TRUE(second) << second.error().message();
  // Only the first query is compared, because pages still hold two nodes and the changes may need
  // more than one request.
  EXPECT_EQ(feed_queries().front(), "since=" + std::to_string(cache->cursor));
  EXPECT_EQ(list_requests(), 0u);
  EXPECT_FALSE(second->contains("docs/f1"));
  EXPECT_FALSE(second->contains("docs/f2"));
  EXPECT_FALSE(second->contains("docs/f3"));
  EXPECT_EQ(second->at("docs/renamed").node.id(), "f3");
  // Seven items less the trashed f1 and the purged f2: docs, f0, renamed, f4 and f5.
  EXPECT_EQ(second->size(), 5u);
  auto again = parse_remote_cache(cache_file());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cursor, account_seq());
  EXPECT_FALSE(again->nodes.contains("f1"));
  EXPECT_FALSE(again->nodes.contains("f2"));
  // Applying changes is not a rebuild, so the build time of the first load is carried over.
  EXPECT_EQ(again->built_at, cache->built_at);

  // Nothing new: the same tree, and the file is not written again.
  const std::string saved = cache_file();
  // Equal bytes alone would not show whether the file was written again, so its modification time
  // is compared too.
  const auto before = fs::last_write_time(remote_cache_path(state_));
  auto third = load();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, *second);
  EXPECT_EQ(cache_file(), saved);
  EXPECT_EQ(fs::last_write_time(remote_cache_path(state_)), before);
}

// A feed answer that is malformed, failing or not moving forward must end the load with an API
// error after a single request, with the saved cache byte for byte as before.
TEST_F(WebTreeTest, FeedAnswersThatCannotBeTrustedLeaveTheCacheAlone) {
  insert("a", std::nullopt, "file", "a.txt");
  ASSERT_TRUE(load());
  // Added after the cache was saved, so a good answer would change the file. Without it, an
  // unchanged cache would prove nothing.
  insert("b", std::nullopt, "file", "b.txt");
  const std::string saved = cache_file();
  ASSERT_NE(saved, "<none>");

  struct Case {
    std::string_view name;
    std::optional<ts::Fault> fault;
    bool stuck;
    std::string message;
  };
  // The two answers with cursor 99 have missing or wrong nodes; had the cursor been stored before
  // the nodes were checked, the saved bytes would differ. The "not JSON" text includes the JSON
  // library's own wording, so a change of that library can alter it.
  const Case cases[] = {
      {"stuck cursor", std::nullopt, true, "unexpected response shape: the changes feed did not advance"},
      {"more without a cursor", ts::Fault::raw("GET", "/api/v1/changes", 200, R"({"nodes":[],"purged":[],"more":true})"),
       false, "unexpected response shape: the changes feed did not advance"},
      {"not JSON", ts::Fault::raw("GET", "/api/v1/changes", 200, "<html>"), false,
       "unexpected response shape: Failed to read JSON: parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: '<'"},
      {"no nodes", ts::Fault::raw("GET", "/api/v1/changes", 200, R"({"purged":[],"cursor":99})"), false,
       "unexpected response shape: missing nodes"},
      {"nodes not a list", ts::Fault::raw("GET", "/api/v1/changes", 200, R"({"nodes":{},"purged":[],"cursor":99})"),
       false, "unexpected response shape: invalid type: object, expected a list of nodes"},
      {"server error", ts::Fault::with_status("GET", "/api/v1/changes", 500, "internal", "boom"), false,
       "server error 500 internal: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::FeedSettings feed;
    feed.stuck_cursor = c.stuck;
    server_->set_feed(feed);
    if (c.fault) server_->add_fault(*c.fault);
    server_->clear_requests();
    auto r = load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SyncError::Kind::Api);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(feed_queries().size(), 1u);  // no endless asking
    EXPECT_EQ(cache_file(), saved);
    // A fault left in place could answer the next case's request in place of its own.
    server_->clear_faults();
  }

  // The cancel flag is read before each page.
  server_->set_feed({});
  server_->clear_requests();
  // Set before the load starts, so the check before the first page already sees it: no request
  // goes out, and the error reads as a cancel and not as an API failure.
  std::atomic<bool> cancel{true};
  auto cancelled = load(true, {}, "", &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_TRUE(feed_queries().empty());
  EXPECT_EQ(cache_file(), saved);
}

// The cache file goes: a later answer with "purged" applied to it would miss
// what changed in between, and those items would look deleted on the web.
TEST_F(WebTreeTest, WithoutPurgedTheTreeIsListedAndTheCacheFileRemoved) {
  insert("d", std::nullopt, "folder", "docs");
  insert("f", "d", "file", "a.txt");
  ASSERT_TRUE(load());
  insert("g", "d", "file", "b.txt");

  ts::FeedSettings feed;
  feed.omit_purged = true;
  server_->set_feed(feed);
  server_->clear_requests();
  auto r = load();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ids_by_path(*r), (std::map<std::string, std::string>{{"docs", "d"}, {"docs/a.txt", "f"}, {"docs/b.txt", "g"}}));
  EXPECT_EQ(list_requests(), 2u);  // the top folder and docs
  EXPECT_EQ(cache_file(), "<none>");

  // With "purged" back, the feed is read from the start and the cache saved again.
  server_->set_feed(ts::FeedSettings{});
  insert("h", "d", "file", "c.txt");
  auto again = load();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(ids_by_path(*again), (std::map<std::string, std::string>{
                                     {"docs", "d"}, {"docs/a.txt", "f"}, {"docs/b.txt", "g"}, {"docs/c.txt", "h"}}));
  EXPECT_NE(cache_file(), "<none>");
}

// A path the base already holds is held once: the tree takes the base's key,
// however the tree was made.
TEST_F(WebTreeTest, PathsOfTheBaseKeepTheBasesKeys) {
  insert("d", std::nullopt, "folder", "docs");
  insert("f", "d", "file", "a.txt");
  insert("g", "d", "file", "new.txt");
  // Only the keys matter, so the entries are left at their defaults. "gone.txt" is in the base but
  // not on the web, and must not slip into the tree.
  const PathMap<BaseEntry> base{{"docs", {}}, {"docs/a.txt", {}}, {"gone.txt", {}}};
  struct Case {
    std::string_view name;
    bool reuse;
    bool omit_purged;
  };
  // The order matters: the first case leaves the cache file that the second one loads from, and
  // the third then lists everything afresh.
  const Case cases[] = {{"from the feed", true, false}, {"from the cache", true, false}, {"by listing", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ts::FeedSettings feed;
    feed.omit_purged = c.omit_purged;
    server_->set_feed(feed);
    auto tree = load_web_tree(*session_, state_, c.reuse, {}, {}, nullptr, PathKeys(base));
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(ids_by_path(*tree),
              (std::map<std::string, std::string>{{"docs", "d"}, {"docs/a.txt", "f"}, {"docs/new.txt", "g"}}));
    for (const auto& [path, item] : *tree) {
      const auto known = base.find(path);
      // For a path in the base the tree's key must share storage with the base's key. For
      // "docs/new.txt" both sides are false, and the test of known comes first so that the end
      // iterator is never read.
      EXPECT_EQ(known != base.end() && path.shares_with(known->first), known != base.end()) << path;
    }
  }
}

// Large enough that names are opened on several threads beforehand.
TEST_F(WebTreeTest, LargeTreeIsTheSameFromFeedCacheAndListing) {
  for (int f = 0; f < 10; ++f) {
    const std::string folder = "d" + std::to_string(f);
    insert(folder, std::nullopt, "folder", folder);
    // i % 250 gives every name twice in each folder: in d3, both d3f7 and d3f257 are named "f7",
    // so one becomes "f7 (2)". The clash has to be settled the same way on every route.
    for (int i = 0; i < 500; ++i) insert(folder + "f" + std::to_string(i), folder, "file", "f" + std::to_string(i % 250));
  }
  // Never reached, so never a failure.
  insert("skip", std::nullopt, "folder", "skip");
  insert("skip-bad", "skip", "file", std::nullopt);
  // Opening names ahead of the walk must not turn this node into an error. Metadata that does not
  // open matters only where the walk arrives at it, and no walk gets below a parent that does not
  // exist.
  insert("orphan-bad", "no-such-folder", "file", std::nullopt);

  auto from_feed = load(true, {"skip"});
  ASSERT_TRUE(from_feed) << from_feed.error().message();
  EXPECT_EQ(from_feed->size(), 10u + 5000u);
  // Checks only that the renamed twin belongs to folder d3, not which of the two nodes received
  // the number.
  EXPECT_EQ(from_feed->at("d3/f7 (2)").node.id().substr(0, 2), "d3");
  auto from_cache = load(true, {"skip"});
  ASSERT_TRUE(from_cache) << from_cache.error().message();
  EXPECT_EQ(*from_cache, *from_feed);
  ts::FeedSettings no_purged;
  no_purged.omit_purged = true;
  server_->set_feed(no_purged);
  auto by_listing = load(false, {"skip"});
  ASSERT_TRUE(by_listing) << by_listing.error().message();
  EXPECT_EQ(*by_listing, *from_feed);
}

// Items loaded through the feed or the cache keep a signature computed in advance. It must equal
// the one derived from the full node and lead to the same verdict on whether the item changed.
TEST_F(WebTreeTest, SignaturesKeptWithTheTreeAreTheNodesOwn) {
  // Unsorted keys, additional fields and a repeated key: forms in which a signature taken by a
  // shortcut could differ from one derived from the parsed metadata.
  const std::string metas[] = {
      R"({"name":"plain.txt","size":3,"mtime":5})",
      R"({"size":3,"name":"unsorted.txt","mtime":5,"mime":"text/plain"})",
      R"({"name":"photo.jpg","taken":1700000000000,"size":9})",
      R"({"name":"dup","name":"twice.txt"})",
  };
  int i = 0;
  for (const std::string& meta : metas) {
    // Elements in braces are evaluated left to right, so i has already been raised when the size
    // is computed: n0 gets size 3, n1 gets 6, n2 gets 9 and n3 gets 12.
    nlohmann::json j = {{"id", "n" + std::to_string(i++)}, {"parent_id", nullptr}, {"type", "file"},
                        {"meta", seal_b64(session_->master_key, meta)}, {"size", 3 * i}};
    ASSERT_TRUE(server_->insert_node(kEmail, j.dump()));
  }
  insert("d", std::nullopt, "folder", "d");
  // The first round finds no cache file and reads the feed, which saves one; the second starts
  // from that file. Swapping the two would mislabel the traces.
  for (const bool from_cache : {false, true}) {
    SCOPED_TRACE(from_cache ? "from the cache" : "from the feed");
    auto tree = load();
    ASSERT_TRUE(tree) << tree.error().message();
    ASSERT_EQ(tree->size(), 5u);
    for (const auto& [path, item] : *tree) {
      SCOPED_TRACE(path);
      // The item holds a compact form of its node; full() gives the complete one, from which the
      // expected signature is derived anew.
      const Node node = item.node.full().value();
      const std::string own = v2_signature(*session_, node);
      ASSERT_TRUE(item.has_v2_sig);
      EXPECT_EQ(v2_signature_text(item.v2_sig), own);
      EXPECT_EQ(item_signature(*session_, item), own);
      // The kept signature answers as the node's own would, for every kind of entry.
      const BaseEntry entries[] = {
          {item.node.id(), item.is_dir(), item.node.seq(), own, 0, 0},
          {item.node.id(), item.is_dir(), item.node.seq(), "v2:0000000000000000", 0, 0},
          {item.node.id(), item.is_dir(), item.node.seq(), legacy_signature(item.node.full().value()), 0, 0},
          {item.node.id(), item.is_dir(), item.node.seq() + 1, "", 0, 0},
      };
      // The entries stand for a matching signature, another value in the same form, the legacy
      // form, and no signature with a different sequence number. The test asks only that
      // item_changed and web_changed agree, including below, where the item or the entry is
      // absent.
      for (const BaseEntry& e : entries) {
        EXPECT_EQ(item_changed(*session_, &e, &item), web_changed(*session_, &e, &node)) << e.remote_sig;
        EXPECT_EQ(item_changed(*session_, &e, nullptr), web_changed(*session_, &e, nullptr)) << e.remote_sig;
      }
      EXPECT_EQ(item_changed(*session_, nullptr, &item), web_changed(*session_, nullptr, &node));
    }
  }
  // Listed folder by folder nothing is kept, and the signature is derived.
  ts::FeedSettings no_purged;
  no_purged.omit_purged = true;
  server_->set_feed(no_purged);
  auto listed = load(false);
  ASSERT_TRUE(listed) << listed.error().message();
  for (const auto& [path, item] : *listed) {
    EXPECT_FALSE(item.has_v2_sig) << path;
    EXPECT_EQ(item_signature(*session_, item), v2_signature(*session_, item.node.full().value())) << path;
  }
}

// A loaded tree refers to records in the cache file by their place, so the file can change under
// it. A record that no longer fits must fail its own item only, leave nothing in the local folder
// and lead to a fresh load afterwards.
TEST_F(WebTreeTest, AnItemWhoseSavedRecordChangedAfterTheLoadFailsAloneAndLosesNothing) {
  insert("id-a", std::nullopt, "file", "a.txt");
  insert("id-b", std::nullopt, "file", "b.txt");
  insert("id-d", std::nullopt, "folder", "d");
  const fs::path local = dir_ / "local";
  fs::create_directory(local);
  struct Case {
    std::string_view name;
    std::string_view changed;  // the item whose record is altered in place
    bool cut;                  // the file is cut short at that record instead
  };
  const Case cases[] = {
      {"another node in a file's place", "b.txt", false},
      {"cut short at a folder's record", "d", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Each case starts without a cache file, so the load writes a new one and the places refer to
    // it. The error code form is used because there is nothing to remove in the first round.
    fs::remove(remote_cache_path(state_), ignored);
    auto tree = load();
    ASSERT_TRUE(tree) << tree.error().message();
    ASSERT_EQ(tree->size(), 3u);
    const WebItem& changed = tree->at(std::string(c.changed));
    ASSERT_TRUE(changed.node.place());
    std::string text = cache_file();
    if (c.cut) {
      // Ten bytes past the start of the record leaves only its beginning, so it can no longer be
      // read whole.
      text.resize(changed.node.place()->offset + 10);
    } else {
      const std::string id = "\"id\":\"" + changed.node.id() + "\"";
      // "id-x" is as long as "id-b", so no later record shifts and only this one is wrong. The
      // search starts at the item's own offset, so it cannot hit an earlier record.
      text.replace(text.find(id, changed.node.place()->offset), id.size(), "\"id\":\"id-x\"");
    }
    {
      // Opening for both reading and writing keeps the existing file instead of emptying it. The
      // inner scope closes the stream, and so flushes it, before the file is resized.
      std::fstream in_place(remote_cache_path(state_), std::ios::in | std::ios::out | std::ios::binary);
      in_place.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    // Writing a shorter text over the file does not shorten it, so the cut needs this step; in the
    // other case the size is already right.
    fs::resize_file(remote_cache_path(state_), text.size());

    const SyncFolder folder{local, state_, {}, {}, false, SyncMode::sync, {}};
    auto done = download_file(*session_, folder, {}, c.changed, changed, nullptr, std::nullopt);
    ASSERT_FALSE(done);
    // Only the start is compared, because the detail after the colon depends on how the record was
    // damaged.
    EXPECT_TRUE(done.error().message().starts_with("state file error: " + std::string(kWebListingChangedText) + ": "))
        << done.error().message();
    // Not even a part file may remain from the failed item.
    EXPECT_TRUE(fs::is_empty(local));
    // The other items still read; the file goes, so the next pass lists afresh.
    for (const auto& [path, item] : *tree) {
      if (path != c.changed) {
        EXPECT_TRUE(web_node(item)) << path;
      }
    }
    EXPECT_FALSE(fs::exists(remote_cache_path(state_)));
    auto again = load();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(ids_by_path(*again), (std::map<std::string, std::string>{{"a.txt", "id-a"}, {"b.txt", "id-b"}, {"d", "id-d"}}));
  }
}

TEST_F(WebTreeTest, AListingThatShowsAFolderInsideItselfFails) {
  // A folder whose id is the top folder's name in requests: listing it lists
  // the top folder again, itself included.
  insert("root", std::nullopt, "folder", "loop");
  insert("f", std::nullopt, "file", "a.txt");
  ts::FeedSettings feed;
  feed.omit_purged = true;
  server_->set_feed(feed);
  auto r = load(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected response shape: the folder tree has a cycle");
  // The loop must be noticed when the id turns up below itself, within the first few listings. A
  // walk that relied on the depth limit alone would send a request for each level before failing
  // with the same message.
  EXPECT_LT(list_requests(), 4u);
}

// Whole passes over a synced folder against the in-process test server, with
// a second device making web changes.
class LocalNames : public sarvo::core::testing::TransferWorld {
 protected:
  // The base set-up comes first, since the server and root_ used below come from it. The account
  // constants are written with their namespace because this file has its own kEmail and kPassword.
  void SetUp() override {
    TransferWorld::SetUp();
    auto other = sign_in(server_->base_url(), sarvo::core::testing::kEmail, sarvo::core::testing::kPassword,
                         "other device", std::nullopt);
    ASSERT_TRUE(other) << other.error().message();
    device_ = std::make_unique<sarvo::core::sync::testing::WebDevice>(std::move(*other), root_ / "device");
    folder_.local_path = root_ / "sync";
    folder_.state_path = root_ / "state" / "pair.json";
    fs::create_directories(folder_.local_path);
  }
  // A failed pass is recorded as a test failure and gives an empty report, so the caller's later
  // checks still run. The error text is read only when the expectation fails, when there is an
  // error to read.
  SyncReport pass() {
    auto report = sync_pass(*session_, folder_, {});
    EXPECT_TRUE(report) << report.error().message();
    return report ? std::move(*report) : SyncReport{};
  }
  // Nothing left to do, apart from the problems the test looks at itself.
  static void expect_no_changes(SyncReport r) {
    // r is a copy, so the caller can still examine its problems after this call.
    r.problems.clear();
    sarvo::core::sync::testing::expect_quiet(r);
  }
  static std::map<std::string, std::string> problems_of(const SyncReport& r) {
    std::map<std::string, std::string> out;
    for (const Problem& p : r.problems) out[p.path] = p.text;
    return out;
  }
  // Every file below the synced folder with its bytes.
  std::map<std::string, std::string> local_files() const {
    std::map<std::string, std::string> out;
    // Only regular files are gathered, so empty folders do not show up in the comparison.
    for (const auto& e : fs::recursive_directory_iterator(folder_.local_path))
      if (e.is_regular_file())
        out[e.path().lexically_relative(folder_.local_path).generic_string()] =
            sarvo::core::sync::testing::read_text(e.path());
    return out;
  }
  // These are the names as the web holds them, not their local forms. A name that does not open
  // appears as "?" and so makes a comparison fail instead of vanishing.
  std::set<std::string> web_top_names() const {
    std::set<std::string> out;
    auto children = list_children(session_->client, "root");
    EXPECT_TRUE(children);
    if (!children) return out;
    for (const Node& child : *children) out.insert(node_name(*session_, child.meta).value_or("?"));
    return out;
  }
  void put(const std::string& rel, const std::string& bytes, std::optional<std::int64_t> mtime_ms = {}) {
    sarvo::core::sync::testing::write_text(folder_.local_path / rel, bytes, mtime_ms);
  }

  std::unique_ptr<sarvo::core::sync::testing::WebDevice> device_;
  SyncFolder folder_;
};

// A local name that only Windows refuses is uploaded as it is and stays; one
// that could not come back unchanged is a problem, neither uploaded nor renamed.
TEST_F(LocalNames, UploadedNamesComeBackUnchanged) {
  struct Case {
    std::string path;
    bool problem;
  };
  // The three problem names contain control characters, which the tree loader turns into
  // underscores, so they would come back under another name. "x:y.txt", "x_y.txt" and "x?y.txt"
  // would fall together if the colon or question mark were replaced, so they must stay three
  // files.
  const Case cases[] = {
      {"a:b.txt", false},          {"what?.txt", false},     {"CON.txt", false},
      {"trail.", false},           {"trail ", false},        {"back\\slash <\"|*>", false},
      {"x:y.txt", false},          {"x_y.txt", false},       {"x?y.txt", false},
      {"case.txt", false},         {"dir:1/in?.txt", false}, {"dir:1/aux", false},
      {"ctl\x01.txt", true},      {"del\x7f", true},        {"c1\xc2\x9b", true},
  };
  std::map<std::string, std::string> written;
  std::map<std::string, std::string> problems;
  // Twelve of the fifteen files go up, and the folder counts as an upload too, so the first pass
  // reports 13.
  std::uint32_t uploads = 1;  // the folder dir:1
  for (const auto& c : cases) {
    put(c.path, "bytes of " + c.path);
    written[c.path] = "bytes of " + c.path;
    if (c.problem) problems[c.path] = std::string(kBadNameText);
    else ++uploads;
  }
  const SyncReport first = pass();
  EXPECT_EQ(first.uploaded, uploads);
  EXPECT_EQ(problems_of(first), problems);

  // A case twin of a synced file.
  put("CASE.txt", "bytes of CASE.txt");
  written["CASE.txt"] = "bytes of CASE.txt";
  problems["CASE.txt"] = std::string(kBadNameText);
  // The first round meets the new twin, the second shows that nothing builds up. A waiting file is
  // reported again in each pass, not just once.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const SyncReport later = pass();
    expect_no_changes(later);
    EXPECT_EQ(problems_of(later), problems);
  }
  EXPECT_EQ(local_files(), written);
  // The paths with a problem exist only on this side, so they are handed over as the expected
  // differences between the two trees.
  std::vector<std::string> local_only;
  for (const auto& [path, text] : problems) local_only.push_back(path);
  sarvo::core::sync::testing::expect_same_trees(*session_, folder_.local_path, root_ / "scratch", {local_only, {}});
}

// Of new twins that differ only in case, one is synced and the other waits
// as a problem; a twin of a web file about to come down waits too.
TEST_F(LocalNames, NewCaseTwinsKeepOneAndWait) {
  put("Notes.txt", "upper");
  put("notes.txt", "lower");
  put("Docs/a.txt", "a");
  put("docs/b.txt", "b");
  device_->put("report.txt", "web report");
  put("REPORT.txt", "local report");
  // The folder "docs" waits as a whole: the problem is reported at the folder, and "docs/b.txt"
  // gets no line of its own.
  const std::map<std::string, std::string> problems = {{"REPORT.txt", std::string(kBadNameText)},
                                                       {"docs", std::string(kBadNameText)},
                                                       {"notes.txt", std::string(kBadNameText)}};
  const SyncReport first = pass();
  EXPECT_EQ(first.uploaded, 3u);  // Notes.txt, Docs and Docs/a.txt
  EXPECT_EQ(first.downloaded, 1u);
  EXPECT_EQ(problems_of(first), problems);
  const SyncReport second = pass();
  expect_no_changes(second);
  EXPECT_EQ(problems_of(second), problems);
  EXPECT_EQ(local_files(), (std::map<std::string, std::string>{{"Docs/a.txt", "a"},
                                                                {"Notes.txt", "upper"},
                                                                {"REPORT.txt", "local report"},
                                                                {"docs/b.txt", "b"},
                                                                {"notes.txt", "lower"},
                                                                {"report.txt", "web report"}}));
  EXPECT_EQ(web_top_names(), (std::set<std::string>{"Docs", "Notes.txt", "report.txt"}));

  // A local rename that changes only case is a move, not a twin.
  fs::rename(folder_.local_path / "Notes.txt", folder_.local_path / "NOTES.txt");
  // The waiting twin is removed so that "NOTES.txt" is the only spelling left and can be matched
  // with the synced "Notes.txt".
  fs::remove(folder_.local_path / "notes.txt");
  const SyncReport moved = pass();
  // A move reuses the web node, so none of these counters may rise; a delete with a new upload
  // would raise two of them.
  EXPECT_EQ(moved.uploaded + moved.trashed_remote + moved.downloaded, 0u);
  EXPECT_EQ(web_top_names(), (std::set<std::string>{"Docs", "NOTES.txt", "report.txt"}));
}

// Web names from another device change only where a name here cannot hold
// them, and later passes leave both sides as they are.
TEST_F(LocalNames, WebNamesChangeOnlyWhatANameHereCannotHold) {
  // put splits its path at slashes and stages a local file under the last part, so neither
  // "p/q.txt" nor "." can be created directly. Each is uploaded under a plain name and renamed on
  // the web.
  device_->put("slash", "s");
  device_->rename("slash", "p/q.txt");
  device_->put("dot", "d");
  device_->rename("dot", ".");
  // The literal is split because "d" is a hexadecimal digit and would otherwise be read as part of
  // the \x01 escape.
  device_->put("c\x01" "d.txt", "c");
  device_->put("a:b", "ab");
  device_->put("CON", "con");
  device_->put("Deep?/x*.txt", "x");
  const std::set<std::string> web_names = {"p/q.txt", ".", "c\x01" "d.txt", "a:b", "CON", "Deep?"};
  const std::map<std::string, std::string> local = {{"p_q.txt", "s"}, {"_", "d"},  {"c_d.txt", "c"},
                                                    {"a:b", "ab"},    {"CON", "con"}, {"Deep?/x*.txt", "x"}};
  const SyncReport first = pass();
  // Six files and the folder "Deep?", which counts as a download too.
  EXPECT_EQ(first.downloaded, 7u);
  EXPECT_TRUE(first.problems.empty());
  EXPECT_EQ(local_files(), local);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const SyncReport later = pass();
    expect_no_changes(later);
    EXPECT_TRUE(later.problems.empty());
  }
  EXPECT_EQ(local_files(), local);
  // Had a pass taken the local "p_q.txt" for a rename of "p/q.txt", the changed name would show up
  // here.
  EXPECT_EQ(web_top_names(), web_names);
}

// A file with a part file's name is the user's unless it is the part file of
// a web file this folder lacks or holds at another version.
TEST_F(LocalNames, OnlyUnfinishedDownloadsAreRemovedAsPartFiles) {
  device_->put("report.txt", "report");
  device_->put("away.txt", "away v1");
  ASSERT_EQ(pass().downloaded, 2u);
  // The name has 250 bytes, and the 11 of ".sarvo-part" would make 261, over the usual limit of
  // 255 for one file name.
  const std::string long_name = std::string(246, 'l') + ".txt";  // too long for the plain part name
  device_->put("later.txt", "later");
  device_->put(long_name, "long");
  device_->edit("away.txt", "away v2");
  device_->mkdir("docs");

  // Dates the files twenty minutes back, so a clean-up that spares recently written files has no
  // reason to spare these.
  const auto old = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch() - std::chrono::minutes(20))
                       .count();
  struct Case {
    std::string path;
    bool removed;
  };
  const Case cases[] = {
      {"notes.sarvo-part", false},             // no web file "notes"
      {"report.txt.sarvo-part", false},        // report.txt is here as the web holds it
      {"docs.sarvo-part", false},              // a web folder, never downloaded through a part file
      {"sub/report.txt.sarvo-part", false},    // in another folder than the web file
      {"later.txt.sarvo-part", true},          // not here yet
      {"away.txt.sarvo-part", true},           // here at an older version
      {part_file_name(long_name), true},       // a shortened part name
      {long_name.substr(0, 200) + ".sarvo-part", false},
  };
  for (const auto& c : cases) put(c.path, "part bytes", old);

  // Backing up only: nothing comes down, so only the clean-up touches them.
  folder_.mode = SyncMode::backup_only;
  (void)pass();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs::exists(folder_.local_path / c.path), !c.removed);
  }
  folder_.mode = SyncMode::sync;
  (void)pass();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The sync pass now downloads what was missing, and the files that were kept must come through
    // it with their bytes unchanged.
    if (!c.removed) {
      EXPECT_EQ(sarvo::core::sync::testing::read_text(folder_.local_path / c.path), "part bytes");
    }
  }
  EXPECT_EQ(sarvo::core::sync::testing::read_text(folder_.local_path / long_name), "long");
  // The kept files with a part file's name are absent here: they stay on disk but are not
  // uploaded. The folder "sub" is sent although the one file inside it has such a name.
  EXPECT_EQ(web_top_names(), (std::set<std::string>{"report.txt", "away.txt", "later.txt", long_name, "docs", "sub"}));
}

}  // namespace
