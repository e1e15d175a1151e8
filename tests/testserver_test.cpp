// The test server's own tests: sign-in flows, the token check, strict reading of
// bad requests, listings, and injected faults, all through a real HTTP client
// (libcurl, and the core's ApiClient) against an in-process server on 127.0.0.1.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/crypto.h"
#include "testserver/auth.h"
#include "testserver/server.h"
#include "tests/testserver_client.h"
#include "tests/support/files.h"

namespace sarvo::testserver {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace client;

// The query strings below spell this address out by hand with "%40" for "@", and the program test
// passes it on a command line, so changing it means changing those copies too.
constexpr const char* kAnn = "ann@example.com";
constexpr const char* kAnnPassword = "correct horse";
constexpr const char* kTom = "tom@example.com";
constexpr const char* kTomPassword = "battery staple";
// Base32 text. The server gets it through with_totp() and the tests feed the same text to
// current_totp_code(), so both sides work out the same six digits.
constexpr const char* kTomSecret = "JBFHX9CSUMMI2IFV";

// Every test gets a fresh fixture and so a server of its own, with no folders, an empty request
// log and change numbers that start over. Tests below rely on that when they expect exact counts,
// such as 80 nodes or a log with a single entry. Ann signs in with a password alone, Tom also
// needs a code.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions opt;
    opt.accounts.push_back(CommandLineAccount::pbkdf2(kAnn, kAnnPassword));
    // The blanks and capitals are deliberate. Tests sign in as kTom, which is the trimmed
    // lower-case form, so each sign-in by Tom also depends on the server having normalised the
    // address it was given.
    opt.accounts.push_back(CommandLineAccount::pbkdf2("  Tom@Example.com ", kTomPassword).with_totp(kTomSecret));
    auto s = TestServer::start(std::move(opt));
    // A fatal failure here makes gtest skip the test body, so the bodies can use server and http
    // without checking them for null.
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(*s);
    // Built after the server because the base URL is asked of the running server.
    http = std::make_unique<Http>(server->base_url());
  }

  // Posts a folder whose name is sealed under the caller's master key and returns the node record
  // from the answer. The default parent is JSON null, which means the top level; the word "root"
  // is accepted for the same place. A refusal is recorded as a failure, but the test goes on.
  json make_folder(const Signed& who, const std::string& name, json parent = nullptr) {
    auto r = http->post("/api/v1/nodes/folder", {{"meta", folder_meta(who.master, name)}, {"parent_id", parent}},
                        who.token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.js()["node"];
  }

  // Declared before http so that it is destroyed after it: members go in reverse order, and the
  // client has let go of its connection before the server stops.
  std::unique_ptr<TestServer> server;
  // One client serves the whole test, so its connection can be kept alive from one request to the
  // next. ControlRoutesOverHttp counts on that when it expects a repeated request in the log.
  std::unique_ptr<Http> http;
};

TEST_F(ServerTest, SignInGivesTheSealedMasterKeyAndAFreshTokenEachTime) {
  auto params = http->get("/api/v1/auth/params?email=ann%40example.com").js();
  EXPECT_EQ(params["kdf"], "pbkdf2-sha256");
  EXPECT_EQ(params["iters"], 1000);
  EXPECT_EQ(core::b64_decode(params["salt"].get<std::string>())->size(), 16u);

  auto first = sign_in(*http, kAnn, kAnnPassword);
  auto second = sign_in(*http, kAnn, kAnnPassword);
  // Two sign-ins make two separate sessions. The master key compared below has to be the same both
  // times, because it belongs to the account and not to the session.
  EXPECT_NE(first.token, second.token);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters, the last one partly
  // used.
  EXPECT_EQ(first.token.size(), 43u);  // 32 bytes, unpadded base64url
  EXPECT_EQ(first.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_TRUE(std::ranges::equal(first.master.bytes(), second.master.bytes()));
  for (const auto& t : {first.token, second.token}) EXPECT_EQ(http->get("/api/v1/me", t).status, 200);
  auto me = http->get("/api/v1/me", first.token).js();
  EXPECT_EQ(me["email"], kAnn);
  EXPECT_EQ(me["plan"]["name"], "Free");
  EXPECT_EQ(me["quota"], kDefaultQuota);
  EXPECT_EQ(me["used"], 0);

  // The provisioned address was normalised the way a client normalises it.
  EXPECT_EQ(http->get("/api/v1/auth/params?email=tom%40example.com").js()["iters"], 1000);

  // Signing out ends only the session whose token was sent: the first token is refused afterwards,
  // while the second still works.
  EXPECT_EQ(http->post("/api/v1/auth/logout", json::object(), first.token).status, 204);
  EXPECT_EQ(http->get("/api/v1/me", first.token).error(), "unauthorized");
  EXPECT_EQ(http->get("/api/v1/me", second.token).status, 200);
}

// The expected error shows how far the server got. "bad_credentials" means it stopped at the key,
// whatever the code was; "totp_required" and "bad_totp" can only follow a right key.
TEST_F(ServerTest, LoginRefusals) {
  const auto ann = derive_keys(*http, kAnn, kAnnPassword);
  const auto tom = derive_keys(*http, kTom, kTomPassword);
  const auto wrong = derive_keys(*http, kTom, "not it");
  // Worked out once and used by several rows. A 30 second step may end before the last of them
  // runs, so the rows count on the server still taking a code from the step just before.
  const auto now_code = *current_totp_code(kTomSecret);
  // Guarantees a code that differs from the current one: normally "000000", but "111111" in the
  // rare step whose real code is "000000".
  const std::string other_code = now_code == "000000" ? "111111" : "000000";
  // Keys can be derived for an address without an account because the server answers its parameter
  // request too, with made-up values.
  const auto stranger = derive_keys(*http, "nobody@example.com", kAnnPassword);
  struct Case {
    const char* name;
    json body;
    long status;
    const char* error;
  };
  // An empty code is still a code, so it gives "bad_totp", while leaving the member out gives
  // "totp_required". For Ann the code is not looked at, so even "123" does no harm. Success rows
  // expect "" because error() finds no error code in their answer.
  const Case cases[] = {
      {"wrong password", login_body(kAnn, derive_keys(*http, kAnn, "nope").auth_b64), 401, "bad_credentials"},
      {"unknown address", login_body("nobody@example.com", stranger.auth_b64), 401, "bad_credentials"},
      {"the key of another account", login_body(kTom, ann.auth_b64), 401, "bad_credentials"},
      {"wrong key is checked before the code", login_body(kTom, wrong.auth_b64), 401, "bad_credentials"},
      {"wrong key with a good code", login_body(kTom, wrong.auth_b64, now_code), 401, "bad_credentials"},
      {"two-step without a code", login_body(kTom, tom.auth_b64), 401, "totp_required"},
      {"empty code", login_body(kTom, tom.auth_b64, ""), 401, "bad_totp"},
      {"wrong code", login_body(kTom, tom.auth_b64, other_code), 401, "bad_totp"},
      {"code with a space", login_body(kTom, tom.auth_b64, now_code + " "), 401, "bad_totp"},
      {"computed code", login_body(kTom, tom.auth_b64, now_code), 200, ""},
      {"a code for an account without two-step is ignored", login_body(kAnn, ann.auth_b64, "123"), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http->post("/api/v1/auth/login", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.error(), c.error);
    if (c.status != 200) {
      EXPECT_FALSE(r.js()["message"].get<std::string>().empty());
    }
  }
}

// The codes are read straight from the in-process server, then spent through the ordinary login
// route, where a backup code goes in the same member as a computed one.
TEST_F(ServerTest, BackupCodesWorkOnceEachWithSpacesAndDashesIgnored) {
  const auto codes = server->backup_codes(kTom);
  ASSERT_EQ(codes.size(), 10u);
  // A set drops duplicates, so ten entries left means ten different codes.
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 10u);
  for (const auto& c : codes) EXPECT_EQ(c.size(), 10u);
  EXPECT_TRUE(server->backup_codes(kAnn).empty());
  const auto keys = derive_keys(*http, kTom, kTomPassword);
  // The way a person might copy it: "abcdefghij" would become " abcde-fghij ". Computed codes get
  // no such leniency; LoginRefusals expects one with a trailing space to be refused.
  const std::string typed = " " + codes[3].substr(0, 5) + "-" + codes[3].substr(5) + " ";
  EXPECT_EQ(http->post("/api/v1/auth/login", login_body(kTom, keys.auth_b64, typed)).status, 200);
  // The same code in its plain spelling. Its refusal shows that both spellings count as one code
  // and that the first login used it up.
  auto again = http->post("/api/v1/auth/login", login_body(kTom, keys.auth_b64, codes[3]));
  EXPECT_EQ(again.error(), "bad_totp");
  // Spending one code leaves the others usable.
  EXPECT_EQ(http->post("/api/v1/auth/login", login_body(kTom, keys.auth_b64, codes[4])).status, 200);
}

TEST(TotpTest, Rfc6238Vectors) {
  // The RFC's SHA-1 secret "12345678901234567890", last six digits of its vectors.
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  struct Case {
    // Unix time in seconds. The code beside it is text, not a number, because leading zeros count:
    // "081804" and "005924" must come out with all six digits.
    std::int64_t time;
    const char* code;
  };
  for (const auto& c : {Case{59, "287082"}, Case{1111111109, "081804"}, Case{1111111111, "050471"},
                        Case{1234567890, "005924"}, Case{2000000000, "279037"}}) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(*totp_code(secret, c.time), c.code);
    // A code is good for its own 30 second step and one step either side. Time 59 lies in step 1;
    // 89 is step 2 and 29 is step 0, so both are accepted. 120 is step 4, which is too far. Adding
    // 61 seconds moves at least two steps on from any starting point, so the refusal holds for
    // each vector.
    EXPECT_TRUE(totp_accepts(secret, c.code, c.time + 30));
    EXPECT_TRUE(totp_accepts(secret, c.code, c.time - 30));
    EXPECT_FALSE(totp_accepts(secret, c.code, c.time + 61));
  }
}

