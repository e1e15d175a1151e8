/*
 * Pins the JSON lines that carry commands to the sync service and replies back. The writer tests
 * compare encoded text byte for byte and then read it again, so both directions have to agree. The
 * reader tests feed hand-written lines, good and bad, and check either the decoded message or the
 * error's kind and field. Their case tables go through one shared helper, which expects the same
 * member names in each case type. No state passes from one test to the next.
 */
#include "syncd/src/protocol.h"

#include <string>

#include <gtest/gtest.h>

namespace sarvo::syncd {
namespace {

using K = ReadError::Kind;

// Fills most fields with telling values. note, paused, the two upload_new_only flags and
// signed_out_reason keep their defaults, so the expected text also shows how unset fields are
// written.
DaemonStatus busy_status() {
  DaemonStatus s;
  s.logged_in_as = "zo\xc3\xab@example.com";
  s.remembered = true;
  s.syncing_path = "/home/zo\xc3\xab/Sarvo";
  s.mode = SyncMode::sync;
  s.sync_status = SyncStatus::syncing;
  s.plan_name = "Free";
  // Ten GiB does not fit in 32 bits, so a narrowed byte count would show.
  s.quota_bytes = 10737418240ull;
  s.used_bytes = 123456789;
  s.excluded = {"Photos/\xc3\x9cn\xc3\xaf"};
  s.autostart = true;
  s.last_check = 1766000000;
  s.saved_path = "/home/zo\xc3\xab/Sarvo";
  s.saved_mode = SyncMode::backup_only;
  s.saved_excluded = {};
  s.recent = {
      {1766000100, ActivityKind::downloaded, "Dokumente/Bericht \xe2\x80\x93 M\xc3\xa4rz.pdf", std::nullopt},
      {1766000050, ActivityKind::conflict, "\xe6\x97\xa5\xe6\x9c\xac/\xe3\x83\xa1\xe3\x83\xa2.txt", "kept both"},
  };
  // Values are positional: the total size of the current file is the absent one, written as null
  // beside 1048576 bytes done.
  s.progress = ProgressInfo{"Uploading", 3, 10, "\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe/cat.jpg", 1048576, std::nullopt,
                            2, 350, 1765999990};
  s.daemon_version = "0.1.1";
  // The path holds a quote, a backslash, a newline and a control byte, each of which needs
  // escaping in JSON.
  s.problems = {{1766000000, ActivityKind::error, "Ordner/a\"b\\c\n\x01.txt", "access denied"}};
  s.guard_held = true;
  return s;
}

TEST(ProtocolWriter, StatusReplyIsByteExactAndReadsBack) {
  const Response reply{Response::Status{busy_status()}};
  const std::string expected =
      R"json({"result":"status","logged_in_as":"zoë@example.com","remembered":true,)json"
      R"json("syncing_path":"/home/zoë/Sarvo","mode":"sync","note":null,"sync_status":"syncing",)json"
      R"json("plan_name":"Free","quota_bytes":10737418240,"used_bytes":123456789,"excluded":["Photos/Ünï"],)json"
      R"json("paused":false,"autostart":true,"last_check":1766000000,"saved_path":"/home/zoë/Sarvo",)json"
      R"json("saved_mode":"backup_only","saved_excluded":[],)json"
      R"json("recent":[{"at":1766000100,"kind":"downloaded","path":"Dokumente/Bericht – März.pdf","detail":null},)json"
      R"json({"at":1766000050,"kind":"conflict","path":"日本/メモ.txt","detail":"kept both"}],)json"
      R"json("progress":{"verb":"Uploading","done":3,"total":10,"current":"Фото/cat.jpg",)json"
      R"json("current_bytes_done":1048576,"current_bytes_total":null,"active":2,"partial_permille":350,)json"
      R"json("since":1765999990},"upload_new_only":false,"saved_upload_new_only":false,)json"
      R"json("daemon_version":"0.1.1",)json"
      R"json("problems":[{"at":1766000000,"kind":"error","path":"Ordner/a\"b\\c\n\u0001.txt","detail":"access denied"}],)json"
      R"json("signed_out_reason":null,"guard_held":true})json";
  EXPECT_EQ(encode_response(reply), expected);

  // The writer emits no line end; the reader has to accept the line with one added.
  auto back = read_response(expected + "\n");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, reply);
}

