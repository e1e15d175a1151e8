// The API client against the real test server on loopback: what the server
// receives (paths, queries, headers, bodies), how failed and malformed answers
// map to errors, transfers both ways, cancellation and connection reuse.
#include "core/src/api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/src/crypto.h"
#include "testserver/server.h"

namespace sarvo::core {
namespace {

using nlohmann::json;
using testserver::Fault;
using testserver::FaultKind;
using testserver::RequestRecord;

// The server's account and sign_in both use this pair, so the two sides cannot drift apart.
constexpr const char* kEmail = "ann@example.test";
constexpr const char* kPassword = "correct horse";

// Returns the first header with this name, ignoring case. The sizes are compared first because
// std::equal reads as many characters of the name as the header has. The casts keep std::tolower
// away from negative values, for which it is undefined.
std::optional<std::string> header(const RequestRecord& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return std::nullopt;
}

// Fills in only what the faults here have in common; status, body, texts and delay stay at their
// defaults until the caller sets them.
Fault fault_on(std::string method, std::string path, FaultKind kind) {
  Fault f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.kind = kind;
  return f;
}

// Each test gets a fresh server with one account, a client without a token and a signed-in one.
// The order in SetUp matters: the clients need the running server's address, and the token needs
// the first client.
class ApiServer : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::ServerOptions opt;
    testserver::CommandLineAccount account;
    account.email = kEmail;
    account.password = kPassword;
    account.kdf = "pbkdf2";
    opt.accounts.push_back(account);
    auto started = testserver::TestServer::start(std::move(opt));
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    anon = new_api_client(server->base_url());
    client = with_token(anon, sign_in());
    // Drops the two sign-in requests, so the tests can count and index only what they send
    // themselves.
    server->clear_requests();
  }

  // The sign-in request pair, as a client makes it, through this module only.
  std::string sign_in() {
    auto answer = get_json(anon, "/api/v1/auth/params", {{"email", kEmail}});
    EXPECT_TRUE(answer) << answer.error().message();
    // Helpers that return a value cannot use the ASSERT macros, which need a void function. They
    // record the failure with EXPECT and return an empty result.
    if (!answer) return {};
    auto params = read_auth_params(*answer);
    EXPECT_TRUE(params) << params.error().message();
    auto salt = b64_decode(params->salt);
    EXPECT_TRUE(salt);
    // The salt and iteration count come from the server's answer. The password itself is not sent:
    // the login carries only the key that HKDF derives from this one with kInfoAuth.
    auto key = derive_password_key(params->kdf, *salt, params->iters, kPassword);
    EXPECT_TRUE(key);
    const SecretKey auth = hkdf32(*key, kInfoAuth);
    auto login = post_json(anon, "/api/v1/auth/login",
                           {{"auth_key", b64_encode(auth.bytes())},
                            {"device", "api test"},
                            {"email", kEmail}});
    EXPECT_TRUE(login) << login.error().message();
    if (!login) return {};
    auto result = read_login_result(*login);
    EXPECT_TRUE(result) << result.error().message();
    return result ? result->token : std::string();
  }

  // Seals with the fixture's random key, which is never sent, so the server has to treat the
  // metadata as opaque text.
  std::string sealed(std::string_view text) { return seal_b64(meta_key, text); }

  Node make_folder(std::optional<std::string> parent, std::string_view name) {
    // No parent is sent as a JSON null, which puts the folder at the top level. After a failed
    // call the empty object makes node_from_answer fail as well, and a default Node comes back.
    auto answer = post_json(client, "/api/v1/nodes/folder",
                            {{"meta", sealed(name)},
                             {"parent_id", parent ? json(*parent) : json(nullptr)}});
    EXPECT_TRUE(answer) << answer.error().message();
    auto node = node_from_answer(answer ? *answer : json::object());
    EXPECT_TRUE(node) << node.error().message();
    return node ? *node : Node{};
  }

  // A pending one-chunk file whose stored size fits `plain` bytes.
  std::string make_pending_file(std::uint64_t plain) {
    // The declared size includes the sealing overhead: for 100 plain bytes the server expects 100
    // + kSealOverhead. The node stays pending until its chunk has been put and "complete" posted.
    // An empty id signals failure.
    const SecretKey file_key = SecretKey::random();
    auto answer = post_json(client, "/api/v1/nodes/file",
                            {{"chunk_count", 1},
                             {"chunk_size", 8388608},
                             {"has_thumb", false},
                             {"meta", sealed(R"({"name":"f.bin"})")},
                             {"parent_id", nullptr},
                             {"size", plain + kSealOverhead},
                             {"wrapped_key", seal_b64(meta_key, file_key.bytes())}});
    EXPECT_TRUE(answer) << answer.error().message();
    return answer && (*answer)["id"].is_string() ? (*answer)["id"].get<std::string>() : std::string();
  }

