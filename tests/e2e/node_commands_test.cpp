// `sarvo mkdir`, `upload`, `download`, `rename` and `rm` as a user runs them:
// the real program against a real sarvo-testserver process on loopback, with
// round trips compared by SHA-256 in each address mode, the exact lines
// printed, the failures, and what the server received.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/crypto.h"
#include "core/src/session.h"
#include "tests/support/files.h"
#include "tests/e2e/harness.h"
#include "tests/support/cli_world.h"

namespace sarvo::e2e {
namespace {

using nlohmann::json;

constexpr char kEmail[] = "ann@example.com";
constexpr char kPassword[] = "ann password";
// Sent as each inserted node's chunk_size and used to work out expected chunk counts and edit
// offsets, so it has to equal the chunk size the program uploads with: 8 MiB, or 2 to the power
// 23.
constexpr std::uint64_t kChunk = 8'388'608;

// Three parties meet in these tests. sarvo() runs the program, whose output and exit code are
// checked; device() is a second sign-in to the same account, so it can seal and open what the
// program stores; admin_ reaches the server's test routes to plant nodes and read back its state.
// The usual order is to arrange, call clear_log(), run one command, then count what logged()
// returns, because requests made while arranging would otherwise be counted too.
class NodeCommands : public CliWorld {
 protected:
  void SetUp() override { start_world(kEmail, kPassword); }

  // Puts the server option before the command and gives the run 180 seconds. The exit code is not
  // checked here, so failure tests can use it as well; callers have to check it themselves.
  RunResult sarvo(std::vector<std::string> args) {
    args.insert(args.begin(), {"--server", server_->url()});
    return run_program(SARVO_PATH, args, env_, {}, 180s);
  }

  // This account on another device, to arrange and read the web drive.
  std::shared_ptr<core::UserSession> device() {
    // Signs in at the first call and keeps the session for the rest of the test. That first call
    // talks to the server, so tests that count requests make it before they clear the log.
    if (!device_) device_ = sign_in_elsewhere("test");
    return device_;
  }

  // A node stored as given, its meta sealed from `meta_text`; gives its id.
  std::string insert_node(const std::string& type, const std::string& meta_text, std::uint64_t chunk_count = 0) {
    // The node's own content key, random and not kept: nodes inserted here never have chunks
    // uploaded for them, so nothing needs it again.
    const core::SecretKey key = core::SecretKey::random();
    // The id goes in empty and the one used afterwards is read from the server's reply. meta_text
    // is sealed as it stands, so it may be broken JSON or something other than an object. The size
    // field stays 0 whatever the metadata says, which lets a test make the two disagree.
    json node = {{"id", ""},
                 {"parent_id", nullptr},
                 {"type", type},
                 {"meta", core::seal_b64(device()->master_key, meta_text)},
                 {"wrapped_key", type == "file" ? json(core::seal_b64(device()->master_key, key.bytes())) : json()},
                 {"size", 0},
                 {"chunk_size", kChunk},
                 {"chunk_count", chunk_count},
                 {"has_thumb", false},
                 {"seq", 0}};
    auto stored = core::post_json(admin_, "/__test/nodes/insert", {{"email", kEmail}, {"node", node}});
    EXPECT_TRUE(stored) << stored.error().message();
    // A refused insert is recorded as a failure but does not stop the test; the caller then
    // carries on with an empty id.
    return stored ? (*stored)["node"]["id"].get<std::string>() : std::string();
  }

  // Reads the stored record through the test route and opens it with the second device's master
  // key, which works because both belong to one account. The text comes back unparsed, so callers
  // compare it byte for byte, key order included. Any failure is recorded and gives an empty
  // string.
  std::string opened_meta(const std::string& id) {
    auto got = core::get_json(admin_, "/__test/nodes", {{"email", kEmail}, {"id", id}});
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    auto plain = core::open_b64(device()->master_key, (*got)["node"]["meta"].get<std::string>());
    EXPECT_TRUE(plain);
    return plain ? std::string(plain->begin(), plain->end()) : std::string();
  }

  fs::path write_file(const std::string& name, std::uint64_t size, std::uint32_t seed = 5) {
    const fs::path path = dir_.path() / name;
    test_support::write_random_file(path, size, seed);
    return path;
  }

