// The test server's file side: pending uploads and chunks, completion, both kinds
// of transfer address, thumbnails, replace, rename and move, trash, purge, the
// changes feed with its tombstones, /seq, quotas and the lock, retention, and a
// restart with a data folder. Through libcurl against an in-process server.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/crypto.h"
#include "testserver/server.h"
#include "tests/testserver_client.h"
#include "tests/support/files.h"

namespace sarvo::testserver {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace client;

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kPassword = "correct horse";
// Plain bytes per chunk, before sealing. The small value keeps files of several chunks cheap: 3072
// bytes fill three chunks and 3073 need a fourth.
constexpr std::uint64_t kSmallChunk = 1024;

// Content that can be computed again from length and seed. Seed 1 starts 7, 138, 13, 144: each
// step adds 131 modulo 256. The pattern repeats after 256 bytes, so the full 1024-byte chunks of
// one file hold equal plain text; different small seeds give different versions of a file.
std::string bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xff);
  return s;
}

using test_support::TempDir;

// The state file of a data folder once `ready` holds for it (the server writes
// it a moment after a change); null when it does not within a generous time.
template <class Ready>
json saved_state_when(const std::filesystem::path& dir, Ready ready) {
  // 400 tries with 25 ms between them wait about 10 seconds before giving up.
  for (int i = 0; i < 400; ++i) {
    std::ifstream in(dir / "state.json");
    // Exceptions are off, so a file that does not exist yet or does not parse gives a discarded
    // value and leads to another try instead of ending the test.
    auto state = json::parse(in, nullptr, false);
    if (!state.is_discarded() && ready(state)) return state;
    std::this_thread::sleep_for(25ms);
  }
  return nullptr;
}

// The ids of the saved nodes of the first account in a state that are `state_name`.
std::set<std::string> saved_ids(const json& state, const std::string& state_name) {
  // Reads accounts[0] alone, which is enough because the servers in these tests are started with a
  // single account.
  std::set<std::string> out;
  for (const auto& n : state["accounts"][0]["nodes"])
    if (n["state"] == state_name) out.insert(n["id"].get<std::string>());
  return out;
}

// Gives each test its own in-process server with one account, a client for it and a signed-in
// session. The helpers below send the session's token and use EXPECT, so a failed step is recorded
// and the test goes on with whatever came back.
class NodesTest : public ::testing::Test {
 protected:
  void SetUp() override { start(ServerOptions{}); }

  // Runs from SetUp with default options; a test may call it again with others, which replaces
  // server, client and session together. All three must change at once, since the address and the
  // token belong to one server.
  void start(ServerOptions opt) {
    opt.accounts.push_back(CommandLineAccount::pbkdf2(kAnn, kPassword));
    auto s = TestServer::start(std::move(opt));
    // ASSERT leaves this function, not its caller. From SetUp a fatal failure also keeps the test
    // body from running, so `server` is not used while null.
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(*s);
    http = std::make_unique<Http>(server->base_url());
    me = std::make_unique<Signed>(sign_in(*http, kAnn, kPassword));
  }

  Resp post(const std::string& path, const json& body) { return http->post(path, body, me->token); }
  Resp get(const std::string& path) { return http->get(path, me->token); }

