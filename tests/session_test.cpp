// Sign-in and the session's readers, against the in-process test server.
#include "core/src/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/crypto.h"
#include "core/src/progress.h"
#include "testserver/server.h"

namespace sarvo::core {
namespace {

using testserver::CommandLineAccount;
using testserver::AuthOverride;
using testserver::Fault;
using testserver::FaultKind;
using testserver::RequestRecord;

constexpr char kEmail[] = "ann@example.com";
constexpr char kPassword[] = "correct horse";
constexpr char kTotpEmail[] = "tom@example.com";
constexpr char kTotpPassword[] = "battery staple";
// The same secret goes to the server's account and to current_totp_code, so the code computed in
// the two-step test is one the server accepts.
constexpr char kTotpSecret[] = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
constexpr char kDevice[] = "Sarvo Desktop 0.1.1 (test-host)";

CommandLineAccount account(std::string email, std::string password,
                    std::optional<std::string> totp_secret = std::nullopt) {
  CommandLineAccount spec;
  spec.email = std::move(email);
  spec.password = std::move(password);
  spec.kdf = "pbkdf2";
  spec.totp_secret = std::move(totp_secret);
  return spec;
}

Fault status_fault(std::string path, int status, std::string code) {
  return Fault::with_status("*", std::move(path), status, std::move(code), "refused");
}
Fault raw_fault(std::string path, int status, std::string body) {
  return Fault::raw("*", std::move(path), status, std::move(body));
}

// GoogleTest builds a new fixture for each test, so each has its own server and nothing changed on
// it reaches the next test. Within one test, recorded requests and faults pile up, so the
// table-driven tests clear them per row.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::ServerOptions options;
    options.accounts.push_back(account(kEmail, kPassword));
    options.accounts.push_back(account(kTotpEmail, kTotpPassword, kTotpSecret));
    auto started = testserver::TestServer::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    url_ = server_->base_url();
    server_->clear_requests();
  }

  // The path is compared whole and without the query, which a record holds apart. The result holds
  // copies in the order recorded, so posts[0] is the earlier of two requests.
  std::vector<RequestRecord> requests_to(std::string_view method, std::string_view path) const {
    std::vector<RequestRecord> found;
    for (auto& r : server_->requests())
      if (r.method == method && r.path == path) found.push_back(r);
    return found;
  }

  // Returns null after a failed sign-in. ASSERT macros need a function returning void, so this one
  // records the failure with EXPECT, and the caller has to assert on the pointer before using it.
  std::shared_ptr<UserSession> signed_in() {
    auto session = sign_in(url_, kEmail, kPassword, kDevice, std::nullopt);
    EXPECT_TRUE(session) << (session ? "" : session.error().message());
    return session ? *session : nullptr;
  }

  std::unique_ptr<testserver::TestServer> server_;
  std::string url_;
};

