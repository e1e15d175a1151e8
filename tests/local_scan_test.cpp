/*
 * Tests how names and paths are turned into local ones, and how a folder on disk is read into a
 * scan. The name and path tests are tables that touch no disk. The fixture's tests build a real
 * folder, run scan_local over it and compare the keys and problems that come back. The last one
 * goes the other way: sealed web names pass through build_remote_tree and resolve_local_path and
 * are written to disk, where the test looks for anything outside the synced folder.
 */
#include "core/src/sync_engine/local_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/src/crypto.h"
#include "core/src/session.h"
#include "core/src/sync_engine/web_tree.h"
#include "tests/other_user.h"
#include "platform/safe_fs.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;
using namespace sarvo::core;
using namespace sarvo::core::sync;

namespace {

TEST(WindowsSafeName, ReplacesWhatWindowsRefuses) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Bad characters and trailing dots or spaces are replaced one for one, so the four characters
  // after "name" in "name. . " become four underscores. A device name gets its underscore before
  // the first dot. "CON." and "con:" gain just one, since replacing the last character already
  // makes the name an ordinary one. The NUL row gives its length, because a plain literal would
  // end after the "a".
  const Case cases[] = {
      {"a:b", "a_b"},
      {"a_b", "a_b"},
      {"<>:\"/\\|?*", "_________"},
      {std::string("a\0b\x01\x1f\x7f", 6), "a_b__\x7f"},
      {"caf\xc3\xa9?.txt", "caf\xc3\xa9_.txt"},
      {"name.", "name_"},
      {"name. . ", "name____"},
      {".", "_"},
      {"..", "__"},
      {" ", "_"},
      {".env", ".env"},
      {"nul", "nul_"},
      {"Con.txt", "Con_.txt"},
      {"aux.txt", "aux_.txt"},
      {"AUX.tar.gz", "AUX_.tar.gz"},
      {"LPT1.log", "LPT1_.log"},
      {"com9", "com9_"},
      {"COM0", "COM0"},
      {"CON.", "CON_"},
      {"CONSOLE", "CONSOLE"},
      {"con:", "con_"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(windows_safe_name(c.in), c.out);
  }
}

// Only what a name here cannot hold, or what is unsafe, changes.
TEST(LocalName, ChangesOnlyWhatANameHereCannotHold) {
  struct Case {
    std::string in;
    std::string out;
  };
  // One underscore stands for one character, not one byte: the two C1 controls take four bytes and
  // become two underscores. Bytes that are not valid UTF-8 are replaced one by one. "." and ".."
  // mean something to the file system and change, while "..." is an ordinary name.
  const Case cases[] = {
      {"a:b", "a:b"},
      {"<>:\"\\|?*", "<>:\"\\|?*"},
      {"a/b", "a_b"},
      {"/", "_"},
      {std::string("a\0b\x01\x1f\x7f", 6), "a_b___"},
      {"c1\xc2\x80\xc2\x9f|\xc2\xa0", "c1__|\xc2\xa0"},  // C1 controls go, no-break space stays
      {"bad\xff\xc3", "bad__"},
      {"caf\xc3\xa9?.txt", "caf\xc3\xa9?.txt"},
      {"name.", "name."},
      {"name. . ", "name. . "},
      {".", "_"},
      {"..", "__"},
      {"...", "..."},
      {" ", " "},
      {"CON.txt", "CON.txt"},
      {"nul", "nul"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(local_name(c.in), c.out);
    EXPECT_FALSE(has_control_character(local_name(c.in)));
    // A name that is already local must stay as it is, or converting it twice would lead to two
    // different files.
    EXPECT_EQ(local_name(local_name(c.in)), local_name(c.in));
  }
}

TEST(PathHelpers, ExcludedFoldersAreExactPrefixes) {
  const std::vector<std::string> excluded = {"Photos", "a/b"};
  struct Case {
    std::string_view path;
    bool excluded;
  };
  // A match has to end at a slash or at the end of the path, so "Photos2" and "a/bc" stay in. It
  // starts at the top, so "x/Photos" stays in too. "a" is merely the parent of an excluded folder
  // and must still be synced.
  const Case cases[] = {{"Photos", true},    {"Photos/2024/x.jpg", true}, {"photos", false},
                        {"Photos2", false},  {"a/b/c", true},             {"a", false},
                        {"a/bc", false},     {"x/Photos", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_excluded(excluded, c.path), c.excluded);
  }
  EXPECT_FALSE(is_excluded({}, "Photos"));
}

TEST(PathHelpers, ResolveRefusesNamesThatCouldEscape) {
  const fs::path root = "/home/ann/Sarvo";
  EXPECT_EQ(resolve_local_path(root, "a/b c/d.txt").value(), root / "a" / "b c" / "d.txt");
  EXPECT_EQ(resolve_local_path(root, "...").value(), root / "...");
  // A backslash is an ordinary character in a name here, so this is one segment and not a step up.
  EXPECT_EQ(resolve_local_path(root, "a\\..").value(), root / "a\\..");

  struct Case {
    std::string path;
    std::string message;
  };
  // A leading, doubled or trailing slash yields an empty segment, which is refused like "..". The
  // message quotes the whole path and then the offending segment, both escaped so that it stays on
  // one line. In the row with \x01 and NUL, the first segment passes in spite of its control
  // character; the NUL in the second is what is refused.
  const Case cases[] = {
      {"", R"(state file error: refusing to sync "": the path segment "" could escape the sync folder)"},
      {"..", R"(state file error: refusing to sync "..": the path segment ".." could escape the sync folder)"},
      {"a/../../etc", R"(state file error: refusing to sync "a/../../etc": the path segment ".." could escape the sync folder)"},
      {"./a", R"(state file error: refusing to sync "./a": the path segment "." could escape the sync folder)"},
      {"a//b", R"(state file error: refusing to sync "a//b": the path segment "" could escape the sync folder)"},
      {"/etc", R"(state file error: refusing to sync "/etc": the path segment "" could escape the sync folder)"},
      {"a/", R"(state file error: refusing to sync "a/": the path segment "" could escape the sync folder)"},
      {"\"q\"\\\n\t/..", R"(state file error: refusing to sync "\"q\"\\\n\t/..": the path segment ".." could escape the sync folder)"},
      {std::string("x\x01y/a\0b", 7), R"(state file error: refusing to sync "x\u{1}y/a\0b": the path segment "a\0b" could escape the sync folder)"},
      {"\xff/..", R"(state file error: refusing to sync "\x{ff}/..": the path segment ".." could escape the sync folder)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = resolve_local_path(root, c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SyncError::Kind::State);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(PathHelpers, ParentsSortBeforeTheirContents) {
  std::vector<std::string> paths = {"b/a", "a", "a/b/c", "B", "a/b", "ab", "a/a", "b", "a b"};
  std::sort(paths.begin(), paths.end(), [](const std::string& x, const std::string& y) { return path_order(x, y); });
  // Fewer segments come first, and paths of equal depth compare by bytes: "b" stands before "a/a",
  // and "B" before "a". Creating items in this order makes each folder before what it holds.
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "a", "a b", "ab", "b", "a/a", "a/b", "b/a", "a/b/c"}));
  // std::sort needs a strict order, in which no path comes before itself.
  EXPECT_FALSE(path_order("a", "a"));
}

// The synced folder lies one level inside the temporary one, so a test can place things next to it
// and look there for anything that got out.
class LocalScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = outer_ / "sync";
    fs::create_directories(root_);
  }
  void TearDown() override {
    // Folders a test made unreadable must be readable again to be removed.
    std::system(("chmod -R u+rwx '" + outer_.string() + "' 2>/dev/null").c_str());
  }
  static void put(const fs::path& p, std::string_view bytes = "x") { sarvo::test_support::write_text(p, bytes); }
  struct Result {
    LocalScan scan;
    ScanOutput output;
  };
  // A failed scan is reported with EXPECT because ASSERT cannot be used in a function that returns
  // a value; the caller then gets whatever had been filled in.
  Result scan(const std::vector<std::string>& excluded = {}, std::string_view ignore_text = "") {
    Result r;
    auto rules = parse_ignore_rules(ignore_text);
    auto done = scan_local(root_, "", excluded, rules, r.scan, r.output, nullptr);
    EXPECT_TRUE(done) << done.error().message();
    return r;
  }
  static std::vector<std::string> keys(const LocalScan& scan) {
    std::vector<std::string> out;
    for (const auto& [k, v] : scan) out.push_back(k.str());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are built in the order they are declared, and outer_ takes its path from tmp_, so tmp_
  // has to stay first.
  sarvo::test_support::TempDir tmp_{"sarvo-scan", sarvo::test_support::kOpenFolder};
  fs::path outer_ = tmp_.path();
  fs::path root_;
};

TEST_F(LocalScanTest, FilesAndFoldersWithTimesAndSizes) {
  put(root_ / "a.txt", "hello");
  put(root_ / "docs" / "b.bin", std::string(1000, 'b'));
  fs::create_directories(root_ / "docs" / "empty");
  // The 123 milliseconds show that the scan does not round to whole seconds. from_sys is needed
  // because the file clock may count from another epoch than the system clock.
  fs::last_write_time(root_ / "a.txt", fs::file_time_type::clock::from_sys(
                                           std::chrono::sys_time<std::chrono::milliseconds>(
                                               std::chrono::milliseconds(1'700'000'000'123))));
  auto r = scan();
  EXPECT_EQ(keys(r.scan), (std::vector<std::string>{"a.txt", "docs", "docs/b.bin", "docs/empty"}));
  EXPECT_EQ(r.scan["a.txt"], (LocalItem{1'700'000'000'123, 5, false}));
  EXPECT_EQ(r.scan["docs/b.bin"].size, 1000u);
  EXPECT_TRUE(r.scan["docs"].is_dir);
  // A folder counts as size 0, whatever size the disk gives for the directory itself.
  EXPECT_EQ(r.scan["docs"].size, 0u);
  EXPECT_GT(r.scan["docs"].mtime_ms, 0);
  EXPECT_TRUE(r.output.problems.empty());
  EXPECT_TRUE(r.output.part_files.empty());
}

// A path the web tree or the base already holds is held once: the scan takes
// their key (the web tree's first).
TEST_F(LocalScanTest, PathsOfTheWebTreeOrTheBaseKeepTheirKeys) {
  put(root_ / "docs" / "both.txt");
  put(root_ / "docs" / "base.txt");
  put(root_ / "docs" / "new.txt");
  const PathMap<int> web{{"docs", 1}, {"docs/both.txt", 2}};
  const PathMap<BaseEntry> base{{"docs/both.txt", {}}, {"docs/base.txt", {}}};
  LocalScan scan;
  ScanOutput output;
  ASSERT_TRUE(scan_local(root_, "", {}, {}, scan, output, nullptr, PathKeys(web, base)));
  EXPECT_EQ(keys(scan), (std::vector<std::string>{"docs", "docs/base.txt", "docs/both.txt", "docs/new.txt"}));
  const auto key_of = [&](std::string_view path) { return scan.find(path)->first; };
  // Comparing text would pass even if the scan had made its own copy, so shares_with checks that
  // both maps hold the same key.
  EXPECT_TRUE(key_of("docs").shares_with(web.find("docs")->first));
  EXPECT_TRUE(key_of("docs/both.txt").shares_with(web.find("docs/both.txt")->first));
  EXPECT_TRUE(key_of("docs/base.txt").shares_with(base.find("docs/base.txt")->first));
  EXPECT_EQ(key_of("docs/new.txt"), "docs/new.txt");
}

TEST_F(LocalScanTest, LinksAndSpecialFilesAreSkippedAndNeverFollowed) {
  put(outer_ / "elsewhere" / "secret.txt");
  put(root_ / "real.txt");
  fs::create_symlink(root_ / "real.txt", root_ / "file-link");
  fs::create_directory_symlink(outer_ / "elsewhere", root_ / "folder-link");
  fs::create_symlink(root_ / "missing", root_ / "dangling");
  fs::create_directories(root_ / "sub");
  // This link leads back to the top, so a scan that followed it would meet the same folders again
  // and again.
  fs::create_directory_symlink(root_, root_ / "sub" / "loop");
  // Opening a pipe for reading waits for a writer, so a scan that tried to open it would hang.
  ASSERT_EQ(std::system(("mkfifo '" + (root_ / "pipe").string() + "'").c_str()), 0);

  auto r = scan();
  EXPECT_EQ(keys(r.scan), (std::vector<std::string>{"real.txt", "sub"}));
  EXPECT_TRUE(r.output.problems.empty());
}

TEST_F(LocalScanTest, FiltersApplyBeforeDescending) {
  put(root_ / "keep.txt");
  put(root_ / "Thumbs.db");
  put(root_ / "thumbs.db");  // built-in names are compared exactly
  put(root_ / "~$draft.docx");
  put(root_ / "x.tmp");
  // The rules reach the scan as text in the call below. This file is here because its own name
  // must not become a key.
  put(root_ / ".sarvoignore", "node_modules/\n*.log\n");
  put(root_ / "big.sarvo-part");
  put(root_ / "sub" / "half.sarvo-part");
  put(root_ / "sub" / "server.log");
  // The rule has no leading slash, so it matches at this depth too: "app" stays, and the folder
  // inside it is dropped with everything below.
  put(root_ / "app" / "node_modules" / "lib" / "index.js");
  put(root_ / "node_modules");  // a file of that name is not ignored by a folder rule
  put(root_ / "Photos" / "x.jpg");

  auto r = scan({"Photos"}, "node_modules/\n*.log\n");
  EXPECT_EQ(keys(r.scan), (std::vector<std::string>{"app", "keep.txt", "node_modules", "sub", "thumbs.db"}));
  // Part files are not keys but are handed back with their full paths, from subfolders too. They
  // are sorted because a directory listing has no fixed order.
  std::vector<fs::path> parts = r.output.part_files;
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<fs::path>{root_ / "big.sarvo-part", root_ / "sub" / "half.sarvo-part"}));
}