  // A null parent means the top level. The whole node is returned, so callers can take its id, seq
  // or meta.
  json folder(const std::string& name, json parent = nullptr) {
    auto r = post("/api/v1/nodes/folder", {{"meta", folder_meta(me->master, name)}, {"parent_id", parent}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.js()["node"];
  }
  // First step of an upload: declares the file and returns the id its chunks go to, or "" when the
  // answer has none. `replaces` names an existing file this content is meant for; the swap itself
  // takes a later /replace call.
  std::string pending(const SealedFile& f, json parent = nullptr, std::optional<std::string> replaces = {}) {
    auto r = post("/api/v1/nodes/file", new_file_body(f, parent, replaces));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.js().value("id", "");
  }
  // Returns the response unchecked, because several tests expect a refusal here.
  Resp put_chunk(const std::string& id, std::size_t i, const std::string& body) {
    return http->call("PUT", "/api/v1/blobs/" + id + "/" + std::to_string(i), body, me->token,
                      "application/octet-stream");
  }
  // A file without chunks sends nothing, and its upload goes straight to completion.
  void put_all(const std::string& id, const SealedFile& f) {
    for (std::size_t i = 0; i < f.chunks.size(); ++i) EXPECT_EQ(put_chunk(id, i, f.chunks[i]).status, 204);
  }
  Resp complete(const std::string& id) { return post("/api/v1/nodes/" + id + "/complete", json::object()); }
  // The full upload in the order the server asks for: declare, send the chunks, complete.
  // Completing earlier is refused as "incomplete".
  json upload(const SealedFile& f, json parent = nullptr) {
    const auto id = pending(f, parent);
    put_all(id, f);
    auto r = complete(id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.js()["node"];
  }
  // Content comes from bytes() with seed 1, so two uploads of one size have equal plain text.
  json upload(const std::string& name, std::size_t size, json parent = nullptr) {
    return upload(seal_file(me->master, name, bytes(size), kSmallChunk), parent);
  }
  json list(const std::string& parent = "root") {
    auto r = get("/api/v1/nodes?parent=" + parent);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.js()["nodes"];
  }
  json feed(std::uint64_t since) {
    auto r = get("/api/v1/changes?since=" + std::to_string(since));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.js();
  }
  std::uint64_t seq() { return get("/api/v1/seq").js()["seq"]; }
  // Keeps the order of the nodes, because many expectations are about order and not just
  // membership.
  static std::vector<std::string> ids(const json& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n["id"]);
    return out;
  }

  // Members are destroyed in reverse order, so the session and the client go before the server
  // they talk to.
  std::unique_ptr<TestServer> server;
  std::unique_ptr<Http> http;
  std::unique_ptr<Signed> me;
};

TEST_F(NodesTest, UploadAndDownloadRoundTrips) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  // The sizes sit on the chunk borders: nothing, less than one chunk, exactly three, and 3073
  // bytes, whose fourth chunk holds a single byte.
  for (const auto& c : {Case{"empty", 0}, Case{"one byte", 1}, Case{"exactly three chunks", 3 * kSmallChunk},
                        Case{"three chunks and a byte", 3 * kSmallChunk + 1}}) {
    SCOPED_TRACE(c.name);
    const auto f = seal_file(me->master, c.name, bytes(c.size, static_cast<unsigned>(c.size)), kSmallChunk);
    // Taken before the file is declared; the checks below show that the whole upload, whatever its
    // chunk count, moves the sequence number by exactly one.
    const auto before = seq();
    const auto id = pending(f);
    // Pending: hidden from listings and the feed, and no change to the sequence number.
    EXPECT_EQ(seq(), before);
    for (const auto& n : list()) EXPECT_NE(n["id"], id);
    EXPECT_TRUE(feed(before)["nodes"].empty());
    // Chunks in any order, one of them twice, through the single-chunk address.
    for (std::size_t k = f.chunks.size(); k-- > 0;) {
      auto target = post("/api/v1/nodes/" + id + "/upload-url", {{"index", k}}).js();
      // Compares whole objects, so an extra member in the answer would fail too. In this mode the
      // address is a path on the server and needs the token.
      EXPECT_EQ(target, json({{"auth", true}, {"url", "/api/v1/blobs/" + id + "/" + std::to_string(k)}}));
      EXPECT_EQ(http->call("PUT", target["url"], f.chunks[k], me->token, "application/octet-stream").status, 204);
    }
    if (!f.chunks.empty()) {
      // Chunk 0 is sent a second time and accepted like the first, so a client that lost an answer
      // can simply repeat the request.
      EXPECT_EQ(put_chunk(id, 0, f.chunks[0]).status, 204);
    }

    auto done = complete(id);
    ASSERT_EQ(done.status, 200) << done.body;
    const auto node = done.js()["node"];
    EXPECT_EQ(node["id"], id);
    EXPECT_EQ(node["type"], "file");
    EXPECT_EQ(node["size"], f.size);
    EXPECT_EQ(node["chunk_size"], kSmallChunk);
    EXPECT_EQ(node["chunk_count"], f.chunks.size());
    EXPECT_EQ(node["wrapped_key"], f.wrapped_key);
    EXPECT_EQ(node["meta"], f.meta);
    EXPECT_EQ(node["has_thumb"], false);
    // The one step comes from completion. A client polling the feed therefore first hears of the
    // file when all its chunks are there.
    EXPECT_EQ(node["seq"], before + 1);
    EXPECT_EQ(seq(), before + 1);
    // A repeat (an answer lost on the way) gets the same node; the listing and the feed agree.
    EXPECT_EQ(complete(id).js()["node"], node);
    // Listings go by creation, so the newest file is last. Files from earlier rounds of the loop
    // are still in the list, which is why back() is used.
    EXPECT_EQ(list().back(), node);
    EXPECT_EQ(feed(before)["nodes"], json::array({node}));

    if (f.chunks.empty()) {
      // Both ends of a range are included, so 0 to 0 asks for one chunk, and this file has none.
      // The `continue` also keeps `size() - 1` below from wrapping around.
      EXPECT_EQ(post("/api/v1/nodes/" + id + "/download-urls", {{"from", 0}, {"to", 0}}).status, 400);
      continue;
    }
    auto batch = post("/api/v1/nodes/" + id + "/download-urls", {{"from", 0}, {"to", f.chunks.size() - 1}});
    ASSERT_EQ(batch.status, 200) << batch.body;
    const auto urls = batch.js()["urls"];
    ASSERT_EQ(urls.size(), f.chunks.size());
    // The default lifetime in seconds; a later test shortens it to 60.
    EXPECT_EQ(batch.js()["expires_in"], 900);
    for (std::size_t k = 0; k < f.chunks.size(); ++k) {
      EXPECT_EQ(urls[k]["index"], k);
      EXPECT_EQ(urls[k]["auth"], true);
      // The chunk is read twice: through the address from the batch and through the path built by
      // hand. Both must give the sealed bytes exactly as sent.
      EXPECT_EQ(http->call("GET", urls[k]["url"], std::nullopt, me->token).body, f.chunks[k]);
      EXPECT_EQ(get("/api/v1/blobs/" + id + "/" + std::to_string(k)).body, f.chunks[k]);
    }
  }
}

TEST_F(NodesTest, UploadRefusals) {
  // 2053 bytes make three chunks, indexes 0 to 2, the last with 5 plain bytes. Index 3 is
  // therefore the first one past the count in the cases below.
  const auto f = seal_file(me->master, "f", bytes(2 * kSmallChunk + 5), kSmallChunk);
  const auto open = pending(f);
  const auto done = upload("done", 10)["id"].get<std::string>();
  const auto dir = folder("dir")["id"].get<std::string>();
  // Chunk 0 is stored and chunks 1 and 2 are not, which is what makes the first case "incomplete".
  ASSERT_EQ(put_chunk(open, 0, f.chunks[0]).status, 204);
  const std::string full = f.chunks[0];
  struct Case {
    const char* name;
    std::string method, path;
    // Without a value the request has no body, as for the GET.
    std::optional<std::string> body;
    long status;
    const char* error;
  };
  // Builds the path of an action on one node.
  const auto nodes = [](const std::string& id, const char* action) { return "/api/v1/nodes/" + id + "/" + action; };
  // The rows share `open`, `done` and `dir`, and each is refused, so none changes what the next
  // one meets. For uploads, an unknown node and a completed one both answer "not_pending"; for
  // downloads, a pending file and a folder both answer "not_found".
  const Case cases[] = {
      {"completion with chunks missing", "POST", nodes(open, "complete"), "{}", 409, "incomplete"},
      {"a chunk of the wrong length", "PUT", "/api/v1/blobs/" + open + "/1", full.substr(1), 400, "bad_request"},
      {"a last chunk of the wrong length", "PUT", "/api/v1/blobs/" + open + "/2", full, 400, "bad_request"},
      {"a chunk past the count", "PUT", "/api/v1/blobs/" + open + "/3", full, 400, "bad_request"},
      {"a chunk index that is not a number", "PUT", "/api/v1/blobs/" + open + "/x", full, 400, "bad_request"},
      {"a chunk for a completed file", "PUT", "/api/v1/blobs/" + done + "/0", full, 409, "not_pending"},
      {"an address for a completed file", "POST", nodes(done, "upload-url"), R"({"index":0})", 409, "not_pending"},
      {"a batch for a completed file", "POST", nodes(done, "upload-url"), R"({"from":0,"to":0})", 409,
       "not_pending"},
      {"an address for an unknown node", "POST", nodes("nope", "upload-url"), R"({"index":0})", 409, "not_pending"},
      {"an address past the count", "POST", nodes(open, "upload-url"), R"({"index":3})", 400, "bad_request"},
      {"two address forms at once", "POST", nodes(open, "upload-url"), R"({"index":0,"thumb":true})", 400,
       "bad_request"},
      {"no address form", "POST", nodes(open, "upload-url"), R"({})", 400, "bad_request"},
      {"a batch ending past the count", "POST", nodes(open, "upload-url"), R"({"from":0,"to":3})", 400,
       "bad_request"},
      {"a batch backwards", "POST", nodes(open, "upload-url"), R"({"from":2,"to":1})", 400, "bad_request"},
      {"a download batch of a pending file", "POST", nodes(open, "download-urls"), R"({"from":0,"to":0})", 404,
       "not_found"},
      {"a download of a pending file", "GET", "/api/v1/blobs/" + open + "/0", std::nullopt, 404, "not_found"},
      {"a download of a folder", "POST", nodes(dir, "download-urls"), R"({"from":0,"to":0})", 404, "not_found"},
      {"purging a completed file", "POST", "/api/v1/nodes/purge", json{{"ids", {done}}}.dump(), 409,
       "not_pending"},
      {"completing a folder", "POST", nodes(dir, "complete"), "{}", 409, "not_pending"},
      {"a file under a file", "POST", "/api/v1/nodes/file", new_file_body(f, done).dump(), 400, "bad_request"},
      {"a file under an unknown folder", "POST", "/api/v1/nodes/file", new_file_body(f, "nope").dump(), 404,
       "not_found"},
      {"a file with a thumbnail already", "POST", "/api/v1/nodes/file",
       [&] {
         // Takes a body that would be accepted and changes one member, so the refusal can come
         // from nothing else.
         auto b = new_file_body(f);
         b["has_thumb"] = true;
         return b.dump();
       }(),
       400, "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http->call(c.method, c.path, c.body, me->token,
                        c.method == "PUT" ? "application/octet-stream" : "application/json");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
  // A purged upload is gone for good.
  EXPECT_EQ(post("/api/v1/nodes/purge", {{"ids", {open}}}).status, 204);
  // Chunk 1 has the right length and index, so the refusal is about the purged node and not about
  // the data.
  EXPECT_EQ(put_chunk(open, 1, f.chunks[1]).error(), "not_pending");
  EXPECT_EQ(complete(open).error(), "not_pending");
  EXPECT_EQ(post("/api/v1/nodes/purge", {{"ids", {open}}}).status, 404);
  // Zero also shows that the refused attempts to create files above left no pending node behind.
  EXPECT_EQ(server->account(kAnn)->pending_nodes, 0u);
}

TEST_F(NodesTest, PresignedAddressesNeedNoTokenAndExpire) {
  TransferSettings presigned;
  presigned.mode = TransferMode::Presigned;
  // Set before any address is requested; the mode decides which kind of address the answers carry.
  server->set_transfer(presigned);
  const auto f = seal_file(me->master, "p", bytes(3 * kSmallChunk), kSmallChunk);
  const auto id = pending(f);
  auto batch = post("/api/v1/nodes/" + id + "/upload-url", {{"from", 0}, {"to", 2}}).js();
  ASSERT_EQ(batch["urls"].size(), 3u);
  // These addresses are absolute, with host and port, unlike the bare paths of the token mode.
  const std::string prefix = server->base_url() + "/presigned/";
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& e = batch["urls"][k];
    EXPECT_EQ(e["auth"], false);
    ASSERT_TRUE(e["url"].get<std::string>().starts_with(prefix)) << e["url"];
    EXPECT_EQ(http->call("PUT", e["url"], f.chunks[k], std::nullopt, "application/octet-stream").status, 204);
  }
  // Kept for later: after completion it is tried as a download address, which must fail because
  // the direction belongs to what was signed.
  const auto put_url = batch["urls"][0]["url"].get<std::string>();
  ASSERT_EQ(complete(id).status, 200);

  // A range with equal ends is how a single chunk is asked for; this gives chunk 1.
  auto single = post("/api/v1/nodes/" + id + "/download-urls", {{"from", 1}, {"to", 1}}).js()["urls"][0];
  const auto get_url = single["url"].get<std::string>();
  EXPECT_EQ(http->get(get_url).body, f.chunks[1]);
  // The request log shows no token went to the pre-signed addresses.
  for (const auto& r : server->requests())
    if (r.path.starts_with("/presigned/")) {
      EXPECT_FALSE(r.authorization.has_value());
    }

  struct Case {
    const char* name;
    std::string method, url;
    const char* error;
  };
  std::string tampered = get_url;
  // Swaps one character near the end for 'A', or for 'B' where it already is 'A', so the address
  // really differs whatever the signature was.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  std::string other_index = get_url;
  other_index.replace(other_index.find("." + std::string("1.d.")), 4, ".2.d.");
  for (const auto& c : {Case{"a download address used to upload", "PUT", get_url, "forbidden"},
                        Case{"an upload address used to download", "GET", put_url, "forbidden"},
                        Case{"a signature changed", "GET", tampered, "forbidden"},
                        Case{"another chunk under the same signature", "GET", other_index, "forbidden"},
                        Case{"not a token at all", "GET", prefix + "hello", "forbidden"}}) {
    SCOPED_TRACE(c.name);
    // A PUT carries a body of the right size, so that the refusal concerns the address and not the
    // length.
    auto r = http->call(c.method, c.url, c.method == "PUT" ? std::optional(f.chunks[1]) : std::nullopt);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.error(), c.error);
  }
  // Expiry: by the clock, and all at once by the switch.
  presigned.expires_in = 60;
  // The new lifetime counts for addresses made from now on. `get_url` was made earlier and keeps
  // its 900 seconds.
  server->set_transfer(presigned);
  auto short_lived = post("/api/v1/nodes/" + id + "/download-urls", {{"from", 0}, {"to", 0}}).js();
  EXPECT_EQ(short_lived["expires_in"], 60);
  const auto url = short_lived["urls"][0]["url"].get<std::string>();
  EXPECT_EQ(http->get(url).status, 200);
  // 62 seconds pass the 60 of the new address and are far below the 900 of the old one. The clock
  // is the server's own, so the test does not wait.
  server->advance_clock(62);
  // An address that ran out answers "expired" and not "forbidden", so a client can tell that
  // asking for a new one will help.
  EXPECT_EQ(http->get(url).error(), "expired");
  EXPECT_EQ(http->get(get_url).status, 200);  // 900 s
  // Ends the addresses already given out whatever time they had left, including the one that still
  // worked a line earlier.
  server->expire_transfer_addresses();
  EXPECT_EQ(http->get(get_url).error(), "expired");
  // The bearer-checked fallback keeps working in either mode.
  EXPECT_EQ(get("/api/v1/blobs/" + id + "/2").body, f.chunks[2]);
}