// The value of `name` in a raw query, percent-decoded.
std::string query_value(std::string_view query, std::string_view name) {
  // The '=' is part of the prefix so that only a whole name matches: "email" must not match
  // "email2=x".
  const std::string prefix = std::string(name) + "=";
  // Takes the parts between '&' in turn. The last part ends at the query's size, so the loop stops
  // after it: in "a=1&b=2", 7 bytes long, parts start at 0 and 4, then start is 8.
  for (std::size_t start = 0; start <= query.size();) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const auto part = query.substr(start, end - start);
    if (part.starts_with(prefix)) {
      std::string out;
      for (std::size_t i = prefix.size(); i < part.size(); ++i) {
        // An escape needs two characters after the '%': in "%40" the digits read in base 16 give
        // 64, which is '@', and i skips them. Decoding goes byte by byte, so a UTF-8 character
        // sent as several escapes comes out whole.
        if (part[i] == '%' && i + 2 < part.size()) {
          out.push_back(static_cast<char>(std::stoi(std::string(part.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(part[i] == '+' ? ' ' : part[i]);
        }
      }
      return out;
    }
    start = end + 1;
  }
  return "<absent>";
}

// nlohmann::json keeps object members sorted by key, so the names come out in byte order whatever
// order the text had. A test that cares about the order sent has to compare the raw body too.
std::vector<std::string> member_names(const nlohmann::json& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

// The account is registered under the normalised address while sign_in gets the typed one. Both
// requests are checked, since the address goes out in the query of the first and in the body of
// the second.
TEST_F(SessionTest, AddressIsTrimmedAndFullyLowerCasedInRequestsAndSession) {
  // U+0130 lower-cases to "i" + U+0307 under full case mapping.
  const std::string typed = " \t\xC4\xB0NGE@Example.COM \n";
  // The bytes C4 B0 become 69 CC 87, which lower-casing ASCII letters alone would not give. The
  // \x87 escape ends at the 'n' because that is not a hex digit; a letter from a to f would be
  // taken into it.
  const std::string expected = "i\xCC\x87nge@example.com";
  ASSERT_TRUE(server_->add_account(account(expected, kPassword)));
  server_->clear_requests();

  auto session = sign_in(url_, typed, kPassword, kDevice, std::nullopt);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ((*session)->email, expected);
  EXPECT_EQ((*session)->client.base_url, url_);
  EXPECT_TRUE((*session)->client.token.has_value());

  const auto params = requests_to("GET", "/api/v1/auth/params");
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(query_value(params[0].query, "email"), expected);
  const auto login = requests_to("POST", "/api/v1/auth/login");
  ASSERT_EQ(login.size(), 1u);
  const auto body = nlohmann::json::parse(login[0].body);
  EXPECT_EQ(body["email"], expected);
  EXPECT_EQ(body["device"], kDevice);
}

// The rows run in order against one server: a backup code is accepted once, so the row that
// repeats it has to come after the row that spends it. A right password without a code gives
// TotpRequired, a refused code BadTotp.
TEST_F(SessionTest, LoginBodyMembersAndTwoStepOutcomes) {
  struct Case {
    std::string name;
    // None and empty are different inputs: none leaves "code" out of the body, while an empty
    // string is sent and refused as a wrong code.
    std::optional<std::string> code;
    std::vector<std::string> members;  // of the login body, in the order sent
    std::optional<SessionError::Kind> error;
  };
  const auto valid = testserver::current_totp_code(kTotpSecret);
  ASSERT_TRUE(valid) << valid.error();
  const auto backup = server_->backup_codes(kTotpEmail);
  ASSERT_FALSE(backup.empty());
  const std::vector<std::string> without_code = {"auth_key", "device", "email"};
  const std::vector<std::string> with_code = {"auth_key", "code", "device", "email"};
  const std::vector<Case> cases = {
      {"no code", std::nullopt, without_code, SessionError::Kind::TotpRequired},
      {"empty code is still sent", "", with_code, SessionError::Kind::BadTotp},
      {"wrong code", "12345", with_code, SessionError::Kind::BadTotp},
      {"current code", *valid, with_code, std::nullopt},
      {"backup code", backup[0], with_code, std::nullopt},
      {"backup code again", backup[0], with_code, SessionError::Kind::BadTotp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear_requests();
    auto session = sign_in(url_, kTotpEmail, kTotpPassword, kDevice, c.code);
    if (c.error) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().kind, *c.error);
    } else {
      ASSERT_TRUE(session) << session.error().message();
    }
    const auto login = requests_to("POST", "/api/v1/auth/login");
    // One login request per attempt, refused or not: sign_in does not retry by itself.
    ASSERT_EQ(login.size(), 1u);
    auto body = nlohmann::json::parse(login[0].body);
    EXPECT_EQ(member_names(body), c.members);
    EXPECT_EQ(login[0].body, json_compact(body)) << "compact, members in byte order";
    if (c.code) {
      EXPECT_EQ(body["code"], *c.code);
    }
    // An auth_key that does not decode becomes an empty Bytes of size 0 and fails the comparison,
    // instead of reading a value that is not there.
    EXPECT_EQ(b64_decode(body["auth_key"].get<std::string>()).value_or(Bytes{}).size(), kKeySize);
  }
}

// The password is right in each row, so the fault alone makes the sign-in fail. The codes
// totp_required and bad_totp choose their own kinds; another code becomes Api and keeps status,
// code and text in its message.
TEST_F(SessionTest, LoginFailuresAreMappedByCodeWhateverTheStatus) {
  struct Case {
    std::string name;
    Fault fault;
    SessionError::Kind kind;
    // Empty means the text is not compared, as in the last row, which checks the ApiError kind
    // instead.
    std::string message;
  };
  const auto status = status_fault;
  const std::vector<Case> cases = {
      {"totp_required with 401", status("/api/v1/auth/login", 401, "totp_required"),
       SessionError::Kind::TotpRequired, "a 2FA code is required"},
      {"totp_required with 400", status("/api/v1/auth/login", 400, "totp_required"),
       SessionError::Kind::TotpRequired, "a 2FA code is required"},
      {"bad_totp with 403", status("/api/v1/auth/login", 403, "bad_totp"),
       SessionError::Kind::BadTotp, "that code was not accepted"},
      {"other code", status("/api/v1/auth/login", 429, "slow_down"), SessionError::Kind::Api,
       "server error 429 slow_down: refused"},
      {"params refused", status("/api/v1/auth/params", 503, "unavailable"),
       SessionError::Kind::Api, "server error 503 unavailable: refused"},
      {"login answer not JSON", raw_fault("/api/v1/auth/login", 200, "ok"),
       SessionError::Kind::Api, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clear_faults();
    server_->add_fault(c.fault);
    auto session = sign_in(url_, kEmail, kPassword, kDevice, std::nullopt);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(session.error().message(), c.message);
    }
    // Chosen by the row's name, so this text and the one in the table have to change together. A
    // 200 that cannot be read is still an Api error.
    if (c.name == "login answer not JSON") {
      ASSERT_NE(session.error().api(), nullptr);
      EXPECT_EQ(session.error().api()->kind, ApiError::Kind::BadShape);
    }
    EXPECT_TRUE(session.error().causes().empty());
  }
}

// The client sends an auth_key as usual and learns of the wrong password from the server. The same
// 401 with the code totp_required gives another kind, so the status alone decides nothing.
TEST_F(SessionTest, WrongPasswordIsTheServersRefusal) {
  auto session = sign_in(url_, kEmail, "not it", kDevice, std::nullopt);
  ASSERT_FALSE(session);
  ASSERT_EQ(session.error().kind, SessionError::Kind::Api);
  EXPECT_EQ(session.error().api()->kind, ApiError::Kind::Server);
  const ApiError::Server* reply = session.error().api()->reply();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->code, "bad_credentials");
}

// The rows pin the order of the checks. With a bad salt and an unknown kdf together, the salt is
// reported. Faults in kdf, salt or iters end the sign-in before a login request, while the wrapped
// master comes with the login answer and fails after it.
TEST_F(SessionTest, OddSignInParameters) {
  struct Case {
    std::string name;
    // In the order kdf, salt, iters, wrapped master; an outer nullopt leaves the server's own
    // value in place.
    AuthOverride override_;
    SessionError::Kind kind;
    std::string message_prefix;
    bool login_sent;
  };
  // Valid base64 of seven bytes, so decoding succeeds and the refusal comes from argon2, whose
  // salt needs at least 8.
  const std::string seven_bytes = b64_encode(std::string_view("1234567"));
  // Present but empty: the answer leaves the member out.
  const std::optional<std::optional<std::uint32_t>> no_iters(std::in_place, std::nullopt);
  const std::vector<Case> cases = {
      {"unknown kdf", {"scrypt", std::nullopt, std::nullopt, std::nullopt}, SessionError::Kind::UnsupportedKdf,
       "unsupported kdf: scrypt", false},
      {"kdf names are case-sensitive", {"ARGON2ID-V1", std::nullopt, std::nullopt, std::nullopt}, SessionError::Kind::UnsupportedKdf,
       "unsupported kdf: ARGON2ID-V1", false},
      {"bad salt before the unknown kdf", {"scrypt", "not base64!", std::nullopt, std::nullopt},
       SessionError::Kind::Crypto, "invalid base64: ", false},
      {"salt without its padding", {std::nullopt, "AAAAAAAAAAAAAAAAAAAAAA", std::nullopt, std::nullopt}, SessionError::Kind::Crypto,
       "invalid base64: ", false},
      {"no iters even for argon2id", {"argon2id-v1", std::nullopt, no_iters, std::nullopt},
       SessionError::Kind::Api, "unexpected response shape: ", false},
      {"argon2id with a 7-byte salt", {"argon2id-v1", seven_bytes, std::nullopt, std::nullopt},
       SessionError::Kind::Crypto, "argon2 failed: salt is too short", false},
      {"wrapped master too short", {std::nullopt, std::nullopt, std::nullopt, "AAAA"}, SessionError::Kind::Crypto,
       "ciphertext too short", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->set_auth_override(kEmail, c.override_));
    server_->clear_requests();
    auto session = sign_in(url_, kEmail, kPassword, kDevice, std::nullopt);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, c.kind);
    // rfind from position 0 can match only at the start, so this tests for a prefix and leaves
    // open the decoder's detail that follows "invalid base64: ".
    EXPECT_EQ(session.error().message().rfind(c.message_prefix, 0), 0u) << session.error().message();
    EXPECT_EQ(requests_to("POST", "/api/v1/auth/login").size(), c.login_sent ? 1u : 0u);
    if (c.kind == SessionError::Kind::UnsupportedKdf) {
      EXPECT_EQ(session.error().unsupported_kdf_name(), *c.override_.kdf);
    }
    // A SessionError around a CryptoError passes on that error's causes unchanged; the last check
    // keeps two empty lists from passing as equal.
    if (c.message_prefix == "invalid base64: ") {
      ASSERT_NE(session.error().crypto(), nullptr);
      EXPECT_EQ(session.error().causes(), session.error().crypto()->causes());
      EXPECT_FALSE(session.error().causes().empty());
    }
  }
}

// The 31-byte master is sealed under the right password, so opening it succeeds and the length
// check afterwards refuses it. The error carries the length found into its text.
TEST_F(SessionTest, MasterKeyOfTheWrongLength) {
  ASSERT_TRUE(server_->reseal_master(kEmail, kPassword, 31));
  auto session = sign_in(url_, kEmail, kPassword, kDevice, std::nullopt);
  ASSERT_FALSE(session);
  ASSERT_EQ(session.error().kind, SessionError::Kind::Crypto);
  EXPECT_EQ(*session.error().crypto(), CryptoError::invalid_key_length(31));
  EXPECT_EQ(session.error().message(), "expected a 32-byte key, got 31 bytes");
}

TEST_F(SessionTest, CreateFolderAtTheTopAndBelowAParent) {
  auto session = signed_in();
  ASSERT_TRUE(session);
  server_->clear_requests();

  auto top = create_folder(*session, std::nullopt, "Photos");
  ASSERT_TRUE(top) << top.error().message();
  auto below = create_folder(*session, top->id, "2024");
  ASSERT_TRUE(below) << below.error().message();
  EXPECT_EQ(top->type, "folder");
  EXPECT_FALSE(top->parent_id.has_value());
  EXPECT_EQ(below->parent_id, top->id);
  EXPECT_EQ(node_name(*session, below->meta).value_or("?"), "2024");

  const auto posts = requests_to("POST", "/api/v1/nodes/folder");
  ASSERT_EQ(posts.size(), 2u);
  const auto first = nlohmann::json::parse(posts[0].body);
  // At the top, parent_id is sent as an explicit null and not left out.
  EXPECT_EQ(member_names(first), (std::vector<std::string>{"meta", "parent_id"}));
  EXPECT_TRUE(first["parent_id"].is_null());
  EXPECT_EQ(nlohmann::json::parse(posts[1].body)["parent_id"], top->id);
  // The sealed name is exactly the compact object holding only the name.
  auto opened = open_b64(session->master_key, first["meta"].get<std::string>());
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), R"({"name":"Photos"})");

  auto listed = list_children(session->client, "root");
  ASSERT_TRUE(listed);
  // Two folders exist, yet one is listed: list_children gives direct children only, and "2024"
  // lies below "Photos".
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, top->id);

  // An unknown parent is not noticed on the client; the request goes out and the server's 404
  // comes back as an Api error.
  auto orphan = create_folder(*session, std::string("no-such-folder"), "x");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind, SessionError::Kind::Api);
  const ApiError::Server* reply = orphan.error().api()->reply();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->status, 404);
}