// The fixture's accounts both use pbkdf2, so this test starts a server of its own with an argon2id
// account.
TEST(ServerArgon2Test, DefaultAccountsUseArgon2id) {
  ServerOptions opt;
  opt.accounts.push_back(CommandLineAccount::argon2id(kAnn, kAnnPassword));
  auto server = TestServer::start(std::move(opt));
  ASSERT_TRUE(server.has_value()) << server.error();
  Http http((*server)->base_url());
  auto params = http.get("/api/v1/auth/params?email=ann%40example.com").js();
  EXPECT_EQ(params["kdf"], "argon2id-v1");
  // The exact value is left open, so the cost can be changed without touching this test; it only
  // has to be a whole number that is not negative.
  EXPECT_TRUE(params["iters"].is_number_unsigned());
  // The result is not needed. The call takes the client through the argon2id derivation and a real
  // login, with the parameters the server just described.
  sign_in(http, kAnn, kAnnPassword);
}

// An address without an account gets an answer of the usual shape. It has to be the same on each
// call and differ between addresses, otherwise repeating the question would tell made-up values
// from stored ones.
TEST_F(ServerTest, UnknownAddressesGetStableMadeUpParams) {
  // The address holds a "+", which makes the two ways of decoding it distinguishable below. The
  // kdf is the telltale: this account uses pbkdf2, while made-up answers say argon2id.
  ASSERT_TRUE(server->add_account(CommandLineAccount::pbkdf2("a+b@example.com", "pw")).has_value());
  // The query goes in as it stands, so callers must do their own percent encoding.
  auto params = [&](const std::string& query) { return http->get("/api/v1/auth/params?email=" + query).js(); };
  const auto one = params("ghost%40example.com");
  EXPECT_EQ(one, params("ghost%40example.com"));
  EXPECT_NE(one["salt"], params("spook%40example.com")["salt"]);
  EXPECT_EQ(one["kdf"], "argon2id-v1");
  EXPECT_TRUE(one.contains("iters"));
  // Form decoding: %2B is "+", a bare "+" is a space.
  EXPECT_EQ(params("a%2Bb%40example.com")["kdf"], "pbkdf2-sha256");
  EXPECT_EQ(params("a+b%40example.com")["kdf"], "argon2id-v1");
  // Made-up answers are for addresses that were given; leaving the address out altogether is an
  // error.
  EXPECT_EQ(http->get("/api/v1/auth/params").error(), "bad_request");
}

TEST_F(ServerTest, EverythingButSignInNeedsALiveToken) {
  // A real token that is then revoked, so the last group of calls carries one that did work once.
  auto ann = sign_in(*http, kAnn, kAnnPassword);
  ASSERT_TRUE(server->revoke_tokens(kAnn).has_value());
  // The sign-in above was logged as well. Without clearing, its requests would be counted among
  // those lacking a token at the end.
  server->clear_requests();
  struct Case {
    const char* name;
    std::optional<std::string> token;
  };
  const Case tokens[] = {{"no token", std::nullopt}, {"unknown token", "AAAA"}, {"revoked token", ann.token}};
  // Several of these would fail anyway: "{}" lacks the members a folder or a trash request needs,
  // and no node is called "abc". Expecting 401 for all of them pins down that the token is checked
  // before the body and before the item.
  const std::pair<const char*, const char*> calls[] = {
      {"GET", "/api/v1/me"},         {"GET", "/api/v1/seq"},           {"GET", "/api/v1/nodes?parent=root"},
      {"POST", "/api/v1/nodes/folder"}, {"GET", "/api/v1/changes?since=0"}, {"POST", "/api/v1/auth/logout"},
      {"POST", "/api/v1/nodes/trash"}, {"PUT", "/api/v1/blobs/abc/0"},
  };
  for (const auto& t : tokens) {
    for (const auto& [method, path] : calls) {
      SCOPED_TRACE(std::string(t.name) + " " + method + " " + path);
      // GET goes out without a body, the other methods with an empty JSON object.
      auto r = http->call(method, path, std::string(method) == "GET" ? std::nullopt : std::optional("{}"), t.token);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.error(), "unauthorized");
    }
  }
  // The log shows what arrived: no header at all without a token.
  std::size_t without = 0;
  // Adds a bool, so each request without the header counts as 1. Three kinds of token times eight
  // calls make 24 requests, of which only the eight in the "no token" group lack it.
  for (const auto& r : server->requests()) without += !r.authorization.has_value();
  EXPECT_EQ(without, std::size(calls));
}