TEST_F(NodesTest, BatchesRefusedAndPartialBatches) {
  const auto f = seal_file(me->master, "b", bytes(5 * kSmallChunk), kSmallChunk);
  const auto id = pending(f);
  TransferSettings t;
  t.batches = false;
  // With batches off, range requests are answered like an unknown route, while the single form
  // just below still works. A client needs that form to fall back on.
  server->set_transfer(t);
  for (const char* action : {"upload-url", "download-urls"}) {
    SCOPED_TRACE(action);
    auto r = post("/api/v1/nodes/" + id + "/" + action, {{"from", 0}, {"to", 1}});
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.js().is_discarded());  // not JSON: a client reads the code as "error"
  }
  EXPECT_EQ(post("/api/v1/nodes/" + id + "/upload-url", {{"index", 4}}).status, 200);

  t.batches = true;
  // A range above the limit is shortened, not refused. Asking for 1 to 4 gives 1 and 2, so a
  // client has to read the indexes it got and ask again from 3.
  t.batch_limit = 2;
  server->set_transfer(t);
  auto partial = post("/api/v1/nodes/" + id + "/upload-url", {{"from", 1}, {"to", 4}}).js()["urls"];
  ASSERT_EQ(partial.size(), 2u);
  EXPECT_EQ(partial[0]["index"], 1);
  EXPECT_EQ(partial[1]["index"], 2);
  EXPECT_EQ(post("/api/v1/nodes/" + id + "/upload-url", {{"from", 0}, {"to", 32}}).status, 400);  // 33 chunks
}

TEST_F(NodesTest, Thumbnails) {
  const auto f = seal_file(me->master, "pic.jpg", bytes(100), kSmallChunk);
  const auto open = pending(f);
  // The file is still pending, and a thumbnail address exists only once the file is complete.
  EXPECT_EQ(post("/api/v1/nodes/" + open + "/upload-url", {{"thumb", true}}).error(), "not_found");
  put_all(open, f);
  const auto node = complete(open).js()["node"];
  auto target = post("/api/v1/nodes/" + open + "/upload-url", {{"thumb", true}}).js();
  EXPECT_EQ(target, json({{"auth", true}, {"url", "/api/v1/blobs/" + open + "/thumb"}}));
  const std::string thumb = bytes(300, 9);
  // Sends each body to the one address fetched above. Later accepted bodies take the place of
  // earlier ones.
  const auto put = [&](const std::string& body) {
    return http->call("PUT", target["url"], body, me->token, "application/octet-stream");
  };
  // The limits from both sides: 28 bytes are too few, 614428 (600 * 1024 + 28) is the most
  // accepted, and one byte more is refused.
  EXPECT_EQ(put(std::string(28, 't')).status, 400);
  EXPECT_EQ(put(std::string(614429, 't')).status, 400);
  EXPECT_EQ(put(std::string(614428, 't')).status, 204);
  // Overwrites the large thumbnail with the 300 bytes that the size check and the final download
  // expect.
  EXPECT_EQ(put(thumb).status, 204);
  // The stated size must match the stored thumbnail: 301 against 300 is refused.
  EXPECT_EQ(post("/api/v1/nodes/" + open + "/thumb", {{"size", 301}}).status, 400);
  // Stored bytes alone do not show; has_thumb turns true when the size is confirmed in the next
  // step.
  EXPECT_EQ(get("/api/v1/nodes?parent=root").js()["nodes"][0]["has_thumb"], false);
  EXPECT_EQ(post("/api/v1/nodes/" + open + "/thumb", {{"size", 300}}).status, 204);
  const auto after = list()[0];
  EXPECT_EQ(after["has_thumb"], true);
  // Confirming counts as a change to the node, one step in the sequence, so other clients learn of
  // the thumbnail through the feed.
  EXPECT_EQ(after["seq"], node["seq"].get<std::uint64_t>() + 1);
  EXPECT_EQ(get("/api/v1/blobs/" + open + "/thumb").body, thumb);
}