// Readers need no server: a session over a random master key.
std::shared_ptr<UserSession> offline_session() {
  return std::make_shared<UserSession>(new_api_client("http://127.0.0.1:9"), "x@example.com",
                                       SecretKey::random());
}

// A member of the wrong type, sign or range takes its default while the others keep their values,
// and JSON that is not an object gives all defaults. Numbers are not clamped or wrapped: an mtime
// of 9223372036854775807, the largest int64, is kept, and one more reads as 0.
TEST(NodeMetaTest, MembersAreReadLeniently) {
  struct Case {
    std::string name;
    std::string plaintext;
    // Fields in the order name, mime, size, mtime, taken. taken is optional, so 0 is a time and {}
    // is none; a missing size or mtime is plain 0.
    NodeMeta want;
  };
  const std::vector<Case> cases = {
      {"folder", R"({"name":"Photos"})", {"Photos", {}, 0, 0, {}}},
      {"file", R"({"mime":"text/plain","mtime":1700000000123,"name":"a.txt","size":512,"taken":5})",
       {"a.txt", "text/plain", 512, 1700000000123, 5}},
      {"negative mtime kept", R"({"name":"n","mtime":-5})", {"n", {}, 0, -5, {}}},
      {"fractional mtime", R"({"name":"n","mtime":1.5})", {"n", {}, 0, 0, {}}},
      {"mtime beyond i64", R"({"mtime":9223372036854775808})", {}},
      {"mtime at i64 max", R"({"mtime":9223372036854775807})", {"", {}, 0, INT64_MAX, {}}},
      {"negative size", R"({"size":-1})", {}},
      {"size as text", R"({"size":"12"})", {}},
      {"size at u64 max", R"({"size":18446744073709551615})", {"", {}, UINT64_MAX, 0, {}}},
      {"name a number", R"({"name":7})", {}},
      {"mime not text", R"({"mime":5})", {}},
      {"taken zero is a time", R"({"taken":0})", {"", {}, 0, 0, 0}},
      {"taken negative", R"({"taken":-1})", {"", {}, 0, 0, -1}},
      {"taken fractional", R"({"taken":2.5})", {}},
      {"other members ignored", R"({"name":"x","extra":{"a":[1]}})", {"x", {}, 0, 0, {}}},
      {"array", R"([1,2])", {}},
      {"null", "null", {}},
      {"string", R"("Photos")", {}},
  };
  auto session = offline_session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = node_metadata(*session, seal_b64(session->master_key, c.plaintext));
    ASSERT_TRUE(meta) << meta.error().message();
    EXPECT_EQ(*meta, c.want);
  }
}