TEST_F(ServerTest, MalformedRequestsGetA400SayingWhatIsWrong) {
  auto ann = sign_in(*http, kAnn, kAnnPassword);
  const auto meta = folder_meta(ann.master, "x");
  // The brackets balance, so the text itself is well-formed JSON and a plain syntax error cannot
  // explain the refusal.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::optional<std::string> body;
    // Defaults for the many rows that are signed in and send JSON. A row that only wants to change
    // signed_in still has to write the type, since members are filled in order. An empty type
    // stands for sending none.
    std::string type = "application/json";
    bool signed_in = true;
  };
  // The lengths sit one byte off a limit. Sealing adds 28 bytes, so 27 cannot be sealed data at
  // all. A wrapped key is a 32-byte key plus 28, which is 60, so 59 is refused. A size of 29 fits
  // in a single chunk of 8388608, so a chunk count of 2 contradicts it. The auth key has to be
  // exactly 32 bytes, hence the 31.
  const Case cases[] = {
      {"login body not JSON", "POST", "/api/v1/auth/login", "{nope", "application/json", false},
      {"login body an array", "POST", "/api/v1/auth/login", "[]", "application/json", false},
      {"login member twice", "POST", "/api/v1/auth/login",
       R"({"auth_key":"a","auth_key":"b","device":"d","email":"e"})", "application/json", false},
      {"login without auth_key", "POST", "/api/v1/auth/login", R"({"device":"d","email":"e"})",
       "application/json", false},
      {"auth_key a number", "POST", "/api/v1/auth/login", R"({"auth_key":5,"device":"d","email":"e"})",
       "application/json", false},
      {"auth_key bad base64", "POST", "/api/v1/auth/login",
       json{{"auth_key", "abc"}, {"device", "d"}, {"email", kAnn}}.dump(), "application/json", false},
      {"auth_key of 31 bytes", "POST", "/api/v1/auth/login",
       json{{"auth_key", core::b64_encode(std::string(31, 'k'))}, {"device", "d"}, {"email", kAnn}}.dump(),
       "application/json", false},
      {"code a number", "POST", "/api/v1/auth/login",
       json{{"auth_key", core::b64_encode(std::string(32, 'k'))}, {"code", 123456}, {"device", "d"}, {"email", kAnn}}
           .dump(),
       "application/json", false},
      {"folder without meta", "POST", "/api/v1/nodes/folder", R"({"parent_id":null})"},
      {"folder meta not base64", "POST", "/api/v1/nodes/folder", R"({"meta":"%%%","parent_id":null})"},
      {"folder meta too short to be sealed", "POST", "/api/v1/nodes/folder",
       json{{"meta", core::b64_encode(std::string(27, 'm'))}, {"parent_id", nullptr}}.dump()},
      {"parent_id a number", "POST", "/api/v1/nodes/folder", json{{"meta", meta}, {"parent_id", 7}}.dump()},
      {"JSON sent as a form", "POST", "/api/v1/nodes/folder", json{{"meta", meta}}.dump(),
       "application/x-www-form-urlencoded"},
      {"JSON sent without a type", "POST", "/api/v1/nodes/folder", json{{"meta", meta}}.dump(), ""},
      {"multipart body", "POST", "/api/v1/nodes/folder",
       "--b\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n" + meta + "\r\n--b--\r\n",
       "multipart/form-data; boundary=b"},
      {"nested too deeply", "POST", "/api/v1/nodes/folder", R"({"meta":)" + deep + "}"},
      {"invalid UTF-8", "POST", "/api/v1/nodes/folder", "{\"meta\":\"\xff\xfe\"}"},
      {"listing without parent", "GET", "/api/v1/nodes", std::nullopt},
      {"feed cursor not a number", "GET", "/api/v1/changes?since=-1", std::nullopt},
      {"feed without cursor", "GET", "/api/v1/changes", std::nullopt},
      {"trash ids not a list", "POST", "/api/v1/nodes/trash", R"({"ids":"x"})"},
      {"trash ids empty", "POST", "/api/v1/nodes/trash", R"({"ids":[]})"},
      {"file size not a whole number", "POST", "/api/v1/nodes/file",
       json{{"chunk_count", 1}, {"chunk_size", 8388608}, {"meta", meta}, {"parent_id", nullptr},
            {"size", 1.5}, {"wrapped_key", core::b64_encode(std::string(60, 'w'))}}.dump()},
      {"file chunk count not matching its size", "POST", "/api/v1/nodes/file",
       json{{"chunk_count", 2}, {"chunk_size", 8388608}, {"meta", meta}, {"parent_id", nullptr},
            {"size", 29}, {"wrapped_key", core::b64_encode(std::string(60, 'w'))}}.dump()},
      {"wrapped key of the wrong length", "POST", "/api/v1/nodes/file",
       json{{"chunk_count", 0}, {"chunk_size", 8388608}, {"meta", meta}, {"parent_id", nullptr},
            {"size", 0}, {"wrapped_key", core::b64_encode(std::string(59, 'w'))}}.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http->call(c.method, c.path, c.body, c.signed_in ? std::optional(ann.token) : std::nullopt, c.type);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.error(), "bad_request");
    auto j = r.js();
    // Fatal, because the next line would throw if the body were not an object holding a message.
    ASSERT_TRUE(j.is_object());
    // A loose check that there is some real text, without tying the test to its wording.
    EXPECT_GT(j["message"].get<std::string>().size(), 5u);
  }
  // Still serving, and nothing was created.
  auto list = http->get("/api/v1/nodes?parent=root", ann.token);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.js()["nodes"].size(), 0u);
  // With a good token, an unknown path gives 404 and a known path with the wrong method gives 405,
  // so neither is reported as a malformed request.
  EXPECT_EQ(http->get("/api/v1/no/such/thing", ann.token).error(), "not_found");
  EXPECT_EQ(http->call("DELETE", "/api/v1/me", std::nullopt, ann.token).status, 405);
}