TEST_F(NodesTest, ReplaceKeepsTheIdAndTakesTheNewContent) {
  const auto parent = folder("docs")["id"];
  const auto v1 = seal_file(me->master, "report", bytes(3 * kSmallChunk, 1), kSmallChunk);
  const auto old = upload(v1, parent);
  const auto id = old["id"].get<std::string>();
  // 1031 bytes make two chunks where the old version had three, so a leftover of the old content
  // would show at index 2.
  const auto v2 = seal_file(me->master, "report", bytes(kSmallChunk + 7, 2), kSmallChunk);
  const auto from = pending(v2, parent, id);
  put_all(from, v2);
  // `base` is the seq of the version the client last saw. The server compares it with the file's
  // own seq, which protects a change the client has not seen yet.
  const auto replace = [&](std::uint64_t base, const std::string& source) {
    return post("/api/v1/nodes/" + id + "/replace", {{"base_seq", base}, {"from", source}});
  };
  folder("meanwhile");  // other changes do not make the base stale
  // One below the file's seq is enough for a mismatch. The refused call leaves the pending content
  // in place, and the next call uses it.
  EXPECT_EQ(replace(old["seq"].get<std::uint64_t>() - 1, from).error(), "seq_mismatch");
  auto r = replace(old["seq"], from);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto node = r.js()["node"];
  EXPECT_EQ(node["id"], id);
  EXPECT_EQ(node["parent_id"], parent);
  EXPECT_EQ(node["meta"], v2.meta);
  EXPECT_EQ(node["size"], v2.size);
  EXPECT_EQ(node["chunk_count"], 2);
  // The replace is the latest change, so the node carries the account's current sequence number.
  EXPECT_EQ(node["seq"], seq());
  EXPECT_GT(node["seq"].get<std::uint64_t>(), old["seq"].get<std::uint64_t>());
  EXPECT_EQ(get("/api/v1/blobs/" + id + "/1").body, v2.chunks[1]);
  EXPECT_EQ(get("/api/v1/blobs/" + id + "/2").status, 404);  // the old third chunk went with the old version
  EXPECT_EQ(list(parent)[0], node);
  // Just the new version counts; neither the old content nor the used-up pending node adds to it.
  EXPECT_EQ(get("/api/v1/me").js()["used"], v2.size);
  // The pending node was used up; a repeat of the same replace gets the same node.
  EXPECT_EQ(replace(old["seq"], from).js()["node"], node);
  EXPECT_EQ(post("/api/v1/nodes/" + from + "/upload-url", {{"index", 0}}).error(), "not_pending");
  EXPECT_EQ(server->account(kAnn)->pending_nodes, 0u);

  // A file that went to the trash meanwhile: 404 at creation and at replace.
  const auto v3 = seal_file(me->master, "report", bytes(10, 3), kSmallChunk);
  // Declared while the file is still live, so that the trash comes between declaring the content
  // and using it.
  const auto from3 = pending(v3, parent, id);
  put_all(from3, v3);
  ASSERT_EQ(post("/api/v1/nodes/trash", {{"ids", {id}}}).status, 204);
  EXPECT_EQ(replace(seq(), from3).error(), "not_found");
  EXPECT_EQ(post("/api/v1/nodes/file", new_file_body(v3, parent, id)).error(), "not_found");
  // Base 0 and an unknown source would be wrong as well, but the trashed target decides the
  // answer.
  EXPECT_EQ(replace(0, "whatever").status, 404);
}