// Names that are not UTF-8, or that hold a control character, could not come
// back from the web as they are.
TEST_F(LocalScanTest, NamesThatCouldNotComeBackAreProblemsNotKeys) {
  // Neither byte is valid UTF-8 by itself. If both were replaced by U+FFFD, these two names and
  // the valid third one would end up on a single key.
  put(root_ / "a\xe9.txt");
  put(root_ / "a\xe8.txt");
  put(root_ / "a\xef\xbf\xbd.txt");  // a valid name holding U+FFFD
  // The folder itself is the one problem. It is not entered, so the file inside adds neither a key
  // nor a second problem.
  put(root_ / "d\xff" / "inside.txt");
  put(root_ / "ctl\x01.txt");
  put(root_ / "tab\tdir" / "inside.txt");
  put(root_ / "c1\xc2\x85");
  put(root_ / "ign\x01.log");  // ignored: no problem
  put(root_ / "x\x01.tmp");    // never synced: no problem
  put(root_ / "a:b?.txt");

  auto r = scan({}, "*.log");
  EXPECT_EQ(keys(r.scan), (std::vector<std::string>{"a:b?.txt", "a\xef\xbf\xbd.txt"}));
  std::vector<std::string> problem_paths;
  for (const auto& p : r.output.problems) {
    EXPECT_EQ(p.text, kBadNameText);
    problem_paths.push_back(p.path);
  }
  std::sort(problem_paths.begin(), problem_paths.end());
  // Shown readably, and never equal to the valid name's key.
  EXPECT_EQ(problem_paths, (std::vector<std::string>{"a\\xE8.txt", "a\\xE9.txt", "c1\xc2\x85", "ctl\x01.txt",
                                                     "d\\xFF", "tab\tdir"}));
}