// Header names are matched in any case, and so is the word "Bearer".
TEST_F(ServerTest, HeaderNamesMatchInAnyCase) {
  auto ann = sign_in(*http, kAnn, kAnnPassword);
  // One body for all rows. The sealed name is the same each time, which is allowed: the server
  // does not refuse a second folder with identical meta.
  const auto body = json{{"meta", folder_meta(ann.master, "x")}, {"parent_id", nullptr}}.dump();
  struct Case {
    std::string_view name;
    // Complete "name: value" lines, passed on in the spelling under test.
    std::vector<std::string> headers;
    long status;
  };
  const Case cases[] = {
      {"lower case", {"content-type: application/json", "authorization: bearer " + ann.token}, 200},
      {"upper case", {"CONTENT-TYPE: application/json", "AUTHORIZATION: BEARER " + ann.token}, 200},
      {"mixed case", {"cOnTeNt-TyPe: application/json", "aUtHoRiZaTiOn: BeArEr " + ann.token}, 200},
      {"no token", {"content-type: application/json"}, 401},
      {"no type", {"authorization: bearer " + ann.token}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No token and an empty type are passed, so the client adds neither header itself and the
    // row's own lines are the only source of both.
    EXPECT_EQ(http->call("POST", "/api/v1/nodes/folder", body, std::nullopt, "", c.headers).status, c.status);
  }
  // Three rows succeeded, so three folders exist; the 401 and the 400 created nothing.
  EXPECT_EQ(http->get("/api/v1/nodes?parent=root", ann.token).js()["nodes"].size(), 3u);
}

TEST_F(ServerTest, FoldersListInCreationOrderWithFullRecords) {
  auto ann = sign_in(*http, kAnn, kAnnPassword);
  std::vector<std::string> top;
  // Neither alphabetical nor reversed, so a listing sorted by name could not pass for creation
  // order.
  for (const char* name : {"b", "a", "c"}) top.push_back(make_folder(ann, name)["id"]);
  // Goes into folder "a" and is left out of top, because the listing of the top level must not
  // show it.
  const auto inner = make_folder(ann, "inner", top[1]);
  // The parent is given as the word "root" but comes back as null, the one stored form for the top
  // level.
  const auto via_root = make_folder(ann, "via root", "root");
  EXPECT_TRUE(via_root["parent_id"].is_null());
  EXPECT_EQ(inner["parent_id"], top[1]);
  top.push_back(via_root["id"]);

  auto list = http->get("/api/v1/nodes?parent=root", ann.token).js()["nodes"];
  // Fatal, since the loop below uses the same index into top, which has four entries.
  ASSERT_EQ(list.size(), 4u);
  // Starting at 0 with a strict comparison demands that change numbers begin at 1 or above and
  // rise from each folder to the next.
  std::uint64_t last_seq = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& n = list[i];
    EXPECT_EQ(n["id"], top[i]);
    // The record is sent whole, with null or 0 where a folder has nothing to say. The eleven are
    // the ten members checked in this loop plus meta, so adding or dropping a member in the server
    // fails here.
    EXPECT_EQ(n.size(), 11u);
    EXPECT_TRUE(n["parent_id"].is_null());
    EXPECT_EQ(n["type"], "folder");
    EXPECT_TRUE(n["wrapped_key"].is_null());
    EXPECT_TRUE(n["deleted_at"].is_null());
    EXPECT_EQ(n["size"], 0);
    EXPECT_EQ(n["chunk_size"], 0);
    EXPECT_EQ(n["chunk_count"], 0);
    EXPECT_EQ(n["has_thumb"], false);
    EXPECT_GT(n["seq"].get<std::uint64_t>(), last_seq);
    last_seq = n["seq"];
    // Ids are limited to letters, digits, "-" and "_", which is why the tests can put them into
    // paths and queries without escaping.
    const auto& id = n["id"].get<std::string>();
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << id;
  }
  // The sealed name comes back byte for byte.
  auto opened = core::open_b64(ann.master, list[1]["meta"].get<std::string>());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), R"({"name":"a"})");

  auto nested = http->get("/api/v1/nodes?parent=" + top[1], ann.token).js()["nodes"];
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0], inner);
  // The account has one running change number for all its folders, nested or not. "inner" was the
  // fourth change and "via root" the fifth and last, so the current number is one more than
  // inner's.
  EXPECT_EQ(http->get("/api/v1/seq", ann.token).js()["seq"], inner["seq"].get<std::uint64_t>() + 1);

  // An unknown parent is an error rather than an empty list, both when listing and when creating.
  EXPECT_EQ(http->get("/api/v1/nodes?parent=nosuchfolder", ann.token).error(), "not_found");
  auto orphan = http->post("/api/v1/nodes/folder", {{"meta", folder_meta(ann.master, "o")}, {"parent_id", "nope"}},
                           ann.token);
  EXPECT_EQ(orphan.status, 404);
  EXPECT_EQ(orphan.error(), "not_found");
  // Another account sees none of it.
  auto tom = sign_in(*http, kTom, kTomPassword, *current_totp_code(kTomSecret));
  EXPECT_EQ(http->get("/api/v1/nodes?parent=root", tom.token).js()["nodes"].size(), 0u);
  // Tom gets the same answer for Ann's folder as for an id that does not exist.
  EXPECT_EQ(http->get("/api/v1/nodes?parent=" + top[1], tom.token).error(), "not_found");
}

// Each row installs one fault, tries to create a folder, then lists the folders to see whether the
// creation happened in spite of what the client was told. A failed request does not always mean
// that nothing was done.
TEST_F(ServerTest, InjectedFaultsAsAClientSeesThem) {
  auto ann = sign_in(*http, kAnn, kAnnPassword);
  const std::string list = "/api/v1/nodes?parent=root";
  struct Case {
    const char* name;
    Fault fault;
    // What libcurl itself reports. An HTTP error status is still CURLE_OK, a connection closed
    // without an answer is CURLE_GOT_NOTHING, and a body shorter than announced is
    // CURLE_PARTIAL_FILE.
    CURLcode code;
    long status;
    const char* error;  // the JSON code, or "" for no JSON body
    bool created;       // whether a folder creation took effect
  };
  // A plain drop loses the request before any work is done; with the extra true argument the
  // folder is made and only the answer is lost. A cut also happens after the work, so the client
  // sees status 200 and a broken body. The last two rows carry rules that do not match the
  // request, which is then served as usual.
  const Case cases[] = {
      {"status with an error body", Fault::with_status("POST", "/api/v1/nodes/folder", 503), CURLE_OK, 503,
       "unavailable", false},
      {"status with a code", Fault::with_status("*", "/api/v1/nodes/*", 429, "rate_limited"), CURLE_OK, 429,
       "rate_limited", false},
      {"non-JSON body", Fault::raw("*", "/api/v1/nodes/folder", 404, "gone"), CURLE_OK, 404, "", false},
      {"dropped before the answer", Fault::drop("*", "/api/v1/nodes/folder"), CURLE_GOT_NOTHING, 0, "", false},
      {"dropped after taking effect", Fault::drop("*", "/api/v1/nodes/folder", true), CURLE_GOT_NOTHING, 0, "",
       true},
      {"body cut short", Fault::cut("*", "/api/v1/nodes/folder"), CURLE_PARTIAL_FILE, 200, "", true},
      {"delay", Fault::delayed("*", "/api/v1/nodes/folder", 200ms), CURLE_OK, 200, "", true},
      {"another method is untouched", Fault::with_status("GET", "/api/v1/nodes/folder", 500), CURLE_OK, 200, "",
       true},
      {"another path is untouched", Fault::with_status("*", "/api/v1/nodes/folde?/x", 500), CURLE_OK, 200, "",
       true},
  };
  // Running total of folders that should exist, since all rows share one account. It stays 0
  // through the first four rows and then grows by one a row, to 5 at the end.
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules that never matched are not used up. Without this, the one left over from an earlier
    // row would still be in place for the next.
    server->clear_faults();
    server->add_fault(c.fault);
    auto r = http->post("/api/v1/nodes/folder", {{"meta", folder_meta(ann.master, c.name)}, {"parent_id", nullptr}},
                        ann.token);
    EXPECT_EQ(r.code, c.code) << curl_easy_strerror(r.code);
    // After CURLE_GOT_NOTHING there is no status line to compare.
    if (c.code != CURLE_GOT_NOTHING) {
      EXPECT_EQ(r.status, c.status);
    }
    // Leaves out the cut answer, whose JSON is incomplete. In the raw row the body is "gone",
    // which is not JSON, and error() is then expected to be "".
    if (c.code == CURLE_OK && c.status >= 400) {
      EXPECT_EQ(r.error(), c.error);
    }
    expected += c.created;
    // The next request is served normally (the rule was used up, or never matched).
    auto after = http->get(list, ann.token);
    ASSERT_EQ(after.status, 200);
    EXPECT_EQ(after.js()["nodes"].size(), expected);
    const auto log = server->requests();
    ASSERT_GE(log.size(), 2u);
    // The last entry is the listing made just above, so the one before it is the folder request.
    const auto& rec = log[log.size() - 2];
    EXPECT_EQ(rec.path, "/api/v1/nodes/folder");
    // The log has 0 for a request that got no answer. A cut answer is logged with its 200, because
    // the status line did go out.
    EXPECT_EQ(rec.status, c.code == CURLE_GOT_NOTHING ? 0 : c.status);
  }

  // A rule for several requests, then normal service.
  server->clear_faults();
  // Fails twice and then steps aside: 500, 500, 200. The rule names the path without a query, yet
  // it matches a request ending in "?parent=root".
  server->add_fault(Fault::with_status("GET", "/api/v1/nodes", 500).repeat(2));
  EXPECT_EQ(http->get(list, ann.token).status, 500);
  EXPECT_EQ(http->get(list, ann.token).status, 500);
  EXPECT_EQ(http->get(list, ann.token).status, 200);
}