// The rows fail at different steps of one path: base64 decoding, the length of the sealed bytes,
// opening with the key, then parsing. Text that is not valid JSON is an error, unlike valid JSON
// of an odd shape.
TEST(NodeMetaTest, UnreadableMetadataIsACryptoError) {
  auto session = offline_session();
  const SecretKey other = SecretKey::random();
  struct Case {
    std::string name;
    std::string meta;
    CryptoError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"not JSON", seal_b64(session->master_key, std::string_view("{name: x")), CryptoError::Kind::BadMeta},
      {"invalid UTF-8", seal_b64(session->master_key, std::string_view("{\"name\":\"\xff\"}")),
       CryptoError::Kind::BadMeta},
      {"another key", seal_b64(other, std::string_view(R"({"name":"x"})")), CryptoError::Kind::OpenFailed},
      {"not base64", "%%%", CryptoError::Kind::Base64},
      {"too short", b64_encode(std::string_view("short")), CryptoError::Kind::TooShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = node_metadata(*session, c.meta);
    ASSERT_FALSE(meta);
    ASSERT_EQ(meta.error().kind, SessionError::Kind::Crypto);
    EXPECT_EQ(meta.error().crypto()->kind, c.kind);
    EXPECT_EQ(meta.error().message(), meta.error().crypto()->message());
    // node_name reads the same metadata, so it has to give an equal error and not a blank name.
    auto name = node_name(*session, c.meta);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error(), meta.error());
  }
  // Takes the "not JSON" row by its index, so that row has to stay first.
  auto bad = node_metadata(*session, cases[0].meta);
  EXPECT_EQ(bad.error().message().rfind("invalid metadata JSON: ", 0), 0u);
}