TEST(ProtocolWriter, EveryVariantIsByteExactAndReadsBack) {
  using Q = Request;
  using A = Response;
  struct RequestCase {
    Request value;
    std::string_view line;
  };
  // One row for each command, and two for login because its code can be absent or given. An absent
  // code is written as null, not left out. mount has two adjacent flags, set to false and true
  // here so that swapping them would show. A new command needs a row here and a place in the list
  // checked by UnknownTextErrorsListTheValidOnes.
  const RequestCase requests[] = {
      {{Q::Login{"https://x.test", "a@b.c", "p\"w", std::nullopt, true}},
       R"({"cmd":"login","server":"https://x.test","email":"a@b.c","password":"p\"w","code":null,"remember":true})"},
      {{Q::Login{"s", "e", "p", "123456", false}},
       R"({"cmd":"login","server":"s","email":"e","password":"p","code":"123456","remember":false})"},
      {{Q::Logout{}}, R"({"cmd":"logout"})"},
      {{Q::Mount{"/home/u/S", SyncMode::download_only, {"A", "B/C"}, false, true}},
       R"({"cmd":"mount","local_path":"/home/u/S","mode":"download_only","excluded":["A","B/C"],"upload_new_only":false,"confirmed":true})"},
      {{Q::CheckFolder{"/x", SyncMode::backup_only}}, R"({"cmd":"check_folder","local_path":"/x","mode":"backup_only"})"},
      {{Q::ListFolders{""}}, R"({"cmd":"list_folders","path":""})"},
      {{Q::Unmount{}}, R"({"cmd":"unmount"})"},
      {{Q::ResolveGuard{}}, R"({"cmd":"resolve_guard"})"},
      {{Q::AcceptDeletions{}}, R"({"cmd":"accept_deletions"})"},
      {{Q::SyncNow{}}, R"({"cmd":"sync_now"})"},
      {{Q::Pause{}}, R"({"cmd":"pause"})"},
      {{Q::Resume{}}, R"({"cmd":"resume"})"},
      {{Q::SetAutostart{true}}, R"({"cmd":"set_autostart","enabled":true})"},
      {{Q::Status{}}, R"({"cmd":"status"})"},
      {{Q::Shutdown{}}, R"({"cmd":"shutdown"})"},
  };
  for (const auto& c : requests) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(encode_request(c.value), c.line);
    // Read without a line end this time, so a newline is optional for the reader.
    auto back = read_request(c.line);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.value);
  }

  struct ResponseCase {
    Response value;
    std::string_view line;
  };
  // The last row is a default status: every key is still written, with null for absent values, []
  // for empty lists and "" for the version. Readers thus get the same set of keys whatever the
  // state.
  const ResponseCase responses[] = {
      {{A::Ok{}}, R"({"result":"ok"})"},
      {{A::TotpRequired{}}, R"({"result":"totp_required"})"},
      {{A::Error{"no such folder"}}, R"({"result":"error","message":"no such folder"})"},
      {{A::Folders{{"Docs", "Fotos \xc3\xa9t\xc3\xa9"}}}, R"({"result":"folders","names":["Docs","Fotos été"]})"},
      {{A::FolderCheck{std::nullopt, {"w1"}}}, R"({"result":"folder_check","problem":null,"warnings":["w1"]})"},
      {{A::FolderCheck{"bad", {}}}, R"({"result":"folder_check","problem":"bad","warnings":[]})"},
      {{A::Status{DaemonStatus{}}},
       R"({"result":"status","logged_in_as":null,"remembered":false,"syncing_path":null,"mode":null,"note":null,)"
       R"("sync_status":null,"plan_name":null,"quota_bytes":null,"used_bytes":null,"excluded":[],"paused":false,)"
       R"("autostart":false,"last_check":null,"saved_path":null,"saved_mode":null,"saved_excluded":[],"recent":[],)"
       R"("progress":null,"upload_new_only":false,"saved_upload_new_only":false,"daemon_version":"","problems":[],)"
       R"("signed_out_reason":null,"guard_held":false})"},
  };
  for (const auto& c : responses) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(encode_response(c.value), c.line);
    auto back = read_response(c.line);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.value);
  }
}