TEST_F(LocalScanTest, CancelledBeforeAFolderIsListed) {
  put(root_ / "a" / "b.txt");
  // The flag is set before the call, so the scan must stop before its first listing. The error
  // keeps the caller from taking the empty map for an empty folder.
  std::atomic<bool> cancel{true};
  LocalScan s;
  ScanOutput out;
  auto r = scan_local(root_, "", {}, {}, s, out, &cancel);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(s.empty());
}

// A folder deeper than the system lets a path reach is a problem the user can
// mend (a shorter name), not a folder that cannot be read right now.
TEST_F(LocalScanTest, APathLongerThanTheSystemAllowsIsNamedSo) {
  // 24 names of 200 characters with their slashes come to about 4,800 bytes, past the 4,096 Linux
  // allows in one path, while each name stays below the usual limit of 255 for a single one.
  const std::vector<std::string> below(24, std::string(200, 'd'));
  // Made one name at a time, relative to its parent: no path that long is ever given.
  ASSERT_TRUE(sarvo::platform::FolderHandle::open(root_, below, true));
  auto r = scan();
  ASSERT_EQ(r.output.problems.size(), 1u);
  const Problem& problem = r.output.problems[0];
  EXPECT_EQ(problem.text, kPathTooLongText);
  std::string deep;
  for (const auto& name : below) deep = join_relative(deep, name);
  // How far the scan gets depends on the length of the temporary folder's own path, so the exact
  // depth of the problem is left open.
  EXPECT_TRUE(deep.starts_with(problem.path)) << problem.path;
  EXPECT_FALSE(r.scan.contains(problem.path));
  EXPECT_TRUE(r.scan.contains(below[0]));
}