// Looks at the same faults through the core's own client, which has to sort them into two kinds:
// no usable answer at all (Transport) or a complete answer that says no (Server).
TEST_F(ServerTest, TheCoreClientSeesDropsAndCutsAsTransportErrors) {
  auto ann = sign_in(*http, kAnn, kAnnPassword);
  auto client = core::with_token(core::new_api_client(server->base_url()), ann.token);
  for (auto kind : {FaultKind::Drop, FaultKind::Cut}) {
    SCOPED_TRACE(static_cast<int>(kind));
    server->add_fault(Fault::make("GET", "/api/v1/nodes", kind));
    auto r = core::list_children(client, "root");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, core::ApiError::Kind::Transport) << r.error().message();
    // The rule was good for one request, so the same client object must recover on its next call.
    EXPECT_TRUE(core::list_children(client, "root").has_value());
  }
  // A complete answer whose body is not the API's JSON. It still counts as a Server error and
  // keeps its status, and the missing error code is replaced by the general "error".
  server->add_fault(Fault::raw("*", "/api/v1/nodes", 404, "Not Found"));
  auto r = core::list_children(client, "root");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, core::ApiError::Kind::Server);
  ASSERT_NE(r.error().reply(), nullptr);
  EXPECT_EQ(r.error().reply()->status, 404);
  EXPECT_EQ(r.error().reply()->code, "error");
}

TEST_F(ServerTest, AccountSwitches) {
  auto ann = sign_in(*http, kAnn, kAnnPassword);
  // Derived before the override further down changes what the server says about the key
  // derivation. The same keys then serve for both login bodies.
  const auto keys = derive_keys(*http, kAnn, kAnnPassword);

  ASSERT_TRUE(server->suspend(kAnn, "Your account is suspended.").has_value());
  // Suspension stops a session that is already open as well as a new sign-in with the right key,
  // and both show the text passed to suspend().
  for (const auto& r : {http->get("/api/v1/me", ann.token),
                        http->post("/api/v1/auth/login", login_body(kAnn, keys.auth_b64))}) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.error(), "account_suspended");
    EXPECT_EQ(r.js()["message"], "Your account is suspended.");
  }
  // Passing no message lifts the suspension. The old token works again, so suspending did not
  // revoke it.
  ASSERT_TRUE(server->suspend(kAnn, std::nullopt).has_value());
  EXPECT_EQ(http->get("/api/v1/me", ann.token).status, 200);

  ASSERT_TRUE(server->set_quota(kAnn, 12345).has_value());
  ASSERT_TRUE(server->set_plan(kAnn, "Plus").has_value());
  auto me = http->get("/api/v1/me", ann.token).js();
  EXPECT_EQ(me["quota"], 12345);
  EXPECT_EQ(me["plan"]["name"], "Plus");
  EXPECT_EQ(http->get("/api/v1/seq", ann.token).js()["locked"], false);
  ASSERT_TRUE(server->set_locked(kAnn, true).has_value());
  EXPECT_EQ(http->get("/api/v1/seq", ann.token).js()["locked"], true);

  // Replaces the stored derivation parameters in the answer with whatever the test wants, here a
  // kdf that the tests use nowhere else, so a client can be shown something it does not support.
  AuthOverride odd;
  odd.kdf = "scrypt";
  odd.salt = "c2FsdA";
  odd.iters = std::optional<std::uint32_t>{};  // left out
  ASSERT_TRUE(server->set_auth_override(kAnn, odd).has_value());
  auto params = http->get("/api/v1/auth/params?email=ann%40example.com").js();
  // Compares the whole object, which proves that "iters" is absent and not merely null.
  EXPECT_EQ(params, json({{"kdf", "scrypt"}, {"salt", "c2FsdA"}}));
  ASSERT_TRUE(server->set_auth_override(kAnn, {}).has_value());

  // Wraps a master key of 31 bytes, one short of the usual 32, so that a client can be given a key
  // that opens correctly but has the wrong length. The password is needed for this, and a wrong
  // one is refused.
  ASSERT_TRUE(server->reseal_master(kAnn, kAnnPassword, 31).has_value());
  EXPECT_FALSE(server->reseal_master(kAnn, "wrong password", 31).has_value());
  auto login = http->post("/api/v1/auth/login", login_body(kAnn, keys.auth_b64)).js();
  // The login still succeeds with the earlier keys. The key-encryption key derived from the
  // password opens the new wrapping, and only the length of the content gives it away.
  auto opened = core::open_b64(keys.kek, login["wrapped_master"].get<std::string>());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->size(), 31u);

  // The switches report an unknown address as an error; they do not create the account.
  EXPECT_FALSE(server->set_quota("nobody@example.com", 1).has_value());
}