TEST(ProtocolWriter, TextEscapesAndRepairs) {
  struct Case {
    std::string_view name, text, json;
  };
  // Adjacent literals such as "a\xff" "b" are split on purpose: b is a hex digit and would
  // otherwise be taken into the escape. Each invalid byte becomes one U+FFFD: \xff gives one, and
  // the three bytes of the encoded surrogate \xed\xa0\x80 give three. The controls case passes its
  // length, as its text starts with a NUL.
  const Case cases[] = {
      {"short escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
      {"other controls as \\u", std::string_view("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"slash, DEL and line separator unescaped", "/\x7f\xe2\x80\xa8", "\"/\x7f\xe2\x80\xa8\""},
      {"invalid UTF-8 replaced", "a\xff" "b\xed\xa0\x80", "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = encode_response(Response{Response::Error{std::string(c.text)}});
    EXPECT_EQ(line, std::string(R"({"result":"error","message":)") + std::string(c.json) + "}");
    // Shows that repaired text makes a readable line; the text itself is not compared, since
    // replaced bytes cannot come back.
    EXPECT_TRUE(read_response(line));
  }
}

// A case with a value must be read as that value, and kind and field are then ignored. Without
// one, the read must fail with this kind and field; an empty field means the error names none.
struct ReadCase {
  std::string_view name;
  std::string line;
  std::optional<Request> value;  // none: unreadable
  K kind = K::Syntax;
  std::string field = {};
};

// The message a case expects, or its error's kind and field.
template <class Case, class Message>
void expect_read(const Case& c, const std::expected<Message, ReadError>& got) {
  // Works for any case type with name, value, kind and field. A failed ASSERT leaves just this
  // helper, so the caller's loop goes on to the next case.
  SCOPED_TRACE(c.name);
  if (c.value) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.value);
  } else {
    // Has to come before the error is looked at: calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().message();
    EXPECT_EQ(got.error().field, c.field);
  }
}

// Keys and texts match by exact letter case: "Cmd" is an unknown key, so the tag counts as
// missing, while "Sync_Now" is an unknown command. Optional keys may be left out, but null is
// refused where the field has no absent state: mount without excluded gets an empty list, mount
// with a null one fails. A login code does have that state, so null and left out read the same.
TEST(ProtocolReader, Requests) {
  using Q = Request;
  // Repeated keys are errors only where the reader uses them; unknown keys may repeat, even inside
  // an ignored value. Depth is limited there too: 20 nested arrays under an unknown key are
  // refused. Spaces are treated differently at the two ends: Unicode spaces may follow the value,
  // but only JSON's own may precede it. NUL is no space: after the value it is trailing text,
  // inside it a syntax error. Those lines pass an explicit length, without which the string would
  // stop at the NUL.
  const ReadCase cases[] = {
      {"extra key ignored", R"({"cmd":"sync_now","extra":[1,{"a":null}]})", Q{Q::SyncNow{}}},
      {"tag after another key", R"({"x":1,"cmd":"status"})", Q{Q::Status{}}},
      {"tag twice", R"({"cmd":"status","cmd":"status"})", {}, K::DuplicateField, "cmd"},
      {"tag in other letter case", R"({"cmd":"Sync_Now"})", {}, K::UnknownVariant, "cmd"},
      {"tag as a number", R"({"cmd":8})", {}, K::WrongType, "cmd"},
      {"tag key spelt differently", R"({"Cmd":"status"})", {}, K::MissingField, "cmd"},
      {"unknown key twice ignored", R"({"cmd":"pause","x":1,"x":2})", Q{Q::Pause{}}},
      {"key twice inside an ignored value", R"({"cmd":"pause","x":{"y":1,"y":[2]},"x":{"y":3}})", Q{Q::Pause{}}},
      {"deep value of an ignored key given twice", R"({"cmd":"pause","x":1,"x":)" + std::string(20, '[') + std::string(20, ']') + "}",
       {}, K::TooDeep},
      {"login without code", R"({"cmd":"login","server":"s","email":"e","password":"p","remember":false})",
       Q{Q::Login{"s", "e", "p", std::nullopt, false}}},
      {"login with null code", R"({"cmd":"login","server":"s","email":"e","password":"p","code":null,"remember":true})",
       Q{Q::Login{"s", "e", "p", std::nullopt, true}}},
      {"login without remember", R"({"cmd":"login","server":"s","email":"e","password":"p"})", {}, K::MissingField,
       "remember"},
      {"login with null password", R"({"cmd":"login","server":"s","email":"e","password":null,"remember":true})", {},
       K::NullValue, "password"},
      {"login password escapes", R"({"cmd":"login","server":"s","email":"e","password":"\u00e9\ud83d\ude00\"","remember":true})",
       Q{Q::Login{"s", "e", "\xc3\xa9\xf0\x9f\x98\x80\"", std::nullopt, true}}},
      {"mount with required keys only", R"({"cmd":"mount","local_path":"/p","mode":"sync"})",
       Q{Q::Mount{"/p", SyncMode::sync, {}, false, false}}},
      {"mount with null excluded", R"({"cmd":"mount","local_path":"/p","mode":"sync","excluded":null})", {},
       K::NullValue, "excluded"},
      {"mount with a number among excluded", R"({"cmd":"mount","local_path":"/p","mode":"sync","excluded":["a",1]})",
       {}, K::WrongType, "excluded"},
      {"mount without mode", R"({"cmd":"mount","local_path":"/p"})", {}, K::MissingField, "mode"},
      {"mode in other letter case", R"({"cmd":"check_folder","local_path":"/p","mode":"Sync"})", {}, K::UnknownEnum,
       "mode"},
      {"mode wrapped in an object", R"({"cmd":"check_folder","local_path":"/p","mode":{"sync":null}})", {},
       K::WrongType, "mode"},
      {"flag as text", R"({"cmd":"set_autostart","enabled":"yes"})", {}, K::WrongType, "enabled"},
      {"field twice", R"({"cmd":"list_folders","path":"a","path":"b"})", {}, K::DuplicateField, "path"},
      {"CRLF ending", "{\"cmd\":\"resume\"}\r\n", Q{Q::Resume{}}},
      {"trailing Unicode spaces", "{\"cmd\":\"resume\"}\xc2\xa0\xe3\x80\x80\xe2\x80\xa9 \n", Q{Q::Resume{}}},
      {"JSON space before the value", " \t{\"cmd\":\"resume\"}", Q{Q::Resume{}}},
      {"no-break space before the value", "\xc2\xa0{\"cmd\":\"resume\"}", {}, K::Syntax},
      {"byte-order mark", "\xef\xbb\xbf{\"cmd\":\"resume\"}", {}, K::Syntax},
      {"two objects on one line", R"({"cmd":"pause"}{"cmd":"resume"})", {}, K::Trailing},
      {"trailing letter", R"({"cmd":"pause"} x)", {}, K::Trailing},
      {"NUL and more after the value", std::string("{\"cmd\":\"status\"}\0garbage", 24), {}, K::Trailing},
      {"NUL after the value", std::string("{\"cmd\":\"status\"}\0\n", 18), {}, K::Trailing},
      {"NUL inside the value", std::string("{\"cmd\":\"status\"\0}", 17), {}, K::Syntax},
      {"NUL ending the line", std::string("{\"cmd\":\"status\"}\0", 17), {}, K::Trailing},
      {"NUL inside a string", std::string("{\"cmd\":\"sta\0tus\"}", 17), {}, K::Syntax},
      {"empty line", "\n", {}, K::Empty},
      {"blank line", " \t\r\n", {}, K::Empty},
      {"not an object", R"(["cmd","status"])", {}, K::NotObject},
      {"not JSON", R"({"cmd":status})", {}, K::Syntax},
      {"cut short", R"({"cmd":"status")", {}, K::Syntax},
      {"invalid UTF-8", "{\"cmd\":\"status\",\"x\":\"\xc0\xaf\"}", {}, K::InvalidUtf8},
      {"deeply nested unknown key", "{\"cmd\":\"status\",\"x\":" + std::string(100, '[') + std::string(100, ']') + "}",
       {}, K::TooDeep},
  };
  for (const ReadCase& c : cases) expect_read(c, read_request(c.line));
}