  // Matches the path exactly and keeps the order of arrival. The query is a separate field, so
  // "/api/v1/nodes" finds the listings whatever their parent, but not "/api/v1/nodes/folder".
  std::vector<RequestRecord> requests_to(std::string_view path) {
    std::vector<RequestRecord> out;
    for (auto& r : server->requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }

  std::unique_ptr<testserver::TestServer> server;
  ApiClient anon;
  ApiClient client;
  SecretKey meta_key = SecretKey::random();
};

// Runs the same list_children call against one fault after another. Server errors must keep the
// status, code and text of the reply; unreadable success bodies become BadShape, and broken
// connections become Transport.
TEST_F(ApiServer, FailedAndMalformedAnswersMapToTheirErrors) {
  // The body holds no JSON to take a code from, so the client is expected to fall back to the code
  // "error" with the status kept.
  const auto not_json_404 = [] {
    Fault f = fault_on("GET", "/api/v1/nodes", FaultKind::RawBody);
    f.status = 404;
    f.body = "<html><body>Not Found</body></html>";
    return f;
  };
  const auto raw = [](int status, std::string body) {
    Fault f = fault_on("GET", "/api/v1/nodes", FaultKind::RawBody);
    f.status = status;
    f.body = std::move(body);
    return f;
  };
  // Lets the server build its usual error body from the code and message, unlike the raw bodies
  // above.
  const auto status = [](int code, std::string error, std::string message) {
    Fault f = fault_on("GET", "/api/v1/nodes", FaultKind::Status);
    f.status = code;
    f.error = std::move(error);
    f.message = std::move(message);
    return f;
  };
  // A case without a fault reaches the server's real handler. Its message wording is not fixed
  // here, so only the start of the text is compared.
  struct Case {
    std::string_view name;
    std::optional<Fault> fault;
    std::string folder;
    ApiError::Kind kind;
    std::string want_text;  // Server: "status code message" (its start for a real
                            // answer); else a part of the text
  };
  // The faults all target the listing path, so one call serves every row. Only the row with a
  // folder that does not exist depends on the folder name.
  const Case cases[] = {
      {"non-JSON 404", not_json_404(), "root", ApiError::Kind::Server, "404 error "},
      {"numeric error member", raw(400, R"({"error":17,"message":"The id is malformed."})"), "root",
       ApiError::Kind::Server, "400 error The id is malformed."},
      {"error body", status(503, "unavailable", "Try again later."), "root", ApiError::Kind::Server,
       "503 unavailable Try again later."},
      {"real 404", std::nullopt, "NoSuchFolder", ApiError::Kind::Server, "404 not_found "},
      {"success that is not JSON", raw(200, "hello"), "root", ApiError::Kind::BadShape,
       "Failed to read JSON: "},
      {"nodes missing", raw(200, "{}"), "root", ApiError::Kind::BadShape, "missing nodes"},
      {"nodes null", raw(200, R"({"nodes":null})"), "root", ApiError::Kind::BadShape, "null"},
      {"duplicate member", raw(200, R"({"nodes":[],"nodes":[]})"), "root", ApiError::Kind::BadShape,
       "duplicate field `nodes`"},
      {"bad node", raw(200, R"({"nodes":[{"id":"x"}]})"), "root", ApiError::Kind::BadShape,
       "missing field"},
      {"dropped connection", fault_on("GET", "/api/v1/nodes", FaultKind::Drop),
       "root", ApiError::Kind::Transport, ""},
      {"body cut short", fault_on("GET", "/api/v1/nodes", FaultKind::Cut),
       "root", ApiError::Kind::Transport, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the fault of an earlier case could answer the request of a later one.
    server->clear_faults();
    if (c.fault) server->add_fault(*c.fault);
    const auto listed = list_children(client, c.folder);
    ASSERT_FALSE(listed.has_value());
    const auto& e = listed.error();
    EXPECT_EQ(e.kind, c.kind) << e.message();
    if (c.kind == ApiError::Kind::Server) {
      // Only server errors are expected to carry a reply, so the pointer is checked before the
      // three parts are read.
      ASSERT_NE(e.reply(), nullptr);
      const auto got = fmt::format("{} {} {}", e.reply()->status, e.reply()->code, e.reply()->text);
      if (c.fault) {
        EXPECT_EQ(got, c.want_text);
      } else {
        EXPECT_TRUE(got.starts_with(c.want_text)) << got;
      }
    } else {
      EXPECT_NE(e.text().find(c.want_text), std::string::npos) << e.text();
      EXPECT_FALSE(e.text().empty());
    }
    // A member that is present but null must be told apart from one that is absent.
    if (c.name == "nodes null") {
      EXPECT_NE(e.text(), "missing nodes");
    }
  }
  // The server is still there for the next call on the same client.
  server->clear_faults();
  EXPECT_TRUE(list_children(client, "root").has_value());
}

// The call without a token goes first, so log[0] is the anonymous request and log[1] the signed-in
// one.
TEST_F(ApiServer, TokenSentOnlyWhenHeld) {
  const auto rejected = list_children(anon, "root");
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(is_auth_failure(rejected.error())) << rejected.error().message();
  ASSERT_TRUE(list_children(client, "root").has_value());

  const auto log = requests_to("/api/v1/nodes");
  ASSERT_EQ(log.size(), 2u);
  // Checked both in the parsed field and in the raw headers, so an empty or malformed
  // Authorization header would be noticed too.
  EXPECT_EQ(log[0].authorization, std::nullopt);
  EXPECT_EQ(header(log[0], "Authorization"), std::nullopt);
  EXPECT_EQ(log[1].authorization, "Bearer " + *client.token);
}

TEST_F(ApiServer, TrailingSlashesAndQueryEncoding) {
  // Slashes at the end of the base address must not show up in the request path: all three forms
  // have to produce the same two requests.
  for (std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE(suffix);
    server->clear_requests();
    const auto c = with_token(new_api_client(server->base_url() + suffix), *client.token);
    ASSERT_TRUE(list_children(c, "root").has_value());
    (void)get_json(c, "/api/v1/auth/params", {{"email", "a+b c&d=é@example.test"}});
    const auto log = server->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].path, "/api/v1/nodes");
    EXPECT_EQ(log[0].query, "parent=root");
    EXPECT_EQ(log[1].path, "/api/v1/auth/params");
    // A literal plus becomes %2B and a space %20, so neither can be mistaken for the other; the
    // accented letter is escaped as its two UTF-8 bytes, C3 and A9.
    EXPECT_EQ(log[1].query, "email=a%2Bb%20c%26d%3D%C3%A9%40example.test");
  }
}