// The texts of unreadable metadata say what is wrong and where, and never quote
// the opened bytes: they are the user's private names.
TEST(NodeMetaTest, UnreadableMetadataTextsQuoteNothingOfIt) {
  struct Case {
    std::string_view name;
    std::string_view plain;
    bool strict;
    std::string_view message;
  };
  // Bytes are counted from 1. In {"name":"secret the value's opening quote is byte 9 and the last
  // letter byte 15, so the missing quote is reported at 16, one past the end; {"name": has 8 bytes
  // and ends early at 9.
  const Case cases[] = {
      {"a bare word", "{na", false, "invalid metadata JSON: invalid literal at byte 3"},
      {"an unclosed name", R"({"name":"secret)", false,
       "invalid metadata JSON: invalid string: missing closing quote at byte 16"},
      {"a control character", "{\"name\":\"se\x01cret\"}", false,
       "invalid metadata JSON: invalid string: control character at byte 12"},
      {"cut short", R"({"name":)", false, "invalid metadata JSON: unexpected end of input at byte 9"},
      {"a member twice", R"({"name":"a","name":"secret"})", true, "invalid metadata JSON: a member given twice"},
  };
  auto session = offline_session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain = std::span(reinterpret_cast<const std::uint8_t*>(c.plain.data()), c.plain.size());
    auto read = read_opened_meta(plain, c.strict);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.message);
    // Rows read without strict are sealed and read again through node_metadata, which has to give
    // word for word the same text.
    if (!c.strict) {
      auto meta = node_metadata(*session, seal_b64(session->master_key, c.plain));
      ASSERT_FALSE(meta);
      EXPECT_EQ(meta.error().message(), c.message);
    }
  }
}