  static std::string sha256_of(const fs::path& path) {
    return test_support::file_sha256(path);
  }

  // The id in a result line such as "Uploaded x (id=ID, 5 bytes)".
  static std::string id_in(const std::string& line) {
    std::smatch m;
    // The first match wins, so a file or folder name used in these tests must not itself contain
    // "(id=" followed by an id character. The pattern allows an id to start with a dash, which is
    // why commands that take a generated id get "--" before it. No match gives an empty string.
    return std::regex_search(line, m, std::regex(R"(\(id=([A-Za-z0-9_-]+))")) ? m[1].str() : std::string();
  }

  std::string upload(const fs::path& path, std::optional<std::string> parent = std::nullopt) {
    std::vector<std::string> args = {"upload", path.string()};
    // Joined with "=" into one argument, so a parent id that starts with a dash can't be mistaken
    // for an option.
    if (parent) args.push_back("--parent=" + *parent);
    const RunResult r = sarvo(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return id_in(r.out);
  }
  std::string mkdir(const std::string& name, std::optional<std::string> parent = std::nullopt) {
    std::vector<std::string> args = {"mkdir", name};
    if (parent) args.push_back("--parent=" + *parent);
    const RunResult r = sarvo(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string id = id_in(r.out);
    // The id is cut out of the output and put back into the expected line, so this checks
    // everything around it: the wording, the name, the newline and that nothing else was printed.
    EXPECT_EQ(r.out, fmt::format("Created folder {} (id={})\n", name, id));
    return id;
  }

  std::shared_ptr<core::UserSession> device_;
};

class RoundTrips : public NodeCommands, public ::testing::WithParamInterface<std::string> {};

TEST_P(RoundTrips, UploadThenDownloadGivesTheSameBytes) {
  const std::string mode = GetParam();
  // The mode "relative" matches neither branch and runs with the server's transfer settings
  // untouched.
  if (mode == "presigned") control("transfer", {{"mode", "presigned"}});
  if (mode == "batches refused") control("transfer", {{"batches", false}});
  const bool single = mode == "batches refused";
  // The sizes sit on the chunk boundaries: no content, one byte, exactly one chunk, one byte more,
  // and a longer file with a partial last chunk.
  const std::uint64_t sizes[] = {0, 1, kChunk, kChunk + 1, 50 * (std::uint64_t{1} << 20) + 12345};
  for (const std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    // Rounds up without a special case for zero: 0 bytes give 0 chunks, 1 and 8388608 bytes give
    // 1, 8388609 bytes give 2, and the last size, 52441145 bytes, gives 7.
    const std::uint64_t chunks = (size + kChunk - 1) / kChunk;
    const fs::path source = write_file(fmt::format("in-{}.bin", size), size, static_cast<std::uint32_t>(size));
    clear_log();
    RunResult r = sarvo({"upload", source.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string id = id_in(r.out);
    // The file's own size, not what the server stores sealed.
    EXPECT_EQ(r.out, fmt::format("Uploaded {} (id={}, {} bytes)\n", source.string(), id, size));
    EXPECT_EQ(r.err, "");
    const std::string put_prefix = mode == "presigned" ? "/presigned/" : "/api/v1/blobs/";
    // One PUT per chunk means nothing was sent twice, and an empty file sends none. It still has
    // to be completed, so the next count is 1 for every size.
    EXPECT_EQ(logged("PUT", put_prefix).size(), chunks);
    EXPECT_EQ(logged("POST", "/api/v1/nodes/" + id, "/complete").size(), 1u);
    const auto addresses = logged("POST", "/api/v1/nodes/", "/upload-url");
    // One batch request per transfer (none without chunks); without batches one request per chunk follows.
    EXPECT_EQ(addresses.size(), chunks == 0 ? 0 : 1 + (single ? chunks : 0));
    // An empty file asks for no addresses, so there is no first entry to read, and chunks - 1
    // would wrap around. The range includes both ends: 7 chunks ask for 0 to 6. When batches are
    // refused this first request is still the batch, followed by 7 single ones, 8 in all.
    if (!addresses.empty()) {
      EXPECT_EQ(addresses[0]["body"], fmt::format(R"({{"from":0,"to":{}}})", chunks - 1));
    }

    clear_log();
    const fs::path dest = dir_.path() / fmt::format("out-{}.bin", size);
    r = sarvo({"download", "--", id, dest.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("Downloaded {} to {} ({} bytes)\n", id, dest.string(), size));
    EXPECT_EQ(sha256_of(dest), sha256_of(source));
    EXPECT_FALSE(fs::exists(dest.string() + ".sarvo-part"));
    // Unlike the upload, the download is expected to make one address request in every mode, with
    // batches refused too.
    EXPECT_EQ(logged("POST", "/api/v1/nodes/", "/download-urls").size(), chunks == 0 ? 0u : 1u);
    const auto gets = logged("GET", put_prefix);
    EXPECT_EQ(gets.size(), chunks);
    // A presigned address has to be fetched without the account's authorization header, while the
    // server's own blob addresses need it. Comparing the two booleans checks both directions.
    for (const auto& get : gets) EXPECT_EQ(get["authorization"].is_null(), mode == "presigned");
  }
}

INSTANTIATE_TEST_SUITE_P(AddressModes, RoundTrips, ::testing::Values("relative", "presigned", "batches refused"),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the space in "batches refused" has to go.
                           std::string name = info.param;
                           std::erase(name, ' ');
                           return name;
                         });

TEST_F(NodeCommands, FoldersNestAndDownloadSearchesOnlyTheFoldersOnItsWay) {
  clear_log();
  // The order of creation matters, since the listings expected below follow it. The tree is Other
  // with Inner inside, Docs with Sub and then Deep inside, and After last at the top.
  const std::string other = mkdir("Other");
  const std::string inner = mkdir("Inner", other);
  const std::string docs = mkdir("Docs");
  const std::string sub = mkdir("Sub", docs);
  const std::string deep = mkdir("Deep", sub);
  mkdir("After");
  std::vector<json> parents;
  for (const auto& r : logged("POST", "/api/v1/nodes/folder")) parents.push_back(json::parse(r["body"].get<std::string>())["parent_id"]);
  EXPECT_EQ(parents, (std::vector<json>{nullptr, other, nullptr, docs, sub, nullptr}));

  const fs::path source = write_file("report.txt", 1000);
  const std::string id = upload(source, deep);
  const fs::path dest = dir_.path() / "existing.txt";
  std::ofstream(dest) << "an older copy that is replaced";
  // Drops the requests made by the folder commands and the upload, so the listings below belong to
  // the download alone.
  clear_log();
  const RunResult r = sarvo({"download", "--", id, dest.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Downloaded {} to {} (1000 bytes)\n", id, dest.string()));
  EXPECT_EQ(sha256_of(dest), sha256_of(source));
  std::vector<std::string> listed;
  for (const auto& req : logged("GET", "/api/v1/nodes")) listed.push_back(req["query"]);
  // The search goes down one branch before it turns to the next: Inner is listed before Docs. It
  // stops once the file is found in Deep, so After, which comes later at the top, is never listed.
  EXPECT_EQ(listed, (std::vector<std::string>{"parent=root", "parent=" + other, "parent=" + inner, "parent=" + docs,
                                              "parent=" + sub, "parent=" + deep}));
}

TEST_F(NodeCommands, FailuresPrintTheirTextAndSendNothingFurther) {
  const std::string folder = mkdir("Photos");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;  // the whole of standard error, or its start when it ends with "…"
    bool lists;       // a listing request is made
    bool changes;     // a PATCH or trash request is made
  };
  // The two flags show how far each command gets. A bad new name is refused before any request, an
  // unknown id in a rename costs a listing but no PATCH, and rm sends its trash request without
  // looking first, so there the refusal is the server's own 404.
  const std::vector<Case> cases = {
      {"download of an unknown id", {"download", "nope", (dir_.path() / "x").string()}, "Error: node not found\n", true, false},
      {"download of a folder", {"download", "--", folder, (dir_.path() / "x").string()},
       fmt::format("Error: {} is a folder, not a file\n", folder), true, false},
      {"rename of an unknown id", {"rename", "nope", "new"}, "Error: node not found\n", true, false},
      {"rename to an empty name", {"rename", "--", folder, ""}, "Error: a name can't be empty\n", false, false},
      {"rename to a path", {"rename", "--", folder, "a/b"}, "Error: a name can't contain \"/\"\n", false, false},
      {"rename to .", {"rename", "--", folder, "."}, "Error: a name can't be \".\"\n", false, false},
      {"rename to ..", {"rename", "--", folder, ".."}, "Error: a name can't be \"..\"\n", false, false},
      {"rm of an unknown id", {"rm", "nope"}, "Error: server error 404 not_found: …", false, true},
      // The system's text is in the message already: no cause repeats it.
      {"upload of a missing file", {"upload", (dir_.path() / "missing").string()},
       fmt::format("Error: io error: reading {}: No such file or directory\n", (dir_.path() / "missing").string()),
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    const RunResult r = sarvo(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    if (c.err.ends_with("…")) {
      // The mark is several bytes long in UTF-8, so its length is taken from the string itself;
      // cutting off one byte would leave part of it in the expected text.
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - std::string("…").size()))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(logged("GET", "/api/v1/nodes").empty(), !c.lists);
    // With changes false, neither kind of request may appear. With changes true, one of the two is
    // enough.
    EXPECT_EQ(logged("PATCH", "/api/v1/nodes/").empty() && logged("POST", "/api/v1/nodes/trash").empty(), !c.changes);
    EXPECT_FALSE(fs::exists(dir_.path() / "x"));
    EXPECT_FALSE(fs::exists(dir_.path() / "x.sarvo-part"));
  }
}

TEST_F(NodeCommands, DownloadReplacesOnlyAPlainFileAndNeverWritesThroughALink) {
  const fs::path source = write_file("report.txt", 1000);
  const std::string id = upload(source);
  const fs::path outside = dir_.path() / "outside.txt";
  struct Case {
    std::string name;
    // Puts something in the way before the download runs. An ASSERT in here leaves just the
    // lambda, not the test, so after a failed plant the checks below still run.
    std::function<void(const fs::path& dest)> plant;
    std::string refusal;  // empty: the download goes ahead
  };
  const std::vector<Case> cases = {
      {"a pipe", [](const fs::path& d) { ASSERT_EQ(::mkfifo(d.c_str(), 0600), 0); },
       "it is not a regular file (a device, a pipe or a socket)"},
      {"a link to a file", [&](const fs::path& d) { fs::create_symlink(outside, d); },
       "it is a link, which a download never writes through or replaces"},
      {"a dangling link", [&](const fs::path& d) { fs::create_symlink(dir_.path() / "nowhere", d); },
       "it is a link, which a download never writes through or replaces"},
      {"a folder", [](const fs::path& d) { fs::create_directory(d); }, "it is a folder"},
      {"a link planted as the part file",
       [&](const fs::path& d) { fs::create_symlink(outside, d.string() + ".sarvo-part"); }, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Written afresh for each case, so damage done in one case can't show up as a failure in the
    // next. The numbered destinations keep the cases apart in the same way.
    std::ofstream(outside, std::ios::trunc) << "not to be touched";
    const fs::path dest = dir_.path() / fmt::format("dest-{}", i);
    c.plant(dest);
    // symlink_status looks at the entry itself and not at what a link points to. A dangling link
    // therefore still counts as a link, and a link swapped for a plain file is noticed.
    const auto kind_before = fs::symlink_status(dest).type();
    const RunResult r = sarvo({"download", "--", id, dest.string()});
    if (c.refusal.empty()) {
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(sha256_of(dest), sha256_of(source));
      // Following links here would hide the planted link having been moved into place as the
      // download, since its target is a regular file too.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest)));
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, fmt::format("Error: refusing to download to {}: {}\n", dest.string(), c.refusal));
      EXPECT_EQ(fs::symlink_status(dest).type(), kind_before);
    }
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not to be touched");
    // Also asks about the entry itself: a plain exists() follows links and would report a leftover
    // dangling one as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest.string() + ".sarvo-part")));
  }
}

TEST_F(NodeCommands, RmTrashesWithoutALookup) {
  const std::string id = upload(write_file("old.txt", 3));
  clear_log();
  const RunResult r = sarvo({"rm", "--", id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("Moved {} to trash.\n", id));
  EXPECT_TRUE(logged("GET", "/api/v1/nodes").empty());
  const auto trash = logged("POST", "/api/v1/nodes/trash");
  ASSERT_EQ(trash.size(), 1u);
  // The whole body is compared, so the command must send exactly this one id and nothing more.
  EXPECT_EQ(trash[0]["body"], fmt::format(R"({{"ids":["{}"]}})", id));
  auto got = core::get_json(admin_, "/__test/nodes", {{"email", kEmail}, {"id", id}});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["state"], "trashed");
}

TEST_F(NodeCommands, RenameChangesOnlyTheName) {
  struct Case {
    std::string name;
    std::string meta;  // the opened metadata before
    std::string want;  // after, or empty when the rename fails
    std::string err;   // the start of standard error on failure
  };
  // A rename has to rewrite the sealed metadata as a whole, so keys the program has no use for
  // must survive it, nested values and zeros included. Metadata of null counts as an empty object;
  // any other kind that isn't an object is refused, since there is nowhere to put the name.
  const std::vector<Case> cases = {
      {"other keys kept, keys in byte order", R"({"zeta":1,"name":"old","mime":"image/jpeg","aaa":[1,{"b":2}],"taken":0})",
       R"({"aaa":[1,{"b":2}],"mime":"image/jpeg","name":"Holiday.jpg","taken":0,"zeta":1})", ""},
      {"no name yet", R"({"size":5})", R"({"name":"Holiday.jpg","size":5})", ""},
      {"null", "null", R"({"name":"Holiday.jpg"})", ""},
      {"a list", "[1,2]", "", "Error: invalid metadata JSON: expected an object, found array\n"},
      {"a text", R"("name")", "", "Error: invalid metadata JSON: expected an object, found string\n"},
      {"not JSON", "{\"name\":", "", "Error: invalid metadata JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = insert_node("file", c.meta);
    clear_log();
    const RunResult r = sarvo({"rename", "--", id, "Holiday.jpg"});
    const auto patches = logged("PATCH", "/api/v1/nodes/" + id);
    if (c.want.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      // A refused rename must stop before the PATCH, and the stored text must still be the one
      // inserted, byte for byte.
      EXPECT_TRUE(patches.empty());
      EXPECT_EQ(opened_meta(id), c.meta);
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("Renamed to Holiday.jpg (id={})\n", id));
    ASSERT_EQ(patches.size(), 1u);
    const auto body = json::parse(patches[0]["body"].get<std::string>());
    // With meta as the single key, a rename can't move the node or change another field along the
    // way.
    EXPECT_EQ(body.size(), 1u);
    EXPECT_TRUE(body.contains("meta"));
    EXPECT_EQ(opened_meta(id), c.want);
  }
  // Metadata that does not open with the account's key.
  const std::string foreign = insert_node("file", "{}");
  // insert_node seals with the account's key, so a second step replaces the metadata with text
  // sealed under a random key that nobody keeps. The log is cleared after it, so that this change
  // isn't taken for one made by the rename.
  auto sealed_elsewhere = core::update_node(device()->client, foreign,
                                            core::seal_b64(core::SecretKey::random(), std::string_view("{}")), std::nullopt);
  ASSERT_TRUE(sealed_elsewhere);
  clear_log();
  const RunResult r = sarvo({"rename", "--", foreign, "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, fmt::format("Error: {}\n", core::CryptoError::open_failed().message()));
  EXPECT_TRUE(logged("PATCH", "/api/v1/nodes/").empty());
}

TEST_F(NodeCommands, DownloadRefusesContentItsMetadataCannotHave) {
  // Five bytes in the metadata against no chunks: 0 chunks of 8 MiB can hold 0 bytes, so the
  // download has to stop before it creates the destination or its part file.
  const std::string id = insert_node("file", R"({"name":"five.txt","size":5})", 0);
  const fs::path dest = dir_.path() / "five.txt";
  const RunResult r = sarvo({"download", "--", id, dest.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unexpected response shape: the file's metadata says 5 bytes but its 0 chunks hold at most 0\n");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest.string() + ".sarvo-part"));
}

TEST_F(NodeCommands, FolderInsideItselfEndsTheSearch) {
  // Every listing answers with the same folder, so it shows up inside itself.
  const json loop = {{"id", "loop"},      {"parent_id", nullptr}, {"type", "folder"}, {"meta", "AAAA"},
                     {"size", 0},         {"chunk_size", 0},      {"chunk_count", 0}, {"has_thumb", false},
                     {"seq", 1}};
  control("faults", {{"method", "GET"}, {"path", "/api/v1/nodes"}, {"kind", "raw"}, {"status", 200},
                     {"times", 0}, {"body", json{{"nodes", json::array({loop})}}.dump()}});
  clear_log();
  const RunResult r = sarvo({"download", "elsewhere", (dir_.path() / "x").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: unexpected response shape: the folder tree has a cycle\n");
  // The first listing is the top folder and the second is "loop", which contains "loop" again. The
  // search has to stop there; a third request would mean it had gone into the same folder twice.
  EXPECT_EQ(logged("GET", "/api/v1/nodes").size(), 2u);
}

TEST_F(NodeCommands, RefusedChunkFailsTheUploadAndPurgesItsNode) {
  // The star stands for the node id, not known yet, and the last part is the chunk's index. The
  // file below has two chunks, 0 with 8388608 bytes and 1 with the last 10, so the refusal comes
  // when the node already exists on the server.
  control("faults", {{"method", "PUT"}, {"path", "/api/v1/blobs/*/1"}, {"status", 400}, {"error", "bad_request"},
                     {"message", "That chunk is wrong."}});
  const fs::path source = write_file("big.bin", kChunk + 10);
  clear_log();
  const RunResult r = sarvo({"upload", source.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: server error 400 bad_request: That chunk is wrong.\n");
  EXPECT_EQ(logged("POST", "/api/v1/nodes/purge").size(), 1u);
  auto state = core::get_json(admin_, "/__test/account", {{"email", kEmail}});
  ASSERT_TRUE(state);
  // No pending node means the half-sent file was cleared away, and no live node means it was never
  // completed.
  EXPECT_EQ((*state)["pending_nodes"], 0);
  EXPECT_EQ((*state)["live_nodes"], 0);
}

TEST_F(NodeCommands, ADownloadOntoAFolderNamesThePaths) {
  const std::string id = upload(write_file("one.bin", 10));
  const fs::path folder = dir_.path() / "a folder";
  // Something inside the folder shows whether its contents survive, which an empty folder could
  // not.
  fs::create_directories(folder / "inside");
  const RunResult r = sarvo({"download", "--", id, folder.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, fmt::format("Error: refusing to download to {}: it is a folder\n", folder.string()));
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_FALSE(fs::exists(folder.string() + ".sarvo-part"));
}

TEST_F(NodeCommands, AFileEditedDuringItsUploadFailsAndNothingTornIsStored) {
  // Chunk 1 waits at the server; the file is edited in place at two offsets
  // once chunk 0 has arrived, before chunk 3 is read.
  control("faults", {{"method", "PUT"}, {"path", "/api/v1/blobs/*/1"}, {"kind", "delay"}, {"delay_ms", 1000}});
  const fs::path source = write_file("edited.bin", 4 * kChunk);
  clear_log();
  std::jthread edit([&] {
    // Polls for the arrival of chunk 0 and gives up after 2000 rounds of 5 ms, about 10 seconds,
    // so a failed upload can't leave the thread waiting for ever.
    for (int i = 0; i < 2000 && logged("PUT", "/api/v1/blobs/", "/0").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Offset 10 lies in chunk 0, which has been sent already, and offset 25165834 lies in chunk 3.
    // Stored as sent, the file would have its old beginning and its new end, a mix that never
    // existed on disk.
    test_support::overwrite_in_place(source, {10, 3 * kChunk + 10}, "edited");
  });
  RunResult r = sarvo({"upload", source.string()});
  // The edit has to be finished before the file is uploaded again and hashed below.
  edit.join();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(fmt::format(
      "Error: io error: {} changed while it was being uploaded: it was written to or replaced meanwhile\n",
      source.string())))
      << r.err;
  EXPECT_TRUE(logged("POST", "/api/v1/nodes/", "/complete").empty());
  auto state = core::get_json(admin_, "/__test/account", {{"email", kEmail}});
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["pending_nodes"], 0);
  EXPECT_EQ((*state)["live_nodes"], 0);

  // Run again, the file goes up as it now is.
  const std::string id = upload(source);
  // upload() records a failure without stopping the test, so an empty id has to be caught here
  // before it reaches the download.
  ASSERT_FALSE(id.empty());
  const fs::path back = dir_.path() / "back.bin";
  r = sarvo({"download", "--", id, back.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sha256_of(back), sha256_of(source));
}

}  // namespace
}  // namespace sarvo::e2e