TEST(ProtocolReader, ErrorOffsets) {
  struct Case {
    std::string_view name, line;
    K kind;
    std::size_t offset;
    std::string_view text;
  };
  // Offsets count bytes from zero and point at the first offending one. In {"cmd":x} the brace,
  // the quoted key and the colon take bytes 0 to 6, so x is at 7. {"cmd":"pause"} is 15 bytes
  // long, so a second value starts at 15; with a space between, which is skipped, the NUL is at
  // 16.
  const Case cases[] = {
      {"invalid byte", "{\"cmd\":\"\xff\"}", K::InvalidUtf8, 8, "invalid UTF-8 at byte 8"},
      {"bad token", R"({"cmd":x})", K::Syntax, 7, "not valid JSON at byte 7"},
      {"second value", R"({"cmd":"pause"}[])", K::Trailing, 15, "trailing characters at byte 15"},
      {"NUL after the value", std::string_view("{\"cmd\":\"pause\"} \0x", 18), K::Trailing, 16,
       "trailing characters at byte 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_request(c.line);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().offset, c.offset);
    EXPECT_EQ(got.error().message(), c.text);
  }
}

// Reader errors end up in the service log: they must never quote the line.
TEST(ProtocolReader, ErrorTextsNeverQuoteTheLine) {
  const std::string secret = "hunter2-Secret";
  // Puts the secret wherever a parser might be tempted to quote: in an unterminated string, after
  // a complete one, as a bare token, in a valid password beside a missing field, as the command,
  // next to an invalid byte, as a value of the wrong type and as a key.
  const std::string lines[] = {
      R"({"cmd":"login","server":"s","email":"e","password":")" + secret,
      R"({"cmd":"login","server":"s","email":"e","password":")" + secret + R"(" )" + secret + "}",
      R"({"cmd":"login","server":"s","email":"e","password":)" + secret + "}",
      R"({"cmd":"login","server":"s","email":"e","password":")" + secret + "\"}",
      R"({"cmd":")" + secret + "\"}",
      R"({"cmd":"login","server":"s","email":"e","password":")" + secret + "\xff\"}",
      R"({"cmd":"login","server":"s","email":"e","password":")" + secret + R"(","remember":")" + secret + "\"}",
      R"({")" + secret + R"(":1,")" + secret + R"(":2})",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    auto got = read_request(line);
    // Each line has to fail, or there would be no error text to search.
    ASSERT_FALSE(got);
    // Searches for the first part alone, so a message that cut the secret short would still be
    // caught.
    EXPECT_EQ(got.error().message().find("hunter2"), std::string::npos) << got.error().message();
  }
}

