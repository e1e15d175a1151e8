/*
 * Checks the sync engine's value types without talking to a server: signatures of sealed nodes,
 * the change test built on them, error texts and event recording. The node tests share one path: a
 * session seals a piece of metadata with its own key into a node, and the node's signature or
 * summary is compared with a constant or with a second way of reaching it. Cases sit in local
 * tables and run under SCOPED_TRACE, so a failure names its row. Each test builds its own sessions
 * and nodes, so the order of the tests does not matter.
 */
#include "core/src/sync_engine/types.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

namespace fs = std::filesystem;
using namespace sarvo::core;
using namespace sarvo::core::sync;

namespace {

// Each call makes a session with its own random master key, so metadata sealed for one does not
// open in another. The tests below rely on that to get a node their session cannot read.
std::shared_ptr<UserSession> offline_session() {
  return std::make_shared<UserSession>(new_api_client("http://127.0.0.1:9"), "ann@example.com",
                                       SecretKey::random());
}

// `size` goes into the node beside the sealed text and need not agree with a "size" member inside
// that text. Id "n1" and seq 10 are fixed, and later expectations count on both.
Node sealed_node(const UserSession& s, std::string_view plain_meta, std::uint64_t size) {
  Node n;
  n.id = "n1";
  n.type = "file";
  n.meta = seal_b64(s.master_key, plain_meta);
  n.size = size;
  n.seq = 10;
  return n;
}

// The meta text below with "taken" removed and members in byte order is
// {"Zeta":[1,{"a":"\u0001","b":2}],"mime":"application/pdf","mtime":1700000000000,"name":"Ré \"q\".pdf","size":1234};
// the expected value is SHA-256 over that text and 1234 as 8 little-endian bytes.
constexpr std::string_view kMeta =
    R"({"taken":1690000000000,"name":"R\u00e9 \"q\".pdf","mtime":1700000000000,"size":1234,)"
    R"("mime":"application/pdf","Zeta":[1,{"b":2,"a":"\u0001"}]})";