TEST_F(NodesTest, PatchRenamesAndMoves) {
  // The tree is a > b > c, with a file and a trashed folder at the top. It gives the moves below a
  // cycle over two levels and two kinds of unsuitable target.
  const auto a = folder("a");
  const auto b = folder("b", a["id"]);
  const auto c = folder("c", b["id"]);
  const auto file = upload("f", 10);
  const auto gone = folder("gone");
  ASSERT_EQ(post("/api/v1/nodes/trash", {{"ids", {gone["id"]}}}).status, 204);
  const auto patch = [&](const json& node, const json& body) {
    return http->call("PATCH", "/api/v1/nodes/" + node["id"].get<std::string>(), body.dump(), me->token);
  };
  const auto new_meta = folder_meta(me->master, "renamed");
  struct Case {
    const char* name;
    json node;
    json body;
    long status;
    const char* error;
    // Whether the account's seq rises by one. Renaming to the same meta or moving to the same
    // parent succeeds without a step, so clients are not told of a change that did not happen.
    bool bumps;
  };
  // The rows run in order on one tree. The move of `c` to the top prepares the row after it, where
  // "root" names the place `c` already has and nothing moves. The subfolder row needs `c` still
  // below `b`, so it has to come before those moves.
  const Case cases[] = {
      {"nothing", b, json::object(), 200, "", false},
      {"the same name", b, {{"meta", b["meta"]}}, 200, "", false},
      {"the same parent", b, {{"parent_id", a["id"]}}, 200, "", false},
      {"into itself", a, {{"parent_id", a["id"]}}, 409, "invalid_move", false},
      {"into its own subfolder", a, {{"parent_id", c["id"]}}, 409, "invalid_move", false},
      {"into a file", b, {{"parent_id", file["id"]}}, 409, "invalid_move", false},
      {"into a trashed folder", b, {{"parent_id", gone["id"]}}, 404, "not_found", false},
      {"into an unknown folder", b, {{"parent_id", "nope"}}, 404, "not_found", false},
      {"a trashed node", gone, {{"meta", new_meta}}, 404, "not_found", false},
      {"an unknown node", json{{"id", "nope"}}, {{"meta", new_meta}}, 404, "not_found", false},
      {"meta not base64", b, {{"meta", "???"}}, 400, "bad_request", false},
      {"a new name", b, {{"meta", new_meta}}, 200, "", true},
      {"a move to the top", c, {{"parent_id", nullptr}}, 200, "", true},
      {"a move back with \"root\" meaning the top", c, {{"parent_id", "root"}}, 200, "", false},
      {"a move under another folder", c, {{"parent_id", a["id"]}}, 200, "", true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const auto before = seq();
    auto r = patch(cs.node, cs.body);
    EXPECT_EQ(r.status, cs.status) << r.body;
    EXPECT_EQ(r.error(), cs.error);
    EXPECT_EQ(seq(), before + (cs.bumps ? 1 : 0));
    if (cs.status == 200 && cs.bumps) {
      // A real change stamps the node with the newest seq; without one it keeps the number it had,
      // which cannot exceed `before`.
      EXPECT_EQ(r.js()["node"]["seq"], seq());
    } else if (cs.status == 200) {
      EXPECT_LE(r.js()["node"]["seq"].get<std::uint64_t>(), before);
    }
  }
  // `c` passed through the top level and ended under `a`, so the folder and the file remain there,
  // and the trashed folder does not show.
  EXPECT_EQ(ids(list()), (std::vector<std::string>{a["id"], file["id"]}));
  EXPECT_EQ(ids(list(a["id"])), (std::vector<std::string>{b["id"], c["id"]}));  // creation order
  EXPECT_EQ(list(a["id"])[0]["meta"], new_meta);
}

TEST_F(NodesTest, TrashTakesEverythingBelow) {
  const auto top = folder("top");
  const auto sub = folder("sub", top["id"]);
  const auto file = upload("f", 3 * kSmallChunk, sub["id"]);
  const auto other = folder("other");
  // The sequence before the trash; the expectations below count steps from here.
  const auto mark = seq();
  EXPECT_EQ(get("/api/v1/me").js()["used"], file["size"]);
  ASSERT_EQ(post("/api/v1/nodes/trash", {{"ids", {top["id"]}}}).status, 204);
  // One step for each of the three nodes trashed: the folder, its subfolder and the file inside.
  // Each needs its own seq to appear in the feed.
  EXPECT_EQ(seq(), mark + 3);
  EXPECT_EQ(ids(list()), std::vector<std::string>{other["id"]});
  EXPECT_EQ(get("/api/v1/nodes?parent=" + top["id"].get<std::string>()).error(), "not_found");
  // Bytes in the trash do not count as used, and the folders had added nothing before either.
  EXPECT_EQ(get("/api/v1/me").js()["used"], 0);

  const auto changes = feed(mark);
  // Parents come before what they contain, so a client that applies the feed in order meets the
  // folder first.
  EXPECT_EQ(ids(changes["nodes"]), (std::vector<std::string>{top["id"], sub["id"], file["id"]}));
  const std::regex rfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  for (const auto& n : changes["nodes"]) {
    ASSERT_TRUE(n["deleted_at"].is_string());
    EXPECT_TRUE(std::regex_match(n["deleted_at"].get<std::string>(), rfc3339)) << n["deleted_at"];
  }
  // Trashing again, directly or below a trashed folder, succeeds and changes nothing.
  for (const auto& id : {top["id"], file["id"]}) {
    EXPECT_EQ(post("/api/v1/nodes/trash", {{"ids", {id}}}).status, 204);
  }
  EXPECT_EQ(seq(), mark + 3);
  // The valid id comes first, so an implementation that trashed as it went would already have
  // taken `other` when it met the unknown one.
  EXPECT_EQ(post("/api/v1/nodes/trash", {{"ids", {other["id"], "nope"}}}).error(), "not_found");
  EXPECT_EQ(ids(list()), std::vector<std::string>{other["id"]});  // all or nothing

  // Restored from the web trash: the same nodes come back, with new seqs.
  ASSERT_TRUE(server->restore_node(kAnn, top["id"].get<std::string>()).has_value());
  // The restored folder is back in front of `other`: listings go by creation, not by the latest
  // change.
  EXPECT_EQ(ids(list()), (std::vector<std::string>{top["id"], other["id"]}));
  // From the seq reached by the trash, so these three entries come from the restore alone.
  const auto back = feed(mark + 3)["nodes"];
  EXPECT_EQ(back.size(), 3u);
  for (const auto& n : back) EXPECT_TRUE(n["deleted_at"].is_null());
  EXPECT_EQ(ids(list(sub["id"])), std::vector<std::string>{file["id"]});
}

TEST_F(NodesTest, FeedPagesByCursorWithTombstones) {
  std::vector<json> made;
  // On a new account the folders get seqs 1 to 5. Trashing made[1] takes 6 and purging made[3]
  // takes 7.
  for (int i = 0; i < 5; ++i) made.push_back(folder("n" + std::to_string(i)));
  ASSERT_EQ(post("/api/v1/nodes/trash", {{"ids", {made[1]["id"]}}}).status, 204);
  ASSERT_TRUE(server->purge_node(kAnn, made[3]["id"].get<std::string>()).has_value());
  const auto now = seq();
  EXPECT_EQ(now, 7u);  // 5 creations, 1 trash, 1 purge

  // From 0: only live nodes, an empty purged list, the cursor at the account's seq.
  auto full = feed(0);
  EXPECT_EQ(ids(full["nodes"]), (std::vector<std::string>{made[0]["id"], made[2]["id"], made[4]["id"]}));
  EXPECT_EQ(full["purged"], json::array());
  EXPECT_EQ(full["cursor"], now);
  EXPECT_EQ(full["more"], false);

  // From a cursor: trashed nodes with deleted_at, and the purged id.
  auto since = feed(made[0]["seq"]);
  // Starting after seq 1 the order is that of the latest change: made[2] at 3, made[4] at 5, then
  // made[1], which moved to 6 when it was trashed.
  EXPECT_EQ(ids(since["nodes"]), (std::vector<std::string>{made[2]["id"], made[4]["id"], made[1]["id"]}));
  EXPECT_TRUE(since["nodes"][2]["deleted_at"].is_string());
  EXPECT_EQ(since["purged"], json::array({made[3]["id"]}));
  // At the current seq nothing is left, but the purged list is present and empty. A client has to
  // tell that from an answer without the list.
  EXPECT_EQ(feed(now), json({{"nodes", json::array()}, {"purged", json::array()}, {"cursor", now}, {"more", false}}));

  // Small pages: each cursor is the last seq covered, and the pages add up.
  FeedSettings small;
  // The limit covers live nodes, trashed nodes and purged ids together. The four changes after seq
  // 1 therefore fit in two pages.
  small.page_size = 2;
  server->set_feed(small);
  std::vector<std::string> seen, purged;
  std::uint64_t cursor = made[0]["seq"];
  // The guard ends the loop if `more` never turned false; the check of the cursor after it would
  // then show the problem.
  for (int guard = 0; guard < 10; ++guard) {
    auto page = feed(cursor);
    EXPECT_LE(page["nodes"].size() + page["purged"].size(), 2u);
    for (const auto& n : page["nodes"]) seen.push_back(n["id"]);
    for (const auto& p : page["purged"]) purged.push_back(p);
    // A page has to move the cursor forward, or a client would request the same page without end.
    EXPECT_GT(page["cursor"].get<std::uint64_t>(), cursor);
    cursor = page["cursor"];
    if (!page["more"].get<bool>()) break;
  }
  EXPECT_EQ(cursor, now);
  EXPECT_EQ(seen, ids(since["nodes"]));
  EXPECT_EQ(purged, std::vector<std::string>{made[3]["id"]});

  // Modes: the loop guard and "tombstones unavailable".
  small.stuck_cursor = true;
  server->set_feed(small);
  // The cursor comes back as sent with `more` set, the state a client's own loop guard has to
  // detect.
  auto stuck = feed(2);
  EXPECT_EQ(stuck["cursor"], 2);
  EXPECT_EQ(stuck["more"], true);
  FeedSettings no_purged;
  no_purged.omit_purged = true;
  server->set_feed(no_purged);
  EXPECT_FALSE(feed(2).contains("purged"));
  // Back to the defaults, so that the lists left out below are due to the dropped tombstones and
  // not to the switch.
  server->set_feed(FeedSettings{});

  // Tombstones gone (as after 30 days): older cursors get no "purged", newer ones do.
  ASSERT_TRUE(server->drop_tombstones(kAnn).has_value());
  EXPECT_FALSE(feed(2).contains("purged"));
  EXPECT_EQ(feed(0)["purged"], json::array());
  EXPECT_EQ(feed(now)["purged"], json::array());
  // A cursor from the future (a server that was reset) cannot be served incrementally.
  EXPECT_FALSE(feed(now + 5).contains("purged"));
}

TEST_F(NodesTest, SeqModesAndWipe) {
  folder("x");
  auto s = get("/api/v1/seq").js();
  // The whole answer is compared: one folder has moved the seq to 1, and 0 in wiped_at means the
  // account was not wiped.
  EXPECT_EQ(s, json({{"locked", false}, {"seq", 1}, {"wiped_at", 0}}));
  server->set_seq_mode(SeqMode::NotFound);
  EXPECT_EQ(get("/api/v1/seq").status, 404);
  server->set_seq_mode(SeqMode::NoSeq);
  // The request succeeds but the member is absent, a different case for clients than the 404
  // above.
  EXPECT_FALSE(get("/api/v1/seq").js().contains("seq"));
  server->set_seq_mode(SeqMode::Normal);
  // The account answer carries the same number, which is what a client can use when /seq does not
  // serve.
  EXPECT_EQ(get("/api/v1/me").js()["seq"], 1);

  const auto old_cursor = seq();
  ASSERT_TRUE(server->wipe(kAnn).has_value());
  s = get("/api/v1/seq").js();
  const auto wiped_at = s["wiped_at"].get<std::int64_t>();
  EXPECT_GT(wiped_at, 0);
  // A wipe raises the seq instead of starting again at 0. A client holding the old cursor thus
  // sees a higher number and does not take the account for unchanged.
  EXPECT_GT(s["seq"].get<std::uint64_t>(), old_cursor);
  EXPECT_TRUE(list().empty());
  EXPECT_FALSE(feed(old_cursor).contains("purged"));  // back to a full listing
  EXPECT_EQ(feed(0)["nodes"], json::array());
  folder("y");  // later changes leave wiped_at alone
  EXPECT_EQ(get("/api/v1/seq").js()["wiped_at"], wiped_at);
  EXPECT_EQ(get("/api/v1/me").status, 200);  // the session survives
}

TEST_F(NodesTest, QuotaAndLock) {
  const auto big = seal_file(me->master, "big", bytes(2 * kSmallChunk), kSmallChunk);
  // One byte under the file's size, so it is already refused when declared, before any chunk is
  // sent.
  ASSERT_TRUE(server->set_quota(kAnn, big.size - 1).has_value());
  auto refused = post("/api/v1/nodes/file", new_file_body(big));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.error(), "quota_exceeded");

  // Checked again at completion, and pending bytes do not count.
  ASSERT_TRUE(server->set_quota(kAnn, 2 * big.size).has_value());
  const auto first = pending(big);
  const auto second = pending(big);
  put_all(first, big);
  put_all(second, big);
  ASSERT_EQ(complete(first).status, 200);
  // With one file live, the second would need twice big.size against a quota of big.size + 10. It
  // stays pending after the refusal, and lock_case below uses it again.
  ASSERT_TRUE(server->set_quota(kAnn, big.size + 10).has_value());
  EXPECT_EQ(complete(second).error(), "quota_exceeded");

  // A replace counts the new size instead of the old one.
  const auto smaller = seal_file(me->master, "big", bytes(kSmallChunk), kSmallChunk);
  // Old and new size together would not fit in big.size + 10, so accepting this shows that the
  // named file's size is taken off.
  const auto from = pending(smaller, nullptr, first);
  put_all(from, smaller);
  const auto base = list()[0]["seq"].get<std::uint64_t>();
  ASSERT_EQ(post("/api/v1/nodes/" + first + "/replace", {{"base_seq", base}, {"from", from}}).status, 200);
  EXPECT_EQ(get("/api/v1/me").js()["used"], smaller.size);

  // The lock: by the switch, or by itself while more is stored than the quota allows.
  const auto lock_case = [&](const char* name, bool locked) {
    SCOPED_TRACE(name);
    EXPECT_EQ(get("/api/v1/seq").js()["locked"], locked);
    auto r = post("/api/v1/nodes/file", new_file_body(seal_file(me->master, "x", "x", kSmallChunk)));
    EXPECT_EQ(r.status, locked ? 403 : 200);
    EXPECT_EQ(r.error(), locked ? "account_locked" : "");
    // The pending file does not fit in any of the three states. When the account is locked too,
    // the lock is what the answer names.
    EXPECT_EQ(complete(second).error(), locked ? "account_locked" : "quota_exceeded");
    EXPECT_EQ(post("/api/v1/nodes/folder", {{"meta", folder_meta(me->master, "f")}, {"parent_id", nullptr}}).status,
              200);  // folders are still made
  };
  lock_case("within the quota", false);
  ASSERT_TRUE(server->set_locked(kAnn, true).has_value());
  lock_case("locked by the switch", true);
  ASSERT_TRUE(server->set_locked(kAnn, false).has_value());
  // One byte below what is stored. No switch is set now, so the lock seen next comes from the
  // quota alone.
  ASSERT_TRUE(server->set_quota(kAnn, smaller.size - 1).has_value());
  lock_case("over the quota", true);
  EXPECT_TRUE(server->account(kAnn)->locked);
}