TEST_F(ServerTest, ControlRoutesOverHttp) {
  auto ann = sign_in(*http, kAnn, kAnnPassword);
  // Empties the log, which already holds the sign-in, so the count of three further down is exact.
  EXPECT_EQ(http->call("DELETE", "/__test/log").status, 204);
  EXPECT_EQ(http->post("/__test/faults", {{"method", "GET"}, {"path", "/api/v1/me"}, {"kind", "drop"}}).status, 204);
  EXPECT_EQ(http->get("/__test/faults").js()["faults"].size(), 1u);
  EXPECT_EQ(http->get("/api/v1/me", ann.token).code, CURLE_GOT_NOTHING);
  EXPECT_EQ(http->get("/api/v1/me", ann.token).status, 200);

  // Control requests are not logged. The drop came on a kept-alive connection, so
  // libcurl sent the request once more by itself, and that was dropped too.
  auto log = http->get("/__test/log").js()["requests"];
  ASSERT_EQ(log.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(log[i]["fault"], "drop");
    EXPECT_EQ(log[i]["status"], 0);
  }
  EXPECT_EQ(log[2]["fault"], "");
  EXPECT_EQ(log[2]["status"], 200);
  // The log keeps the header as it arrived, with the word "Bearer" in front of the token.
  EXPECT_EQ(log[2]["authorization"], "Bearer " + ann.token);
  EXPECT_EQ(log[2]["method"], "GET");

  // The address is in capitals to show that the control routes normalise it too. A null message
  // two lines on lifts the suspension, like passing no message to suspend().
  EXPECT_EQ(http->post("/__test/account/suspend", {{"email", "ANN@example.com"}, {"message", "Stopped."}}).status, 204);
  EXPECT_EQ(http->get("/api/v1/me", ann.token).js()["message"], "Stopped.");
  EXPECT_EQ(http->post("/__test/account/suspend", {{"email", kAnn}, {"message", nullptr}}).status, 204);
  // Over HTTP, null means that the member is left out of the answer; it is not sent as null.
  EXPECT_EQ(http->post("/__test/account/auth-params", {{"email", kAnn}, {"iters", nullptr}}).status, 204);
  EXPECT_FALSE(http->get("/api/v1/auth/params?email=ann%40example.com").js().contains("iters"));
  EXPECT_EQ(http->post("/__test/account/revoke", {{"email", kAnn}}).status, 204);
  EXPECT_EQ(http->get("/api/v1/me", ann.token).status, 401);

  // Answers 200 with a body, unlike the control calls above that return 204, because the caller
  // needs the backup codes. They are there because a totp_secret was given. The kdf goes by the
  // short name "pbkdf2" here, while the parameter answer says "pbkdf2-sha256".
  auto made = http->post("/__test/accounts", {{"email", "new@example.com"}, {"password", "pw"}, {"kdf", "pbkdf2"},
                                              {"totp_secret", kTomSecret}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.js()["backup_codes"].size(), 10u);
  auto state = http->get("/__test/account?email=new%40example.com").js();
  // Making an account does not sign it in.
  EXPECT_EQ(state["tokens"], 0);
  EXPECT_EQ(http->get("/__test/totp?secret=" + std::string(kTomSecret)).js()["code"], *current_totp_code(kTomSecret));

  // Each rule has one unusable value: an unknown kind, a number that is no HTTP status, and a
  // count that is text.
  for (const auto& bad : {json{{"kind", "boom"}}, json{{"status", 42}}, json{{"times", "x"}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(http->post("/__test/faults", bad).status, 400);
  }
  // An unknown account named in a control body is a bad request, not a 404.
  EXPECT_EQ(http->post("/__test/account/wipe", {{"email", "nobody@example.com"}}).status, 400);
}

// Which endpoint a request reaches, and what a wrong method or path gets.
TEST_F(ServerTest, RequestsFindTheirEndpointByPathThenMethod) {
  auto ann = sign_in(*http, kAnn, kAnnPassword);
  // A real node, so the rows that use it can fail only over the method or the action, never for
  // want of the item.
  const std::string id = make_folder(ann, "f")["id"];
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    bool signed_in;
    long status;
    std::string message;  // the error's text, when one is expected
  };
  const std::string endpoint = "There is no such endpoint.";
  const std::string item = "There is no such item.";
  const std::string method = "This endpoint does not take that method.";
  const std::string route = "There is no such control route.";
  // The rows fix the order of the checks. Inside the API the token comes first, so an unsigned GET
  // of logout is 401 and not 405. "bad!id" has a character that ids never contain, so it is
  // refused as an item. Pre-signed addresses and control routes need no token, and a control route
  // answers a wrong method with 404 where the others say 405.
  const Case cases[] = {
      {"the front page", "GET", "/", false, 200, ""},
      {"the front page takes only GET", "POST", "/", false, 405, method},
      {"a listing", "GET", "/api/v1/nodes?parent=root", true, 200, ""},
      {"a fixed name is never a node id", "PATCH", "/api/v1/nodes/folder", true, 405, method},
      {"an action by the wrong method", "GET", "/api/v1/nodes/" + id + "/complete", true, 405, method},
      {"an action on what is no node id", "POST", "/api/v1/nodes/bad!id/complete", true, 404, item},
      {"a blob of what is no node id", "GET", "/api/v1/blobs/bad!id/0", true, 404, item},
      {"a blob by the wrong method", "DELETE", "/api/v1/blobs/" + id + "/0", true, 405, method},
      {"the token is checked before the method", "GET", "/api/v1/auth/logout", false, 401, ""},
      {"an unknown action", "POST", "/api/v1/nodes/" + id + "/polish", true, 404, endpoint},
      {"an unknown area", "GET", "/api/v1/nope", true, 404, endpoint},
      {"outside the API", "GET", "/elsewhere", false, 404, endpoint},
      {"a pre-signed address by the wrong method", "DELETE", "/presigned/x", false, 405, method},
      {"a control route by the wrong method", "PUT", "/__test/log", false, 404, route},
      {"an unknown control route", "GET", "/__test/nope", false, 404, route},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // PATCH, POST and PUT carry an empty JSON object, while GET and DELETE go without a body.
    const bool with_body = std::string(c.method) != "GET" && std::string(c.method) != "DELETE";
    auto r = http->call(c.method, c.path, with_body ? std::optional<std::string>("{}") : std::nullopt,
                        c.signed_in ? std::optional(ann.token) : std::nullopt);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.js()["message"], c.message) << r.body;
    }
  }
  // A POST to the control routes reads its body, and the account it names, first.
  EXPECT_EQ(http->post("/__test/nope", json::object()).status, 400);
  EXPECT_EQ(http->post("/__test/nope", {{"email", kAnn}}).js()["message"], route);
}