TEST(Signature, V2IsOverTheCanonicalMetadataWithoutTaken) {
  auto s = offline_session();
  const Node node = sealed_node(*s, kMeta, 1234);
  // The prefix is followed by 16 hex digits, so 8 of the digest's 32 bytes show. A constant also
  // catches a change of format, which comparing two computed signatures would let through.
  EXPECT_EQ(v2_signature(*s, node), "v2:a618d2f0c0a7a06f");

  // Only the plain text counts: sealing again (fresh nonce) changes nothing.
  EXPECT_EQ(v2_signature(*s, sealed_node(*s, kMeta, 1234)), "v2:a618d2f0c0a7a06f");

  struct Case {
    std::string_view name;
    std::string meta;
    std::uint64_t size;
    bool same;
  };
  // The reference: "size" 3 in the text and 3 in the node. The last row of the table keeps this
  // text and passes 4 for the node, so a difference there can come from Node::size alone.
  const std::string base = R"({"name":"a.txt","mime":"text/plain","size":3,"mtime":5,"taken":9})";
  const std::string base_sig = v2_signature(*s, sealed_node(*s, base, 3));
  const Case cases[] = {
      {"new capture time", R"({"name":"a.txt","mime":"text/plain","size":3,"mtime":5,"taken":10})", 3, true},
      {"no capture time", R"({"name":"a.txt","mime":"text/plain","size":3,"mtime":5})", 3, true},
      {"members in other order", R"({"taken":1,"mtime":5,"size":3,"mime":"text/plain","name":"a.txt"})", 3, true},
      {"new name", R"({"name":"b.txt","mime":"text/plain","size":3,"mtime":5,"taken":9})", 3, false},
      {"new mime type", R"({"name":"a.txt","mime":"text/csv","size":3,"mtime":5,"taken":9})", 3, false},
      {"new modification time", R"({"name":"a.txt","mime":"text/plain","size":3,"mtime":6,"taken":9})", 3, false},
      {"new node size", base, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Equality becomes a bool first, so one line serves both the rows that must match and the rows
    // that must differ.
    EXPECT_EQ(v2_signature(*s, sealed_node(*s, c.meta, c.size)) == base_sig, c.same);
  }
}

TEST(Signature, MetadataThatDoesNotOpenIsSignedAsSent) {
  auto s = offline_session();
  Node n;
  n.meta = "not-sealed";
  n.size = 7;
  // The same digits as the legacy signature below: when the metadata cannot be opened, v2 is the
  // prefix plus the legacy digest over `meta` and `size` as they stand.
  EXPECT_EQ(v2_signature(*s, n), "v2:b5a7ac17ffe92ca9");
  EXPECT_EQ(legacy_signature(n), "b5a7ac17ffe92ca9");
  // Sealed with another key, or opening to something that is not a JSON
  // object: the sealed text as sent is signed.
  auto other = offline_session();
  // "[1,2]" opens and is valid JSON but still takes the fallback, since the canonical form needs
  // an object.
  const Node cases[] = {sealed_node(*other, R"({"name":"a"})", 7), sealed_node(*s, "[1,2]", 7),
                        sealed_node(*s, "not json", 7)};
  // Sealing uses a fresh nonce, so no constant can stand for these signatures; each is derived
  // from the very node being tested.
  for (const auto& c : cases) EXPECT_EQ(v2_signature(*s, c), "v2:" + legacy_signature(c));
}

// A summary made from the sealed bytes is the one made from their text: the
// same name and the same signature as v2_signature, for every kind of metadata.
TEST(Signature, SummaryFromTheSealedBytesIsTheSummaryFromTheText) {
  auto s = offline_session();
  auto other = offline_session();
  struct Case {
    std::string_view name;
    Node node;
    // Whether there is a summary at all. JSON that is not an object still has one, signed over the
    // sealed text, while text that is not JSON has none.
    bool opens;
  };
  const Case cases[] = {
      {"object with a name and a capture time", sealed_node(*s, kMeta, 1234), true},
      {"object without a name", sealed_node(*s, R"({"size":3})", 3), true},
      {"JSON that is not an object", sealed_node(*s, "[1,2]", 7), true},
      {"not JSON", sealed_node(*s, "not json", 7), false},
      {"sealed with another key", sealed_node(*other, R"({"name":"a"})", 7), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = b64_decode(c.node.meta);
    ASSERT_TRUE(bytes);
    const auto from_text = summarize_node(*s, c.node);
    // This call gets the raw bytes, not the base64 text. For the "[1,2]" row its signature must
    // still equal the one taken over that text, so the same base64 form has to be reached from the
    // bytes.
    const auto from_bytes = summarize_sealed(*s, *bytes, c.node.size);
    ASSERT_EQ(from_bytes.has_value(), c.opens);
    ASSERT_EQ(from_text.has_value(), c.opens);
    // Both optionals are empty here, and reading through them below would be undefined.
    if (!c.opens) continue;
    EXPECT_EQ(from_bytes->name, from_text->name);
    EXPECT_EQ(from_bytes->v2_sig, from_text->v2_sig);
    EXPECT_EQ(from_bytes->v2_sig, v2_signature(*s, c.node));
  }
}

TEST(WebChanged, ComparesBySignatureElseBySeq) {
  auto s = offline_session();
  const Node web = sealed_node(*s, R"({"name":"a.txt","size":3,"mtime":5})", 3);
  // Sealed separately, so its text and its sealed form both differ from `web` while seq stays 10:
  // the signature alone can reveal the change.
  Node renamed = sealed_node(*s, R"({"name":"b.txt","size":3,"mtime":5})", 3);
  renamed.seq = web.seq;
  // A copy keeps the sealed text, so both kinds of signature stay equal and just the seq moves,
  // from 10 to 11.
  Node new_seq = web;
  new_seq.seq = web.seq + 1;

  auto entry = [&](std::string sig, std::uint64_t seq) { return BaseEntry{"n1", false, seq, std::move(sig), 0, 3}; };
  const std::string v2 = v2_signature(*s, web);
  const std::string legacy = legacy_signature(web);
  struct Case {
    std::string_view name;
    std::optional<BaseEntry> base;
    // Null stands for a node the web does not have. That is not reported as a change, with or
    // without a base.
    const Node* web;
    bool changed;
  };
  // With an empty signature the seq decides, so 11 against 10 is a change; with a signature the
  // same step is ignored. A legacy signature covers the sealed text, so sealing anew counts as a
  // change.
  const Case cases[] = {
      {"no base, web node", std::nullopt, &web, true},
      {"no base, no web node", std::nullopt, nullptr, false},
      {"base, no web node", entry(v2, web.seq), nullptr, false},
      {"no signature, same seq", entry("", web.seq), &web, false},
      {"no signature, other seq", entry("", web.seq), &new_seq, true},
      {"v2, same node", entry(v2, web.seq), &web, false},
      {"v2, only seq moved", entry(v2, web.seq), &new_seq, false},
      {"v2, renamed", entry(v2, web.seq), &renamed, true},
      {"legacy, only seq moved", entry(legacy, web.seq), &new_seq, false},
      {"legacy, resealed", entry(legacy, web.seq), &renamed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(web_changed(*s, c.base ? &*c.base : nullptr, c.web), c.changed);
  }
}

TEST(BaseEntryFromNode, TakesIdSeqAndSignature) {
  auto s = offline_session();
  const Node web = sealed_node(*s, R"({"name":"a.txt"})", 3);
  // The id, seq 10 and the signature come from the node; `false` and -1 are arguments that pass
  // through unchanged.
  EXPECT_EQ(base_entry_from_node(*s, web, false, -1, 3),
            (BaseEntry{"n1", false, 10, v2_signature(*s, web), -1, 3}));
}

TEST(SyncErrorText, MessagesAndCauseChains) {
  struct Case {
    std::string_view name;
    SyncError error;
    std::string message;
    std::vector<std::string> causes;
  };
  const auto denied = std::make_error_code(std::errc::permission_denied);
  // causes() holds what lies beneath the message. A plain state error has nothing there, while an
  // I/O failure gives its context and system text again without the "io error: " prefix.
  const Case cases[] = {
      {"state", SyncError::state("refusing to sync \"a\""), "state file error: refusing to sync \"a\"", {}},
      {"state-file parse error", SyncError::from_state(StateError::parse("duplicate field `entries`")),
       "state file error: duplicate field `entries`", {}},
      {"state-file write error", SyncError::from_state(StateError::io("saving /s.json", denied)),
       "io error: saving /s.json: Permission denied", {"saving /s.json: Permission denied"}},
      {"io", SyncError::from_code(denied), "io error: Permission denied", {"Permission denied"}},
      {"disk full", SyncError::disk_full("Not enough free space"), "Not enough free space", {}},
      {"api", SyncError::from_api(ApiError::server(500, "internal", "boom")), "server error 500 internal: boom", {}},
      {"session wraps crypto", SyncError::from_session(SessionError::from_crypto(CryptoError::base64("bad padding"))),
       SessionError::from_crypto(CryptoError::base64("bad padding")).message(),
       CryptoError::base64("bad padding").causes()},
      {"cancelled", SyncError::cancelled(), "stopped before it finished", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.causes(), c.causes);
  }
  // The "session wraps crypto" row compares with a computed list, and two empty lists would match
  // as well. This line rules that out.
  EXPECT_FALSE(CryptoError::base64("bad padding").causes().empty());
  EXPECT_TRUE(SyncError::cancelled().is_cancelled());
  EXPECT_FALSE(SyncError::state("x").is_cancelled());
  EXPECT_EQ(SyncError::from_code(std::make_error_code(std::errc::no_space_on_device)).io_error()->code,
            std::errc::no_space_on_device);
}

TEST(SyncErrorText, ServerMessage) {
  struct Case {
    std::string_view name;
    SyncError error;
    std::optional<std::string> message;
  };
  // The text comes from a server's answer, also when that sits one level down in a session error.
  // An empty text counts as none, so a caller can fall back to its own wording.
  const Case cases[] = {
      {"api server error", SyncError::from_api(ApiError::server(403, "account_suspended", "Call us.")), "Call us."},
      {"empty message", SyncError::from_api(ApiError::server(500, "internal", "")), std::nullopt},
      {"transport", SyncError::from_api(ApiError::transport("refused")), std::nullopt},
      {"session holding api", SyncError::from_session(SessionError::from_api(ApiError::server(401, "unauthorized", "Sign in again."))),
       "Sign in again."},
      {"session holding crypto", SyncError::from_session(SessionError::from_crypto(CryptoError::open_failed())), std::nullopt},
      {"state", SyncError::state("x"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_message(c.error), c.message);
  }
}

TEST(RecordEvent, GoesToProgressAndReportInOrder) {
  // No progress object is attached: recording has to cope with a null `progress` and still fill
  // the report.
  SyncReport without;
  record_event(without, ActivityKind::uploaded, "a.txt");
  ASSERT_EQ(without.events.size(), 1u);
  EXPECT_GT(without.events[0].at, 0u);

  SyncReport report;
  report.progress = std::make_shared<SyncProgress>();
  record_event(report, ActivityKind::downloaded, "a.txt");
  record_event(report, ActivityKind::error, "b.txt", "disk full");
  const auto pending = report.progress->take_events();
  // Progress hands over the same two events in the same order as the report, so a live view and
  // the final report agree.
  EXPECT_EQ(pending, report.events);
  ASSERT_EQ(report.events.size(), 2u);
  EXPECT_EQ(report.events[0].path, "a.txt");
  EXPECT_EQ(report.events[1].kind, ActivityKind::error);
  EXPECT_EQ(report.events[1].detail, "disk full");
}

}  // namespace