TEST_F(NodesTest, RetentionOfPendingTrashAndTombstones) {
  const auto f = seal_file(me->master, "p", bytes(10), kSmallChunk);
  // Declared at hour 0 with no chunk sent; it is dropped a day later.
  const auto stale = pending(f);
  const auto gone = folder("gone");
  ASSERT_EQ(post("/api/v1/nodes/trash", {{"ids", {gone["id"]}}}).status, 204);
  // Taken after the trash, so what the feed later reports from here is the purge and nothing
  // earlier.
  const auto cursor = seq();

  server->advance_clock(23 * 3600);
  EXPECT_EQ(put_chunk(stale, 0, f.chunks[0]).status, 204);  // still kept
  // 24 hours since the file was declared. The chunk accepted at hour 23 did not extend the time,
  // so an upload has one day in total.
  server->advance_clock(3600);
  EXPECT_EQ(put_chunk(stale, 0, f.chunks[0]).error(), "not_pending");
  EXPECT_EQ(server->account(kAnn)->pending_nodes, 0u);
  EXPECT_EQ(seq(), cursor);  // hidden nodes go without a trace

  server->advance_clock(30 * 86400);  // the trash is emptied; a tombstone remains
  EXPECT_EQ(feed(cursor)["purged"], json::array({gone["id"]}));
  EXPECT_EQ(server->account(kAnn)->trashed_nodes, 0u);
  server->advance_clock(30 * 86400);  // and then the tombstone goes
  EXPECT_FALSE(feed(cursor).contains("purged"));
}

// Collection waits for the earliest node due; one trashed after a collection
// that had nothing to wait for, or put in already trashed, is still emptied on time.
TEST_F(NodesTest, TrashLaterThanEverythingElseIsStillEmptied) {
  (void)folder("kept");
  // Moves the clock so that the next request lets a collection run while the account holds just
  // one live folder.
  server->advance_clock(2);
  (void)seq();  // a collection runs and finds nothing to wait for
  const auto gone = folder("gone");
  ASSERT_EQ(post("/api/v1/nodes/trash", {{"ids", {gone["id"]}}}).status, 204);
  // Already trashed, with a date years in the past. The checks below still find it a second before
  // 30 days have passed on the server's clock, so the wait counts from the insertion and not from
  // that date.
  const auto put = server->insert_node(kAnn, json{{"type", "folder"}, {"meta", "m"}, {"deleted_at", "2020-01-01T00:00:00Z"}}.dump());
  ASSERT_TRUE(put.has_value()) << put.error();
  const auto cursor = seq();
  // One second short of the 30 days, where both nodes are still there; the next second takes both.
  server->advance_clock(30 * 86400 - 1);
  EXPECT_EQ(server->account(kAnn)->trashed_nodes, 2u);
  server->advance_clock(1);
  EXPECT_EQ(feed(cursor)["purged"].size(), 2u);
  EXPECT_EQ(server->account(kAnn)->trashed_nodes, 0u);
}

// Nodes are kept by id in no order of their own; where an order shows, it is the
// ids': the saved state lists the nodes by id, and the tombstones of one
// collection (so the feed's purged ids) follow the ids too.
TEST_F(NodesTest, SavedNodesAndOneCollectionsTombstonesGoById) {
  TempDir dir;
  ServerOptions opt;
  opt.data_dir = dir.path().string();
  // Replaces the server from SetUp with one that saves its state in the folder.
  start(opt);
  std::vector<std::string> made;
  for (int i = 0; i < 12; ++i) made.push_back(folder("f" + std::to_string(i))["id"]);
  std::vector<std::string> by_id = made;
  std::sort(by_id.begin(), by_id.end());
  // The ids are sent in creation order, so an order by id later on cannot come from the request.
  ASSERT_EQ(post("/api/v1/nodes/trash", {{"ids", made}}).status, 204);

  // Waits for all 12 to be saved as trashed, as an earlier state may hold just some of them.
  const auto state = saved_state_when(dir.path(), [](const json& j) { return saved_ids(j, "trashed").size() == 12; });
  ASSERT_EQ(state["accounts"].size(), 1u);
  EXPECT_EQ(ids(state["accounts"][0]["nodes"]), by_id);

  const auto cursor = seq();
  // One jump makes all 12 due together, so a single collection writes their tombstones.
  server->advance_clock(30 * 86400);
  EXPECT_EQ(feed(cursor)["purged"], json(by_id));
}