TEST_F(ServerTest, AnswerModesAndEditsOverHttp) {
  auto ann = sign_in(*http, kAnn, kAnnPassword);
  // 3000 bytes in pieces of 1024 make three chunks, of 1024, 1024 and 952 bytes before sealing.
  const auto f = seal_file(ann.master, "f", std::string(3000, 'z'), 1024);
  // Registers the file but uploads none of its chunks, so it stays "pending" to the end. The state
  // check and the clock step further down both depend on that.
  const auto id = http->post("/api/v1/nodes/file", new_file_body(f), ann.token).js()["id"].get<std::string>();
  // For control calls that answer with an empty 204. The ones that return a body or are meant to
  // fail are posted directly.
  const auto control = [&](const std::string& route, const json& body) {
    auto r = http->post("/__test/" + route, body);
    EXPECT_EQ(r.status, 204) << route << ": " << r.body;
  };

  control("transfer", {{"mode", "presigned"}, {"expires_in", 100}});
  auto target = http->post("/api/v1/nodes/" + id + "/upload-url", {{"index", 0}}, ann.token).js();
  // A pre-signed address stands on its own, so the client is told not to send its token. The PUT
  // below accordingly passes none.
  EXPECT_EQ(target["auth"], false);
  EXPECT_TRUE(target["url"].get<std::string>().starts_with(server->base_url() + "/presigned/"));
  EXPECT_EQ(server->transfer().expires_in, 100u);
  // Ends the address handed out above at once, although its 100 seconds are not over.
  control("transfer/expire-now", json::object());
  EXPECT_EQ(http->call("PUT", target["url"], f.chunks[0], std::nullopt, "application/octet-stream").error(), "expired");
  control("transfer", {{"mode", "relative"}, {"batches", false}});
  // With batches switched off, asking for a range is answered like an unknown endpoint, while
  // asking for one index still works. Relative addresses lead back to the API, so the token is
  // wanted again.
  EXPECT_EQ(http->post("/api/v1/nodes/" + id + "/upload-url", {{"from", 0}, {"to", 2}}, ann.token).status, 404);
  EXPECT_EQ(http->post("/api/v1/nodes/" + id + "/upload-url", {{"index", 0}}, ann.token).js()["auth"], true);

  make_folder(ann, "one");
  make_folder(ann, "two");
  // One node a page, with at least two folders to report, so the first page has to say that more
  // follows.
  control("feed", {{"page_size", 1}});
  auto page = http->get("/api/v1/changes?since=0", ann.token).js();
  EXPECT_EQ(page["nodes"].size(), 1u);
  EXPECT_EQ(page["more"], true);
  control("feed", {{"page_size", 1000}, {"omit_purged", true}});
  // Left out entirely rather than sent as an empty list, which is how an answer without that
  // member looks to a client.
  EXPECT_FALSE(http->get("/api/v1/changes?since=0", ann.token).js().contains("purged"));
  control("seq", {{"mode", "not_found"}});
  EXPECT_EQ(http->get("/api/v1/seq", ann.token).status, 404);
  control("seq", {{"mode", "normal"}});
  EXPECT_EQ(http->post("/__test/seq", {{"mode", "sideways"}}).status, 400);

  // Puts a node in without the checks of the ordinary routes: the type is one the other tests
  // never create, and "x" could not pass as sealed meta there.
  auto inserted = http->post("/__test/nodes/insert", {{"email", kAnn}, {"node", {{"type", "note"}, {"meta", "x"}}}});
  ASSERT_EQ(inserted.status, 200) << inserted.body;
  const auto note = inserted.js()["node"]["id"].get<std::string>();
  EXPECT_EQ(http->get("/__test/nodes?email=ann%40example.com&id=" + note).js()["state"], "live");
  EXPECT_EQ(http->get("/__test/nodes?email=ann%40example.com&id=" + id).js()["state"], "pending");
  // Read before the purge, so the feed from this point on has the purge to report and not the
  // earlier changes.
  const auto before = http->get("/api/v1/seq", ann.token).js()["seq"].get<std::uint64_t>();
  control("nodes/purge", {{"email", kAnn}, {"id", note}});
  // Undoes the setting made above. While it was on, the purge would not have shown in the feed.
  control("feed", json::object({{"omit_purged", false}}));
  EXPECT_EQ(http->get("/api/v1/changes?since=" + std::to_string(before), ann.token).js()["purged"],
            json::array({note}));
  // Drops the record that something was purged, and the same feed request then no longer mentions
  // it.
  control("tombstones/drop", {{"email", kAnn}});
  EXPECT_FALSE(http->get("/api/v1/changes?since=" + std::to_string(before), ann.token).js().contains("purged"));

  control("account/quota", {{"email", kAnn}, {"quota", 5}});
  control("account/plan", {{"email", kAnn}, {"plan", "Pro"}});
  auto me = http->get("/api/v1/me", ann.token).js();
  EXPECT_EQ(me["quota"], 5);
  EXPECT_EQ(me["plan"]["name"], "Pro");
  control("account/locked", {{"email", kAnn}, {"locked", true}});
  EXPECT_EQ(http->get("/api/v1/seq", ann.token).js()["locked"], true);
  // 25 hours, or 90000 seconds, passed without waiting. That is long enough for the unfinished
  // upload to be cleared away.
  control("clock", {{"advance", 25 * 3600}});
  EXPECT_EQ(http->get("/__test/nodes?email=ann%40example.com&id=" + id).status, 404);  // pending upload collected
  control("account/wipe", {{"email", kAnn}});
  EXPECT_GT(http->get("/__test/account?email=ann%40example.com").js()["wiped_at"].get<std::int64_t>(), 0);
  EXPECT_EQ(http->get("/api/v1/nodes?parent=root", ann.token).js()["nodes"].size(), 0u);
}

// This server has no accounts, yet the parameter request still gets 200 because unknown addresses
// are answered too. The control paths behave as if they did not exist.
TEST(ServerNoControlTest, ControlRoutesAreOffUnlessAsked) {
  ServerOptions opt;
  opt.test_control = false;
  auto server = TestServer::start(std::move(opt));
  ASSERT_TRUE(server.has_value()) << server.error();
  Http http((*server)->base_url());
  EXPECT_EQ(http.get("/__test/log").status, 404);
  EXPECT_EQ(http.post("/__test/faults", {{"kind", "drop"}}).status, 404);
  EXPECT_EQ(http.get("/api/v1/auth/params?email=x").status, 200);
  EXPECT_NE(http.get("/").body.find("test server"), std::string::npos);  // the page a browser link opens
}

TEST_F(ServerTest, BodiesUpToOneSealedChunkAreAccepted) {
  auto ann = sign_in(*http, kAnn, kAnnPassword);
  const std::uint64_t chunk = 8388608;
  // The size counts sealed bytes: one full chunk of 8388608 plus the 28 that sealing adds, which
  // still makes a chunk count of 1.
  auto made = http->post("/api/v1/nodes/file",
                         {{"chunk_count", 1}, {"chunk_size", chunk}, {"has_thumb", false},
                          {"meta", folder_meta(ann.master, "f")}, {"parent_id", nullptr}, {"size", chunk + 28},
                          {"wrapped_key", core::seal_b64(ann.master, std::string(32, 'k'))}},
                         ann.token);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string path = "/api/v1/blobs/" + made.js()["id"].get<std::string>() + "/0";
  // One byte over the limit: 8388608 + 28 + 1 = 8388637. The exact maximum, 8388636, is then
  // accepted at the same address, so the refusal did not spoil the upload.
  auto big = http->call("PUT", path, std::string(8388637, 'x'), ann.token, "application/octet-stream");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.error(), "payload_too_large");
  EXPECT_EQ(http->call("PUT", path, std::string(8388636, 'x'), ann.token, "application/octet-stream").status, 204);
}