// Follows three folders through create, list, move, rename and trash, comparing the returned nodes
// as well as the exact bodies sent.
TEST_F(ApiServer, FolderCallsRoundTrip) {
  const Node top = make_folder(std::nullopt, R"({"name":"Docs"})");
  const Node inner = make_folder(top.id, R"({"name":"Inner"})");
  const Node second = make_folder(std::nullopt, R"({"name":"Photos"})");

  auto listed = list_children(client, "root");
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  // Only direct children are listed, in the order they were created; "Inner" shows up under "Docs"
  // instead.
  EXPECT_EQ(*listed, (std::vector<Node>{top, second}));
  EXPECT_EQ(top.parent_id, std::nullopt);
  auto below = list_children(client, top.id);
  ASSERT_TRUE(below.has_value());
  EXPECT_EQ(*below, std::vector<Node>{inner});

  // Bodies go out compact, members in byte order, typed as JSON.
  const auto created = requests_to("/api/v1/nodes/folder");
  ASSERT_EQ(created.size(), 3u);
  // The expected body is rebuilt from the returned metadata, because the sealed text is not known
  // in advance.
  EXPECT_EQ(created[0].body, json_compact({{"meta", top.meta}, {"parent_id", nullptr}}));
  EXPECT_TRUE(created[0].body.starts_with(R"({"meta":")"));
  EXPECT_EQ(header(created[0], "Content-Type"), "application/json");

  // Move to the top, then rename and move back in one call.
  auto moved = update_node(client, inner.id, std::nullopt, std::optional<std::string>{});
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->parent_id, std::nullopt);
  const std::string renamed_meta = sealed(R"({"name":"Renamed"})");
  auto both = update_node(client, inner.id, renamed_meta, std::optional<std::string>{second.id});
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_EQ(both->parent_id, second.id);
  EXPECT_EQ(both->meta, renamed_meta);
  // The later change must carry the higher sequence number.
  EXPECT_GT(both->seq, moved->seq);
  const auto patches = requests_to("/api/v1/nodes/" + inner.id);
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].method, "PATCH");
  // The two levels of optional differ: an outer nullopt leaves the member out, as with the
  // metadata here, while a set outer with an empty inner sends null and so moves the node to the
  // top.
  EXPECT_EQ(patches[0].body, R"({"parent_id":null})");
  EXPECT_EQ(patches[1].body, json_compact({{"meta", renamed_meta}, {"parent_id", second.id}}));

  ASSERT_TRUE(trash_nodes(client, second.id).has_value());
  const auto trash = requests_to("/api/v1/nodes/trash");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].body, R"({"ids":[")" + second.id + R"("]})");
  // Trashing "Photos" must leave "Docs" as the only folder at the top level.
  listed = list_children(client, "root");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, std::vector<Node>{top});

  auto account = fetch_account(client);
  ASSERT_TRUE(account.has_value()) << account.error().message();
  EXPECT_TRUE(account->is_object());
}