// Same shape as ReadCase but for replies; the member names must match, as expect_read uses both.
struct StatusCase {
  std::string_view name;
  std::string line;
  std::optional<Response> value;
  K kind = K::Syntax;
  std::string field = {};
};

TEST(ProtocolReader, Responses) {
  using A = Response;
  DaemonStatus remembered_only;
  remembered_only.remembered = true;
  DaemonStatus other_kind;
  other_kind.recent = {{5, ActivityKind::other, "x", std::nullopt}, {6, ActivityKind::moved, "y", "z"}};
  DaemonStatus short_progress;
  // Expected result when just verb, done and total are sent: the optional texts and sizes stay
  // absent and the remaining counters are 0. The total is the largest 32-bit value, which must
  // still fit.
  short_progress.progress = ProgressInfo{"Scanning", 0, 4294967295u, std::nullopt, std::nullopt, std::nullopt, 0, 0, 0};
  DaemonStatus widest;
  // The largest 64-bit value has to arrive exactly; a detour through a double would round it to
  // 2^64.
  widest.quota_bytes = 18446744073709551615ull;

  // Left open on purpose: each case adds its own keys and the closing brace. It includes
  // remembered, without which a status is refused before the case's own point is reached.
  const std::string status = R"({"result":"status","remembered":false,)";
  // Numbers must be written as plain unsigned integers: 1.5, -1, -0 and even 1e3 are OutOfRange,
  // whereas "1" in quotes is WrongType. Errors inside lists and objects carry a path with indices
  // from zero, so a path missing from the second entry is recent[1].path. Unknown texts differ by
  // field: an activity kind such as "teleported" becomes other and the rest of the status
  // survives, but an unknown sync status or mode refuses the whole reply.
  const StatusCase cases[] = {
      {"status with only result and remembered", R"({"remembered":true,"result":"status"})", A{A::Status{remembered_only}}},
      {"status without remembered", R"({"result":"status","paused":true})", {}, K::MissingField, "remembered"},
      {"unknown activity kind reads as other",
       status + R"("recent":[{"at":5,"kind":"teleported","path":"x"},{"at":6,"kind":"moved","path":"y","detail":"z"}]})",
       A{A::Status{other_kind}}},
      {"activity kind as a number", status + R"("recent":[{"at":5,"kind":3,"path":"x"}]})", {}, K::WrongType,
       "recent[0].kind"},
      {"recent element without path", status + R"("recent":[{"at":1,"kind":"other","path":"a"},{"at":5,"kind":"uploaded"}]})",
       {}, K::MissingField, "recent[1].path"},
      {"problem that is not an object", status + R"("problems":["x"]})", {}, K::NotObject, "problems[0]"},
      {"recent element with path twice", status + R"("recent":[{"at":1,"kind":"other","path":"a","path":"b"}]})", {},
       K::DuplicateField, "recent[0].path"},
      {"progress with verb twice", status + R"("progress":{"verb":"v","done":0,"total":1,"verb":"w"}})", {},
       K::DuplicateField, "progress.verb"},
      {"keys twice in an ignored value beside the same keys read",
       status + R"("zz":{"verb":1,"verb":2,"done":[]},"zz":0,"progress":{"verb":"Scanning","done":0,"total":4294967295}})",
       A{A::Status{short_progress}}},
      {"quota with a fraction", status + R"("quota_bytes":1.5})", {}, K::OutOfRange, "quota_bytes"},
      {"quota with an exponent", status + R"("quota_bytes":1e3})", {}, K::OutOfRange, "quota_bytes"},
      {"negative quota", status + R"("quota_bytes":-1})", {}, K::OutOfRange, "quota_bytes"},
      {"negative zero", status + R"("last_check":-0})", {}, K::OutOfRange, "last_check"},
      {"widest quota", status + R"("quota_bytes":18446744073709551615})", A{A::Status{widest}}},
      {"quota past 64 bits", status + R"("quota_bytes":18446744073709551616})", {}, K::OutOfRange, "quota_bytes"},
      {"quota as text", status + R"("quota_bytes":"1"})", {}, K::WrongType, "quota_bytes"},
      {"null paused", status + R"("paused":null})", {}, K::NullValue, "paused"},
      {"null daemon_version", status + R"("daemon_version":null})", {}, K::NullValue, "daemon_version"},
      {"null guard_held", status + R"("guard_held":null})", {}, K::NullValue, "guard_held"},
      {"unknown sync status", status + R"("sync_status":"sleeping"})", {}, K::UnknownEnum, "sync_status"},
      {"unknown saved mode", status + R"("saved_mode":"mirror"})", {}, K::UnknownEnum, "saved_mode"},
      {"progress with required keys only", status + R"("progress":{"verb":"Scanning","done":0,"total":4294967295}})",
       A{A::Status{short_progress}}},
      {"progress count past 32 bits", status + R"("progress":{"verb":"v","done":4294967296,"total":1}})", {},
       K::OutOfRange, "progress.done"},
      {"progress without verb", status + R"("progress":{"done":0,"total":1}})", {}, K::MissingField, "progress.verb"},
      {"progress as an array", status + R"("progress":["v",0,1]})", {}, K::NotObject, "progress"},
      {"folder_check without fields", R"({"result":"folder_check"})", A{A::FolderCheck{}}},
      {"folders without names", R"({"result":"folders"})", {}, K::MissingField, "names"},
      {"error without message", R"({"result":"error"})", {}, K::MissingField, "message"},
      {"result of a newer service", R"({"result":"later"})", {}, K::UnknownVariant, "result"},
      {"result twice", R"({"result":"ok","result":"ok"})", {}, K::DuplicateField, "result"},
  };
  for (const StatusCase& c : cases) expect_read(c, read_response(c.line));
}