TEST_F(ServerTest, ABodyCutShortIsRefusedAndTheServerGoesOn) {
  // Headers that promise 100 bytes, 40 of them, then the connection closes.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(server->port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string head =
      "PUT /api/v1/blobs/x/0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: 100\r\n\r\n" + std::string(40, 'b');
  ASSERT_EQ(::send(sock, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ::shutdown(sock, SHUT_WR);
  // The sending side is closed by now, so the server sees the end of the stream at 40 of 100 bytes
  // instead of waiting for more. The entry appears only once the server has dealt with the
  // request, hence the polling, for up to 500 times 10 ms, or about 5 seconds.
  std::vector<RequestRecord> log;
  for (int i = 0; i < 500 && log.empty(); ++i) {
    log = server->requests();
    if (log.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(sock);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "PUT");
  // The request had no token either, so 400 rather than 401 shows that the broken body was noticed
  // first.
  EXPECT_EQ(log[0].status, 400);
  EXPECT_EQ(http->get("/api/v1/auth/params?email=x").status, 200);
}

TEST_F(ServerTest, AbsurdBodyLengthsAreRefusedWithoutWaiting) {
  struct Case {
    const char* length;
    long status;
  };
  // A proper number that is too large gives 413; a negative one, or one with letters after it, is
  // no length at all and gives 400.
  for (const auto& c : {Case{"99999999999999", 413}, Case{"-5", 400}, Case{"12abc", 400}}) {
    SCOPED_TRACE(c.length);
    // The header claims far more than is sent; the answer must not wait for it.
    Http raw(server->base_url());
    // The extra header takes the place of the Content-Length that libcurl would have worked out
    // for the two bytes of "{}".
    auto r = raw.call("POST", "/api/v1/auth/login", "{}", std::nullopt, "application/json",
                      {std::string("Content-Length: ") + c.length});
    EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_EQ(http->get("/api/v1/auth/params?email=x").status, 200);
}

TEST_F(ServerTest, ManyClientsAtOnce) {
  auto ann = sign_in(*http, kAnn, kAnnPassword);
  // 80 folders in all. The checks at the end use the product, so both numbers can be changed
  // freely.
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> failures{0};
  {
    // Leaving this block destroys the vector, and each jthread joins as it goes. The failures are
    // therefore read only after all the work is done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is copied because the loop variable moves on. The rest is taken by
      // reference and outlives the threads.
      threads.emplace_back([&, t] {
        // Each thread has its own client; they share just the token and the master key, which they
        // only read.
        Http mine(server->base_url());
        for (int i = 0; i < kEach; ++i) {
          auto r = mine.post("/api/v1/nodes/folder",
                             {{"meta", folder_meta(ann.master, std::to_string(t * 100 + i))}, {"parent_id", nullptr}},
                             ann.token);
          if (r.status != 200) ++failures;
          if (mine.get("/api/v1/nodes?parent=root", ann.token).status != 200) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  auto nodes = http->get("/api/v1/nodes?parent=root", ann.token).js()["nodes"];
  ASSERT_EQ(nodes.size(), static_cast<std::size_t>(kThreads * kEach));
  // A change number given out twice would make the set smaller than the list. 80 different numbers
  // with 80 as the highest also means that none was skipped, given that counting starts at 1.
  std::set<std::uint64_t> seqs;
  for (const auto& n : nodes) seqs.insert(n["seq"].get<std::uint64_t>());
  EXPECT_EQ(seqs.size(), nodes.size());
  EXPECT_EQ(*seqs.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
}

#ifdef SARVO_TESTSERVER_PATH
// The program as a script or a harness runs it.
TEST(ServerProgramTest, PrintsWhereItListensAndStopsOnSigterm) {
  const test_support::TempDir tmp("sarvo-testserver");
  const auto dir = tmp.path();
  const auto out_path = dir / "out.txt";
  // The child turns its standard output into a file and becomes the server program; the parent
  // follows that file to learn the port and the backup codes.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::FILE* out = std::freopen(out_path.c_str(), "w", stdout);
    // _exit() ends the child at once, without running the exit handlers and output flushing it
    // inherited from the test process. 126 means the redirection failed, and 127 that the program
    // could not be started.
    if (!out) ::_exit(126);
    ::execl(SARVO_TESTSERVER_PATH, SARVO_TESTSERVER_PATH, "--listen", "127.0.0.1:0", "--account",
            "ann@example.com:pass:word:pbkdf2", "--totp-secret", kTomSecret, "--seed-folder", "Documents",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string first, second;
  // Reads the file afresh every 20 ms, for about 10 seconds at most. Port 0 lets the system pick a
  // free port, so the printed line is the only way to learn it. Waiting for the second line
  // ensures that the first is complete.
  for (int i = 0; i < 500 && second.empty(); ++i) {
    std::ifstream in(out_path);
    std::getline(in, first);
    std::getline(in, second);
    if (second.empty()) std::this_thread::sleep_for(20ms);
  }
  // Fatal, because the port is cut out of this line next and std::stoi throws if there are no
  // digits.
  ASSERT_TRUE(first.starts_with("listening on http://127.0.0.1:")) << first;
  const int port = std::stoi(first.substr(std::string("listening on http://127.0.0.1:").size()));
  EXPECT_GT(port, 0);
  EXPECT_TRUE(second.starts_with("backup codes for ann@example.com: ")) << second;
  // The text after the last space is one backup code, which spares the test from computing a
  // current one for the sign-in.
  const auto code = second.substr(second.rfind(' ') + 1);

  Http http("http://127.0.0.1:" + std::to_string(port));
  // The password holds a ":", the last field named the kdf; control routes are off.
  auto ann = sign_in(http, kAnn, "pass:word", code);
  auto nodes = http.get("/api/v1/nodes?parent=root", ann.token).js()["nodes"];
  // The folder asked for with --seed-folder, whose name has to open under the master key just
  // obtained at sign-in.
  ASSERT_EQ(nodes.size(), 1u);
  auto name = core::open_b64(ann.master, nodes[0]["meta"].get<std::string>());
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(std::string(name->begin(), name->end()), R"({"name":"Documents"})");
  EXPECT_EQ(http.get("/__test/log").status, 404);

  // SIGUSR1 reports the work done so far (the benchmarks' figures).
  ::kill(pid, SIGUSR1);
  std::string report;
  // A line counts only if reading it did not reach the end of the file, which means its newline is
  // already there. A report caught half written is passed over and read whole on a later try.
  for (int i = 0; i < 500 && report.empty(); ++i) {
    std::ifstream in(out_path);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("served ") && !in.eof()) report = line;
    if (report.empty()) std::this_thread::sleep_for(20ms);
  }
  // The character class lets "e" and "-" through because a very short time may be printed like
  // 1.5e-05.
  EXPECT_TRUE(std::regex_match(report, std::regex(R"(served [0-9]+ requests, handlers busy [0-9.e-]+ s)"))) << report;

  ::kill(pid, SIGTERM);
  // The starting value does not read as a normal exit, so if the program is still running after
  // all the tries, the branch below kills it and collects it.
  int status = -1;
  for (int i = 0; i < 500; ++i) {
    // With WNOHANG the call returns 0 while the child runs and its pid once it has ended, so a
    // server that ignores SIGTERM holds the test up for about 10 seconds, not for ever.
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(20ms);
  }
  if (!WIFEXITED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status));
  // SIGTERM has to lead to an orderly exit with code 0; dying from the signal itself would already
  // fail the check above.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace sarvo::testserver