// Takes one chunk through the whole cycle in each mode: create the file, ask for an address, put
// the bytes, complete, then fetch them back in three ways.
TEST_F(ApiServer, ChunkTransfersInBothAddressModes) {
  for (const auto mode : {testserver::TransferMode::Relative, testserver::TransferMode::Presigned}) {
    const bool presigned = mode == testserver::TransferMode::Presigned;
    SCOPED_TRACE(presigned ? "pre-signed" : "relative");
    testserver::TransferSettings transfer;
    transfer.mode = mode;
    // The mode decides what kind of address the server hands out, so it is set before any address
    // is asked for.
    server->set_transfer(transfer);
    server->clear_requests();
    const std::string id = make_pending_file(100);
    ASSERT_FALSE(id.empty());

    auto target = upload_target(client, id, "+0");
    ASSERT_TRUE(target.has_value()) << target.error().message();
    // A relative address goes to the API itself and needs the token. A pre-signed one is absolute
    // and must be used without it, which the recorded PUT confirms below.
    EXPECT_EQ(target->auth, !presigned);
    EXPECT_EQ(target->url.starts_with("http://"), presigned) << target->url;

    std::vector<std::uint8_t> chunk(100 + kSealOverhead);
    // The bytes are a plain pattern, not sealed data; only the length has to match the declared
    // size. Values wrap at 256, so index 37 holds 259 - 256 = 3, and a shifted or cut chunk would
    // not compare equal.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
    auto put = put_blob(client, target->url, target->auth, chunk);
    ASSERT_TRUE(put.has_value()) << put.error().message();

    // Ends the pending state; the fetches below rely on it.
    auto completed = post_json(client, "/api/v1/nodes/" + id + "/complete", json::object());
    ASSERT_TRUE(completed.has_value()) << completed.error().message();
    const auto node = node_from_answer(*completed);
    ASSERT_TRUE(node.has_value()) << node.error().message();
    EXPECT_EQ(node->size, chunk.size());

    auto fetched = fetch_blob(client, id, "0");
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
    EXPECT_EQ(*fetched, std::string(chunk.begin(), chunk.end()));
    // An answer longer than allowed fails the call.
    auto bounded = fetch_blob(client, id, "0", 10);
    ASSERT_FALSE(bounded.has_value());
    // The limit of 10 bytes is below the chunk's 100 plus overhead. The client itself gives up, so
    // this counts as a transport error and not as a server reply.
    EXPECT_EQ(bounded.error().kind, ApiError::Kind::Transport);
    // Into a buffer that is reused: the chunk replaces what it held, from the
    // address as from the single-chunk request, and an error answer keeps the
    // server's code.
    std::string reused(5000, 'z');
    auto into = fetch_blob_into(client, id, "0", 1 << 20, reused);
    ASSERT_TRUE(into.has_value()) << into.error().message();
    // The buffer held 5000 bytes before, so it must also shrink to the chunk's length without
    // leaving old bytes at the end.
    EXPECT_EQ(reused, std::string(chunk.begin(), chunk.end()));
    // Both ends of the range are included: from 0 to 0 asks for one address, read below as
    // urls[0].
    auto down = post_json(client, "/api/v1/nodes/" + id + "/download-urls", {{"from", 0}, {"to", 0}});
    ASSERT_TRUE(down.has_value()) << down.error().message();
    // This time the buffer starts shorter than the chunk, so it has to grow.
    reused.assign(3, 'y');
    auto by_address = get_blob_into(client, (*down)["urls"][0]["url"].get<std::string>(),
                                    (*down)["urls"][0]["auth"].get<bool>(), 1 << 20, reused);
    ASSERT_TRUE(by_address.has_value()) << by_address.error().message();
    EXPECT_EQ(reused, std::string(chunk.begin(), chunk.end()));
    // The file has one chunk, index 0, so index 1 does not exist and the server answers 404.
    auto missing = fetch_blob_into(client, id, "1", 1 << 20, reused);
    ASSERT_FALSE(missing.has_value());
    ASSERT_NE(missing.error().reply(), nullptr);
    EXPECT_EQ(missing.error().reply()->status, 404);
    EXPECT_EQ(missing.error().reply()->code, "not_found");

    const auto log = server->requests();
    // The log was cleared at the top of the loop, so the first PUT found belongs to this mode.
    const auto put_record = std::find_if(log.begin(), log.end(),
                                         [](const RequestRecord& r) { return r.method == "PUT"; });
    ASSERT_NE(put_record, log.end());
    EXPECT_EQ(put_record->body_size, chunk.size());
    EXPECT_EQ(put_record->body, std::string(chunk.begin(), chunk.end()));
    EXPECT_EQ(header(*put_record, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(put_record->authorization.has_value(), !presigned);
    const auto asked = std::find_if(log.begin(), log.end(), [](const RequestRecord& r) {
      return r.path.ends_with("/upload-url");
    });
    ASSERT_NE(asked, log.end());
    // The part "+0" was passed in, yet the body must hold the plain number 0.
    EXPECT_EQ(asked->body, R"({"index":0})");
  }
}

TEST_F(ApiServer, UploadTargetAsksForChunkOrThumbnail) {
  const std::string id = make_pending_file(100);
  // The file has only chunk 0, so these requests may well be refused. The answers are dropped
  // because only the bodies sent are compared.
  for (std::string_view part : {"7", "+7", "thumb"}) (void)upload_target(client, id, part);
  const auto log = requests_to("/api/v1/nodes/" + id + "/upload-url");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].body, R"({"index":7})");
  EXPECT_EQ(log[1].body, R"({"index":7})");
  EXPECT_EQ(log[2].body, R"({"thumb":true})");
  // Only the body matters here; the server may refuse a thumbnail never sent.
  (void)confirm_thumbnail(client, id, 1234);
  const auto thumb = requests_to("/api/v1/nodes/" + id + "/thumb");
  ASSERT_EQ(thumb.size(), 1u);
  EXPECT_EQ(thumb[0].body, R"({"size":1234})");
  ASSERT_TRUE(purge_nodes(client, id).has_value());
  // at() throws when no purge request was recorded, which fails the test instead of reading past
  // the end.
  EXPECT_EQ(requests_to("/api/v1/nodes/purge").at(0).body, R"({"ids":[")" + id + R"("]})");
}