// A wrapped key is the file key sealed with the master key. A missing one, one that opens to a
// wrong length and one that does not open have separate texts, all of kind Crypto.
TEST(FileKeyTest, OpensExactlyThirtyTwoBytes) {
  auto session = offline_session();
  const SecretKey key = SecretKey::random();
  Node file;
  file.id = "f";
  file.type = "file";
  file.wrapped_key = seal_b64(session->master_key, key.bytes());
  auto opened = file_key(*session, file);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(std::ranges::equal(opened->bytes(), key.bytes()));

  struct Case {
    std::string name;
    std::optional<std::string> wrapped;
    std::string message;
  };
  // Parentheses make sixteen bytes of value 7; braces would make two bytes, 16 and 7. The seal
  // opens with the right key, so the length is what gets refused.
  const Bytes sixteen(16, 7);
  const std::vector<Case> cases = {
      {"folder", std::nullopt, "invalid metadata JSON: file node has no wrapped_key"},
      {"16 bytes", seal_b64(session->master_key, sixteen), "expected a 32-byte key, got 16 bytes"},
      {"another key", seal_b64(SecretKey::random(), key.bytes()),
       "AES-GCM open failed (wrong key or tampered data)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    node.id = "n";
    node.type = c.wrapped ? "file" : "folder";
    node.wrapped_key = c.wrapped;
    auto result = file_key(*session, node);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SessionError::Kind::Crypto);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// One progress object is installed at a time and set_progress replaces it. The first still shows 5
// of 10 after the second is installed, so later bytes no longer reach it.
TEST(SessionSlotsTest, TransferBytesGoToTheInstalledProgressOnly) {
  auto session = offline_session();
  report_transfer_bytes(*session, 5, 10);  // no progress object: nothing happens
  EXPECT_EQ(session->progress(), nullptr);

  auto first = std::make_shared<SyncProgress>();
  auto second = std::make_shared<SyncProgress>();
  for (auto& p : {first, second}) {
    p->begin_progress("Uploading", 1);
    p->start_item("a.txt");
  }
  set_progress(*session, first);
  report_transfer_bytes(*session, 5, 10);
  set_progress(*session, second);
  report_transfer_bytes(*session, 7, 20);

  ASSERT_TRUE(first->info() && second->info());
  EXPECT_EQ(first->info()->current_bytes_done, 5u);
  EXPECT_EQ(first->info()->current_bytes_total, 10u);
  EXPECT_EQ(second->info()->current_bytes_done, 7u);
  EXPECT_EQ(second->info()->current_bytes_total, 20u);

  // A new session has no thumbnailer, and the getter's value tests as false until one is set.
  EXPECT_FALSE(session->thumbnailer());
  set_thumbnailer(*session, [](const std::filesystem::path&) { return std::optional<Bytes>(Bytes{1, 2}); });
  auto thumb = session->thumbnailer();
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb("x.jpg"), (std::optional<Bytes>(Bytes{1, 2})));
}

// An error built from a CryptoError shows that error's text and causes as they are. An io error
// gives the system's text twice: after "io error: " and as its one cause.
TEST(SessionErrorTest, DisplayTextsAndCauses) {
  struct Case {
    SessionError error;
    std::string message;
    std::vector<std::string> causes;
  };
  const CryptoError base64 = CryptoError::base64("bad padding");
  const std::vector<Case> cases = {
      {SessionError::from_api(ApiError::transport("timed out")), "network error: timed out", {}},
      {SessionError::from_crypto(base64), base64.message(), base64.causes()},
      {SessionError::totp_required(), "a 2FA code is required", {}},
      {SessionError::bad_totp(), "that code was not accepted", {}},
      {SessionError::unsupported_kdf("scrypt"), "unsupported kdf: scrypt", {}},
      {SessionError::io(std::make_error_code(std::errc::permission_denied)),
       "io error: Permission denied", {"Permission denied"}},
      {SessionError::cancelled(), "stopped before it finished", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.causes(), c.causes);
  }
  // Without this, the from_crypto row could pass by comparing two empty lists.
  EXPECT_FALSE(base64.causes().empty());
}

}  // namespace
}  // namespace sarvo::core