TEST(ProtocolReader, UnknownTextErrorsListTheValidOnes) {
  // The message names the key and the accepted texts but not the one received, in line with the
  // rule that errors do not quote input. Adding or reordering commands changes this text.
  auto got = read_request(R"({"cmd":"reboot"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "unknown `cmd` text, expected one of `login`, `logout`, `mount`, `check_folder`, `list_folders`, "
            "`unmount`, `resolve_guard`, `accept_deletions`, `sync_now`, `pause`, `resume`, `set_autostart`, "
            "`status`, `shutdown`");
}

TEST(ProtocolTexts, EnumerationsAndPipeNames) {
  // Listed in the order of the enumeration, because the index is cast to SyncStatus: idle has to
  // be 0 and error 5. Both directions are checked for each entry.
  const std::string_view statuses[] = {"idle", "syncing", "paused", "storage_full", "over_limit", "error"};
  for (std::size_t i = 0; i < std::size(statuses); ++i) {
    SCOPED_TRACE(statuses[i]);
    EXPECT_EQ(sync_status_name(static_cast<SyncStatus>(i)), statuses[i]);
    EXPECT_EQ(sync_status_from_name(statuses[i]), static_cast<SyncStatus>(i));
  }
  EXPECT_EQ(sync_status_from_name("Idle"), std::nullopt);

  // An absent name and an empty one both give the default, built from the prefix and the given id.
  // A name that is set is used as it stands, without the id.
  EXPECT_EQ(pipe_name_for(std::nullopt, "0123456789ab"), "sarvo-syncd-0123456789ab");
  EXPECT_EQ(pipe_name_for(std::string(), "0123456789ab"), "sarvo-syncd-0123456789ab");
  EXPECT_EQ(pipe_name_for(std::string("test-pipe"), "0123456789ab"), "test-pipe");
}

}  // namespace
}  // namespace sarvo::syncd