TEST_F(NodesTest, EightUploadersAtOnce) {
  constexpr int kUploaders = 8;
  // Uploader 0 has exactly four chunks of 65536 bytes; the others have a fifth one of 1 to 7
  // bytes, so both kinds of ending run at once.
  std::vector<SealedFile> files;
  for (int i = 0; i < kUploaders; ++i)
    files.push_back(seal_file(me->master, "f" + std::to_string(i), bytes(4 * 65536 + i, i), 65536));
  // Threads count failures here instead of using EXPECT, and the test checks the total once.
  std::atomic<int> failures{0};
  {
    // The threads join when this block ends, so the counter and the listing are read after all of
    // them have finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kUploaders; ++i) {
      // `i` is captured by value, since the loop goes on changing it while the thread runs. The
      // rest is shared by reference and just read, apart from the atomic counter.
      threads.emplace_back([&, i] {
        // Each thread has its own client; the fixture's `http` is not shared between them.
        Http mine(server->base_url());
        const auto& f = files[i];
        auto made = mine.post("/api/v1/nodes/file", new_file_body(f), me->token);
        if (made.status != 200) return void(++failures);
        const auto id = made.js()["id"].get<std::string>();
        auto batch = mine.post("/api/v1/nodes/" + id + "/upload-url", {{"from", 0}, {"to", f.chunks.size() - 1}},
                               me->token);
        for (std::size_t k = 0; k < f.chunks.size(); ++k) {
          auto r = mine.call("PUT", batch.js()["urls"][k]["url"], f.chunks[k], me->token, "application/octet-stream");
          if (r.status != 204) ++failures;
        }
        if (mine.post("/api/v1/nodes/" + id + "/complete", json::object(), me->token).status != 200) ++failures;
        for (std::size_t k = 0; k < f.chunks.size(); ++k)
          if (mine.get("/api/v1/blobs/" + id + "/" + std::to_string(k), me->token).body != f.chunks[k]) ++failures;
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(list().size(), static_cast<std::size_t>(kUploaders));
  // Eight files, eight steps: declaring files and sending chunks move nothing, and no completion
  // is lost or counted twice under load.
  EXPECT_EQ(seq(), static_cast<std::uint64_t>(kUploaders));
}

TEST_F(NodesTest, NotesAndOddRecordsCanBeSeeded) {
  // Seeding skips the checks of the public routes: meta that is not base64 is refused in a PATCH
  // but accepted here. Tests can so give clients records they must cope with.
  auto note = server->insert_node(kAnn, json{{"type", "note"}, {"meta", "not even base64"}}.dump());
  ASSERT_TRUE(note.has_value()) << note.error();
  const auto inserted = json::parse(*note);
  EXPECT_EQ(inserted["type"], "note");
  EXPECT_EQ(inserted["seq"], seq());
  // The given id is kept, where the note above got one from the server.
  auto liar = server->insert_node(kAnn, json{{"id", "liar"}, {"type", "file"}, {"meta", "x"},
                                             {"size", 0}, {"chunk_count", 0}, {"chunk_size", 8388608}}.dump());
  ASSERT_TRUE(liar.has_value()) << liar.error();
  EXPECT_EQ(ids(list()), (std::vector<std::string>{inserted["id"], "liar"}));
  EXPECT_EQ(ids(feed(0)["nodes"]), ids(list()));
  // An id already in use is refused rather than overwritten, and so is JSON that is not an object.
  EXPECT_FALSE(server->insert_node(kAnn, json{{"id", "liar"}, {"meta", "x"}}.dump()).has_value());
  EXPECT_FALSE(server->insert_node(kAnn, "[]").has_value());
  auto state = server->inspect_node(kAnn, "liar");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(json::parse(*state)["state"], "live");
}

TEST(NodesDataTest, ADataFolderKeepsEverythingAcrossRestarts) {
  TempDir dir;
  ServerOptions opt;
  opt.data_dir = dir.path().string();
  opt.accounts.push_back(CommandLineAccount::pbkdf2(kAnn, kPassword));
  auto first = TestServer::start(opt);
  ASSERT_TRUE(first.has_value()) << first.error();
  // Declared outside the block because they must outlive the first server: the second one is
  // checked against them.
  std::string token, folder_id, file_id, open_id;
  SealedFile f, g;
  json listing, changes;
  {
    Http http((*first)->base_url());
    auto me = sign_in(http, kAnn, kPassword);
    token = me.token;
    folder_id = http.post("/api/v1/nodes/folder", {{"meta", folder_meta(me.master, "d")}, {"parent_id", nullptr}},
                          token).js()["node"]["id"];
    // 2051 bytes make three chunks, the last with 3 plain bytes; they are compared one by one
    // after the restart.
    f = seal_file(me.master, "f", bytes(2 * kSmallChunk + 3), kSmallChunk);
    file_id = http.post("/api/v1/nodes/file", new_file_body(f, folder_id), token).js()["id"];
    for (std::size_t k = 0; k < f.chunks.size(); ++k)
      http.call("PUT", "/api/v1/blobs/" + file_id + "/" + std::to_string(k), f.chunks[k], token,
                "application/octet-stream");
    ASSERT_EQ(http.post("/api/v1/nodes/" + file_id + "/complete", json::object(), token).status, 200);
    g = seal_file(me.master, "g", bytes(2 * kSmallChunk), kSmallChunk);
    open_id = http.post("/api/v1/nodes/file", new_file_body(g), token).js()["id"];
    // Chunk 0 of 2 is sent before the restart and chunk 1 after it. Completion can then succeed
    // only if the first one was kept.
    http.call("PUT", "/api/v1/blobs/" + open_id + "/0", g.chunks[0], token, "application/octet-stream");
    listing = http.get("/api/v1/nodes?parent=" + folder_id, token).js();
    changes = http.get("/api/v1/changes?since=0", token).js();
  }
  (*first)->stop();
  first->reset();

  // The same account given again is kept as stored, with its keys and files.
  auto second = TestServer::start(opt);
  ASSERT_TRUE(second.has_value()) << second.error();
  Http http((*second)->base_url());
  // The token from the first run is used without signing in again, so sessions survive a restart
  // as well.
  EXPECT_EQ(http.get("/api/v1/nodes?parent=" + folder_id, token).js(), listing);
  EXPECT_EQ(http.get("/api/v1/changes?since=0", token).js(), changes);
  for (std::size_t k = 0; k < f.chunks.size(); ++k)
    EXPECT_EQ(http.get("/api/v1/blobs/" + file_id + "/" + std::to_string(k), token).body, f.chunks[k]);
  // The pending upload carries on where it was.
  EXPECT_EQ(http.call("PUT", "/api/v1/blobs/" + open_id + "/1", g.chunks[1], token, "application/octet-stream").status,
            204);
  EXPECT_EQ(http.post("/api/v1/nodes/" + open_id + "/complete", json::object(), token).status, 200);
  auto again = sign_in(http, kAnn, kPassword);
  // The name was sealed under the master key of the first sign-in. Opening it with the key of a
  // new one shows that the account's stored keys are still the same.
  auto meta = core::open_b64(again.master, listing["nodes"][0]["meta"].get<std::string>());
  EXPECT_TRUE(meta.has_value());
  // Unknown addresses still get the same made-up parameters.
  const auto ghost = http.get("/api/v1/auth/params?email=ghost%40example.com").js();
  (*second)->stop();
  second->reset();

  auto wrong = opt;
  // The same address with another password: the start is refused, and the stored account is not
  // altered.
  wrong.accounts = {CommandLineAccount::pbkdf2(kAnn, "another password")};
  auto refused = TestServer::start(wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("another password"), std::string::npos) << refused.error();

  // Starts again with the right password, which shows that the refused start left the folder
  // usable.
  auto third = TestServer::start(opt);
  ASSERT_TRUE(third.has_value()) << third.error();
  Http http3((*third)->base_url());
  EXPECT_EQ(http3.get("/api/v1/auth/params?email=ghost%40example.com").js(), ghost);
  (*third)->stop();
  third->reset();

  // A damaged state file stops the start with a message; nothing is overwritten.
  { std::ofstream(dir.path() / "state.json") << "{ not json"; }
  auto damaged = TestServer::start(opt);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_NE(damaged.error().find("damaged"), std::string::npos) << damaged.error();
  std::ifstream in(dir.path() / "state.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ not json");
}

#ifdef SARVO_TESTSERVER_PATH
// The program with a data folder, its output in a file of that folder.
class ServerProgram {
 public:
  explicit ServerProgram(const std::filesystem::path& data) {
    // The output lies beside the data folder, in its parent, so it cannot mix with the files the
    // server keeps.
    const auto out_path = data.parent_path() / "server.out";
    // A second program for the same folder would otherwise find the old "listening on" line and
    // take the address of the one that was killed.
    std::filesystem::remove(out_path);
    std::fflush(stdout);  // or the child would print what this process had not yet
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child leaves with _exit, which skips the exit handlers and stream buffers it inherited
      // from the test process.
      if (!std::freopen(out_path.c_str(), "w", stdout)) ::_exit(126);
      const std::string account = std::string(kAnn) + ":" + kPassword + ":pbkdf2";
      ::execl(SARVO_TESTSERVER_PATH, SARVO_TESTSERVER_PATH, "--listen", "127.0.0.1:0", "--account",
              account.c_str(), "--data", data.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string prefix = "listening on ";
    // Waits up to about 20 seconds. If the program does not come up, `url` stays empty and the
    // test checks for that.
    for (int i = 0; i < 1000 && url.empty() && pid_ > 0; ++i) {
      std::ifstream in(out_path);
      std::string first;
      // Reaching the end of the file while reading means the line has no newline yet, so the port
      // may be cut short. Such a line is read again on the next try.
      if (std::getline(in, first) && first.starts_with(prefix) && !in.eof()) url = first.substr(prefix.size());
      else std::this_thread::sleep_for(20ms);
    }
  }
  ~ServerProgram() { kill(SIGKILL); }
  void kill(int signal) {
    // Makes a second call harmless, such as the destructor after an explicit kill. It matters:
    // kill() with pid -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    // Set after waitpid has returned. The process is gone by then, so nothing writes to the data
    // folder once this function ends.
    pid_ = -1;
  }
  std::string url;

 private:
  pid_t pid_ = -1;
};

// What a SIGKILL keeps: everything the state file held at the kill (each write
// a whole state), so everything answered before the last write; what came later
// is lost whole, never half. A replaced file keeps a version whose every chunk
// is there (the old version's blobs stay until a written state lets them go),
// and blobs that no saved node names are gone after the restart.
TEST_F(NodesTest, AKilledServerKeepsWhatItHadWrittenAndNothingHalf) {
  TempDir dir;
  // A folder below the temporary one, because ServerProgram puts its output file in the parent.
  const auto data = dir.path() / "data";
  const auto v1 = seal_file(me->master, "report", bytes(3 * kSmallChunk, 1), kSmallChunk);
  std::vector<SealedFile> kept;
  std::string report_id;
  std::vector<std::string> kept_ids;
  {
    ServerProgram program(data);
    ASSERT_FALSE(program.url.empty());
    // Points the fixture's client and session at the program, so that pending(), upload() and
    // list() talk to it and not to the in-process server.
    http = std::make_unique<Http>(program.url);
    me = std::make_unique<Signed>(sign_in(*http, kAnn, kPassword));
    report_id = upload(v1)["id"];
    for (int i = 0; i < 3; ++i) {
      kept.push_back(seal_file(me->master, "kept" + std::to_string(i), bytes(kSmallChunk + 5, 10 + i), kSmallChunk));
      kept_ids.push_back(upload(kept.back())["id"]);
    }
    // Four live files, the report and three others, must be on disk before the kill; what follows
    // may or may not be.
    const auto written = saved_state_when(data, [&](const json& j) { return saved_ids(j, "live").size() == 4; });
    ASSERT_FALSE(written.is_null()) << "the uploads were never written";

    // Changes right before the kill: a replace, a new file, a pending upload with a chunk.
    const auto v2 = seal_file(me->master, "report", bytes(kSmallChunk + 7, 2), kSmallChunk);
    const auto from = pending(v2, nullptr, report_id);
    put_all(from, v2);
    const auto base = list()[0]["seq"];
    ASSERT_EQ(post("/api/v1/nodes/" + report_id + "/replace", {{"base_seq", base}, {"from", from}}).status, 200);
    (void)upload("late", 2 * kSmallChunk);
    const auto open = pending(seal_file(me->master, "open", bytes(kSmallChunk), kSmallChunk));
    (void)put_chunk(open, 0, std::string(kSmallChunk + 28, 'x'));
    // SIGKILL cannot be handled, so the program gets no chance to save anything on the way out.
    program.kill(SIGKILL);
  }
  // A write the kill cut short is only ever the file beside the state.
  { std::ofstream(data / ".state.json.tmp") << "{\"version\": 1, \"accou"; }

  ServerProgram again(data);
  ASSERT_FALSE(again.url.empty());
  // The program has a new port, so client and session are made again.
  http = std::make_unique<Http>(again.url);
  me = std::make_unique<Signed>(sign_in(*http, kAnn, kPassword));
  // These were in the saved state, so they must be back byte for byte, whatever happened to the
  // later changes.
  for (std::size_t i = 0; i < kept.size(); ++i)
    for (std::size_t k = 0; k < kept[i].chunks.size(); ++k)
      EXPECT_EQ(get("/api/v1/blobs/" + kept_ids[i] + "/" + std::to_string(k)).body, kept[i].chunks[k]);
  // Every live file, the report in whichever version was saved, has all its chunks.
  std::set<std::string> live;
  // The server's own chunk_count is the measure, because the test cannot know which changes got
  // written. A version that lists chunks it no longer has would fail here.
  for (const auto& n : list()) {
    live.insert(n["id"].get<std::string>());
    for (std::uint64_t k = 0; k < n["chunk_count"].get<std::uint64_t>(); ++k)
      EXPECT_EQ(get("/api/v1/blobs/" + n["id"].get<std::string>() + "/" + std::to_string(k)).status, 200)
          << n["id"] << " chunk " << k;
  }
  EXPECT_TRUE(live.contains(report_id));
  std::ifstream in(data / "state.json");
  const auto state = json::parse(in);
  // Taken from all saved nodes, not just the live ones, because a pending upload owns blobs too.
  std::set<std::string> named;
  for (const auto& n : state["accounts"][0]["nodes"]) named.insert(n["blob_ns"].get<std::string>());
  for (const auto& entry : std::filesystem::directory_iterator(data / "blobs"))
    EXPECT_TRUE(named.contains(entry.path().filename().string())) << "litter: " << entry.path();
}
#endif

// A self-signed certificate for 127.0.0.1, written as PEM files.
void make_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  // As this is a plain function, a failure here returns to the caller, whose test goes on and
  // fails when the server starts without usable files.
  ASSERT_NE(pkey, nullptr);
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extension
  // added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago, so a small difference between clocks does not make it "not yet valid";
  // it ends a day from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, pkey);
  // Points into the certificate, so entries added to it land there and it is not freed separately.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes it
  // self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // The client connects to an IP address, and that is matched against an IP entry in the
  // alternative names.
  for (const char* ext : {"IP:127.0.0.1"}) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, ext);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  // Signing comes last, since the signature covers all the fields set above; a change after it
  // would make the certificate invalid.
  X509_sign(x, pkey, EVP_sha256());
  std::FILE* c = std::fopen(cert.c_str(), "w");
  PEM_write_X509(c, x);
  std::fclose(c);
  std::FILE* k = std::fopen(key.c_str(), "w");
  // Without a cipher the key is written unencrypted, so the server can load it without a
  // passphrase.
  PEM_write_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

TEST(NodesTlsTest, ServesHttpsWithTheGivenCertificate) {
  TempDir dir;
  const auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  make_certificate(cert, key);
  ServerOptions opt;
  opt.tls_cert = cert.string();
  opt.tls_key = key.string();
  opt.accounts.push_back(CommandLineAccount::pbkdf2(kAnn, kPassword));
  auto server = TestServer::start(opt);
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_TRUE((*server)->base_url().starts_with("https://127.0.0.1:"));
  Http http((*server)->base_url());
  // Checks the curl code and not a status: the handshake fails, so there is no HTTP answer.
  EXPECT_NE(http.get("/api/v1/auth/params?email=x").code, CURLE_OK);  // not trusted yet
  // A self-signed certificate is its own root, so naming it as the authority lets the same client
  // connect from here on.
  http.set_ca(cert.string());
  auto me = sign_in(http, kAnn, kPassword);
  TransferSettings presigned;
  presigned.mode = TransferMode::Presigned;
  (*server)->set_transfer(presigned);
  const auto f = seal_file(me.master, "t", bytes(10), kSmallChunk);
  const auto id = http.post("/api/v1/nodes/file", new_file_body(f), me.token).js()["id"].get<std::string>();
  const auto url = http.post("/api/v1/nodes/" + id + "/upload-url", {{"index", 0}}, me.token).js()["url"];
  // Addresses made by the server must carry the https scheme too, or the upload that follows would
  // go to a TLS port in plain HTTP.
  EXPECT_TRUE(url.get<std::string>().starts_with((*server)->base_url() + "/presigned/"));
  EXPECT_EQ(http.call("PUT", url, f.chunks[0], std::nullopt, "application/octet-stream").status, 204);
  // Over TLS a drop ends the answer right after its headers: still no answer to read.
  (*server)->add_fault(Fault::drop("GET", "/api/v1/me"));
  // The drop applies to one request: this one fails in transport, and the same request right after
  // it succeeds.
  EXPECT_NE(http.get("/api/v1/me", me.token).code, CURLE_OK);
  EXPECT_EQ(http.get("/api/v1/me", me.token).status, 200);
  // A certificate without its key stops the start, so the server does not fall back to plain HTTP
  // when half of the TLS settings are given.
  EXPECT_FALSE(TestServer::start([&] {
                 ServerOptions half;
                 half.tls_cert = cert.string();
                 return half;
               }()).has_value());
}

}  // namespace
}  // namespace sarvo::testserver