// Permission failures need an unprivileged user: as root, the scans below run
// in a child process under uid 65534, which reports what it found.
TEST_F(LocalScanTest, FoldersThatCannotBeReadAreProblemsAndKeptOut) {
  fs::permissions(outer_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  put(root_ / "ok" / "a.txt");
  put(root_ / "locked" / "saved.txt");          // cannot be opened for listing
  put(root_ / "ok" / "half" / "saved.txt");     // listable, but entries' metadata unreadable
  put(root_ / "skipped" / "x.txt");             // ignored: never entered, so never a problem
  fs::create_directories(root_ / "empty");
  // The order matters: the recursive a+rX opens everything, and the later calls close three
  // folders again. Mode 444 lets a folder's names be listed but not its entries looked up, while
  // 000 refuses the listing too.
  std::string chmod = "chmod -R a+rX '" + outer_.string() + "' && chmod 000 '" + (root_ / "locked").string() +
                      "' '" + (root_ / "skipped").string() + "' && chmod 444 '" +
                      (root_ / "ok" / "half").string() + "'";
  ASSERT_EQ(std::system(chmod.c_str()), 0);

  const fs::path root = root_;
  // The findings come back as one text, because changes a child process makes to its memory do not
  // reach this one.
  const auto report = sarvo::test_support::run_as_other_user([&] {
    std::string out;
    LocalScan scan;
    ScanOutput found_out;
    auto r = scan_local(root, "", {}, parse_ignore_rules("/skipped\n"), scan, found_out, nullptr);
    if (!r) return "scan failed: " + r.error().message();
    out += "found:";
    for (const auto& [k, v] : scan) out += " " + k.str();  // the unreadable folders and all below them left out
    std::vector<Problem> problems = found_out.problems;
    std::sort(problems.begin(), problems.end(), [](const Problem& a, const Problem& b) { return a.path < b.path; });
    for (const auto& p : problems) out += "\nproblem " + p.path + ": " + p.text;
    // The synced folder itself is never taken for an empty one.
    LocalScan below;
    ScanOutput below_out;
    // Below the top an unreadable folder is a problem and the scan goes on; as the top itself it
    // makes the whole scan fail.
    auto refused = scan_local(root / "locked", "", {}, {}, below, below_out, nullptr);
    out += refused ? std::string("\nlocked: scanned") : "\nlocked: " + refused.error().message();
    // Both failing scans share one map, so the final "0 items" shows that neither left anything
    // behind.
    auto half = scan_local(root / "ok" / "half", "", {}, {}, below, below_out, nullptr);
    out += "\nhalf: " + std::string(half ? "scanned" : half.error().kind == SyncError::Kind::State ? "state" : "other");
    out += ", " + std::to_string(below.size()) + " items";
    return out;
  });
  EXPECT_EQ(report, "found: empty ok ok/a.txt\nproblem locked: " + std::string(kUnreadableFolderText) +
                        "\nproblem ok/half: " + std::string(kUnreadableFolderText) +
                        "\nlocked: state file error: " + (root / "locked").string() +
                        " is not accessible right now (unplugged drive? permissions?) -- skipped this sync pass "
                        "rather than treat it as an empty folder\nhalf: state, 0 items");
}

// Web names of every hostile kind become a tree whose items, written where
// resolve_local_path puts them, all land inside the synced folder.
TEST_F(LocalScanTest, HostileWebNamesNeverLeaveTheFolder) {
  auto session = std::make_shared<UserSession>(new_api_client("http://127.0.0.1:9"), "ann@example.com",
                                               SecretKey::random());
  auto node = [&](std::string id, std::optional<std::string> parent, std::string type, const std::string& name) {
    Node n;
    n.id = std::move(id);
    n.parent_id = std::move(parent);
    n.type = std::move(type);
    n.meta = seal_b64(session->master_key, json_compact(nlohmann::json{{"name", name}}));
    return n;
  };
  const std::vector<std::string> names = {
      "..", ".", "", "a/b", "a\\b", "../../escaped", "/abs", std::string(5000, 'n'),
      "ctl\x01\x1f\n\t", std::string("nul\0name", 8), std::string("\0", 1), "..\\..\\win", " .. ", "CON"};
  ChildrenByParent children;
  int i = 0;
  for (const auto& name : names) {
    // Each name is used three times: for a file and a folder side by side at the top, and for a
    // file inside that folder. The builder therefore also meets two siblings with one name.
    children[std::nullopt].push_back(node("f" + std::to_string(i), std::nullopt, "file", name));
    children[std::nullopt].push_back(node("d" + std::to_string(i), std::nullopt, "folder", name));
    children["d" + std::to_string(i)].push_back(node("c" + std::to_string(i), "d" + std::to_string(i), "file", name));
    ++i;
  }
  WebTree tree;
  auto built = build_remote_tree(*session, list_children_from_cache(children), std::nullopt, "", {}, {}, tree);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_FALSE(tree.empty());

  std::vector<std::string> paths;
  for (const auto& [path, item] : tree) paths.push_back(path.str());
  // create_directory makes one level at a time, so a folder has to come before its contents.
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return path_order(a, b); });
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    std::size_t start = 0;
    // Cuts the path at its slashes: "x/y" gives "x", then start moves to 2 and the rest, "y", is
    // checked before the loop ends.
    for (;;) {
      const auto slash = path.find('/', start);
      const std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      EXPECT_NE(segment, "");
      EXPECT_NE(segment, ".");
      EXPECT_NE(segment, "..");
      EXPECT_EQ(segment.find('\0'), std::string::npos);
      EXPECT_FALSE(has_control_character(segment));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    auto local = resolve_local_path(root_, path);
    ASSERT_TRUE(local) << local.error().message();
    std::error_code ec;
    if (tree.at(path).is_dir()) fs::create_directory(*local, ec);
    else std::ofstream(*local) << "x";  // a name too long for the disk simply fails
  }
  // These paths skip the tree builder, to show that resolve_local_path refuses them by itself.
  for (const std::string& path : std::vector<std::string>{"../escaped", "a/../../b", "/abs", std::string("a\0/../b", 7)}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(resolve_local_path(root_, path));
  }

  std::vector<fs::path> outside;
  // A name that climbed one level would show up here, next to the synced folder.
  for (const auto& e : fs::directory_iterator(outer_)) outside.push_back(e.path());
  EXPECT_EQ(outside, std::vector<fs::path>{root_});
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    const fs::path canonical = fs::weakly_canonical(e.path());
    // rfind with position 0 tests for a prefix. The slash at its end keeps a sibling such as
    // "sync2" from counting as inside "sync".
    EXPECT_EQ(canonical.string().rfind(fs::weakly_canonical(root_).string() + "/", 0), 0u) << canonical;
  }
  // Without these the test would pass even if nothing had been written. Either the file or the
  // folder may have taken the plain name.
  EXPECT_TRUE(fs::exists(root_ / "CON"));
  EXPECT_TRUE(fs::exists(root_ / "a\\b"));
  EXPECT_TRUE(fs::exists(root_ / "__"));
  EXPECT_TRUE(fs::exists(root_ / "a_b"));
}

}  // namespace