TEST_F(ApiServer, CancelEndsAStalledTransfer) {
  Fault stall = fault_on("GET", "/api/v1/me", FaultKind::Delay);
  // The stall lasts much longer than the 300 ms before the cancel, so a quick return can only come
  // from the flag.
  stall.delay = std::chrono::seconds(4);
  server->add_fault(stall);
  std::atomic<bool> cancel{false};
  // The request is built by hand so that a cancel flag can be attached. The request holds just the
  // flag's address, so the flag must stay alive until the send returns.
  HttpRequest r = with_bearer(client, HttpRequest{});
  r.url = api_url(client, "/api/v1/me");
  r.cancel = &cancel;
  // Declared after the flag, so the thread is joined before the flag is destroyed, even when an
  // assertion leaves the test early.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto sent = send_request(client, r);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), ApiError::transport("cancelled"));
  EXPECT_LT(took, std::chrono::milliseconds(2500));  // well before the server's 4 s stall ends
}

TEST_F(ApiServer, OneClientServesManyThreadsAndReusesConnections) {
  // The calls run one after another, so each can take over the connection the previous one has
  // finished with.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(list_children(client, "root").has_value());
  EXPECT_LE(agent_connections(client), 2u);  // the sign-in's connection, and at most one more

  // The threads count failures instead of asserting, as a fatal assertion would only leave the
  // lambda and not the test.
  std::atomic<int> failures{0};
  {
    // The inner block joins the threads when the vector is destroyed, so the count is final when
    // it is read below. In all, 4 x 25 = 100 calls share one client.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i)
          if (!list_children(client, "root")) ++failures;
      });
  }
  EXPECT_EQ(failures.load(), 0);
  // Two connections from before plus one for each thread make 6, so the limit of 8 leaves some
  // room but rules out a new connection per call.
  EXPECT_LE(agent_connections(client), 8u);
}

}  // namespace
}  // namespace sarvo::core
