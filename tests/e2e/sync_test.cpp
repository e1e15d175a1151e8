// `sarvo sync` as a user runs it: the real program against a real
// sarvo-testserver process on loopback, with changes from another device made
// by a second signed-in session. Checks the lines printed and the exit code,
// what the server received, the folder on disk, and the state file's binding
// to one folder; every scenario ends with a pass that has nothing to do and
// the two trees equal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/folder_lock.h"
#include "core/src/session.h"
#include "tests/e2e/harness.h"
#include "tests/support/cli_world.h"
#include "tests/sync_oracle.h"
#include "tests/web_device.h"

namespace sarvo::e2e {
namespace {

using nlohmann::json;
using namespace core::sync::testing;

// Drives one account from two sides, a local folder that tests write to directly and `device_`, a
// second session that changes the web drive, and runs `sync()` between the changes. The state file
// left by one pass lets the next tell a deleted item from one it has not seen, so scenarios about
// changes start with a first pass. Exact counts lines and the request log show what a pass did.
// `expect_in_step()` is itself one more pass, so it belongs at the end of a scenario.
constexpr char kEmail[] = "ann@example.com";
constexpr char kPassword[] = "ann password";
constexpr char kStarted[] = "Logged in as ann@example.com. Running one sync pass...\n";

constexpr char kGuardWarning[] =
    "  warning: 5 of 10 synced items are no longer in your folder. Nothing has been removed from the web and "
    "nothing new has been uploaded. Restore them, or confirm you removed them on purpose. To answer, run the "
    "sync again with --restore-missing (bring them back from the web) or --confirm-deletions (remove them "
    "from the web too).\n";
constexpr char kGuardHeld[] = "nothing was deleted: answer the warning above";

// The arguments follow the printed order. Folders count as items too, so a new folder holding one
// new file counts as two.
std::string counts(int down, int up, int removed, int trashed, int conflicts) {
  return fmt::format("Downloaded {}, uploaded {}, removed locally {}, trashed remotely {}, conflicts {}.\n", down, up,
                     removed, trashed, conflicts);
}

class SyncCommand : public CliWorld {
 protected:
  void SetUp() override {
    start_world(kEmail, kPassword);
    auto session = sign_in_elsewhere("other device");
    ASSERT_TRUE(session);
    device_ = std::make_unique<WebDevice>(session, dir_.path() / "device");
    folder_ = dir_.path() / "Sync";
    fs::create_directories(folder_);
  }

  // Extra options go after the folder. The exit code is left to the caller, since some tests
  // expect a failure; a timeout is counted as a failure here.
  RunResult sync(std::vector<std::string> extra = {}, std::optional<fs::path> folder = std::nullopt) {
    std::vector<std::string> args = {"--server", server_->url(), "sync", folder.value_or(folder_).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = run_program(SARVO_PATH, args, env_, {}, 120s);
    EXPECT_FALSE(r.timed_out);
    return r;
  }
  // A run that succeeded with exactly this counts line and nothing after it.
  void expect_run(const RunResult& r, const std::string& counts_line) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kStarted + counts_line);
    EXPECT_EQ(r.err, "");
  }
  // The oracle.
  void expect_in_step(const Differences& differences = {}, std::vector<std::string> extra = {}) {
    SCOPED_TRACE("in step");
    // `extra` has to repeat the options of the scenario. After a backup run, for example, a plain
    // two-way pass would fetch web items that backup leaves alone, and so would not be quiet.
    expect_run(sync(std::move(extra)), kQuietSyncOutput);
    expect_same_trees(device_->session(), folder_, dir_.path() / "scratch", differences);
  }

  fs::path at(const std::string& rel) const { return folder_ / rel; }
  void write(const std::string& rel, const std::string& text) { write_text(at(rel), text); }
  std::string read(const std::string& rel) const { return read_text(at(rel)); }

  // The console's own state file of a folder, in the data folder.
  fs::path state_file(std::optional<fs::path> folder = std::nullopt) const {
    return dir_.path() / "client" / "data" / "Sarvo" / "state" /
           fmt::format("cli-{}.json", core::folder_digest(folder.value_or(folder_)));
  }
  // A run that printed its counts line and then failed with this message.
  void expect_failed_run(const RunResult& r, const std::string& printed, const std::string& error) {
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, kStarted + printed);
    EXPECT_EQ(r.err, "Error: " + error + "\n");
  }

  std::unique_ptr<WebDevice> device_;
  fs::path folder_;
};

TEST_F(SyncCommand, AnEmptyFolderAgainstAnEmptyDrivePrintsFiveZeros) {
  expect_run(sync(), kQuietSyncOutput);
  // A folder that is not there yet is made.
  fs::remove_all(folder_);
  // The saved state has to go along with the folder. A folder that is missing while state for it
  // exists is an error and is not created, as `AMissingFolderWithSavedStateFailsAndChangesNothing`
  // shows.
  fs::remove(state_file());
  expect_run(sync(), kQuietSyncOutput);
  EXPECT_TRUE(fs::is_directory(folder_));
}

TEST_F(SyncCommand, NewItemsAndEditsTravelBothWays) {
  write("a.txt", "local a");
  write("Sub/b.txt", "local b");
  device_->put("Web/c.txt", "web c");
  expect_run(sync(), counts(2, 3, 0, 0, 0));  // Web/ and c.txt down; a.txt, Sub/ and b.txt up
  EXPECT_EQ(read("Web/c.txt"), "web c");
  // A copy of the node as it is now, to compare after the edit: the same id with a higher `seq`
  // means a new version of the file and not a second node.
  const core::Node a_before = *device_->node_at("a.txt");

  write("a.txt", "local a, edited");
  device_->edit("Sub/b.txt", "b edited on the web");
  clear_log();
  expect_run(sync(), counts(1, 1, 0, 0, 0));
  const core::Node a_after = *device_->node_at("a.txt");
  EXPECT_EQ(a_after.id, a_before.id);
  EXPECT_GT(a_after.seq, a_before.seq);
  EXPECT_EQ(logged("POST", "/api/v1/nodes/" + a_before.id, "/replace").size(), 1u);
  EXPECT_EQ(read("Sub/b.txt"), "b edited on the web");
  expect_in_step();
}

TEST_F(SyncCommand, DeletionsTravelAndTheGuardHoldsForMassDeletions) {
  for (int i = 0; i < 10; ++i) write(fmt::format("f{}", i), fmt::format("file {}", i));
  expect_run(sync(), counts(0, 10, 0, 0, 0));

  for (int i = 0; i < 5; ++i) fs::remove(at(fmt::format("f{}", i)));
  write("new.txt", "not sent while the guard holds");
  expect_failed_run(sync(), counts(0, 0, 0, 0, 0) + kGuardWarning, kGuardHeld);
  EXPECT_TRUE(device_->node_at("f0"));
  EXPECT_FALSE(device_->node_at("new.txt"));

  // Put back, then fewer deletions at once go through; web deletions come down.
  for (int i = 0; i < 5; ++i) write(fmt::format("f{}", i), fmt::format("file {}", i));
  fs::remove(at("new.txt"));
  sync();
  for (int i = 0; i < 3; ++i) fs::remove(at(fmt::format("f{}", i)));
  device_->trash("f8");
  device_->trash("f9");
  expect_run(sync(), counts(0, 0, 2, 3, 0));
  EXPECT_FALSE(device_->node_at("f1"));
  EXPECT_FALSE(fs::exists(at("f9")));
  expect_in_step();
}

TEST_F(SyncCommand, TheGuardIsAnsweredOnTheCommandLine) {
  for (int i = 0; i < 10; ++i) write(fmt::format("f{}", i), fmt::format("file {}", i));
  sync();
  const auto remove_five = [&] {
    for (int i = 0; i < 5; ++i) fs::remove(at(fmt::format("f{}", i)));
  };
  remove_five();
  expect_failed_run(sync(), counts(0, 0, 0, 0, 0) + kGuardWarning, kGuardHeld);
  expect_run(sync({"--restore-missing"}), counts(5, 0, 0, 0, 0));
  EXPECT_EQ(read("f0"), "file 0");

  remove_five();
  expect_failed_run(sync(), counts(0, 0, 0, 0, 0) + kGuardWarning, kGuardHeld);
  expect_run(sync({"--confirm-deletions"}), counts(0, 0, 0, 5, 0));
  EXPECT_FALSE(device_->node_at("f0"));
  EXPECT_TRUE(device_->node_at("f5"));
  expect_in_step();
}

TEST_F(SyncCommand, ASecondSyncOfTheSameFolderFailsAtOnce) {
  // The lock the service's runner takes for each of its passes, taken here.
  ::setenv("LOCALAPPDATA", (dir_.path() / "client" / "data").c_str(), 1);
  write("a.txt", "a");
  const fs::path link = dir_.path() / "link-to-sync";
  fs::create_directory_symlink(folder_, link);
  {
    auto held = core::lock_sync_folder(folder_);
    ASSERT_TRUE(held) << held.error().message();
    for (const fs::path& f : {folder_, link}) {
      SCOPED_TRACE(f.string());
      const RunResult r = sync({}, f);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, fmt::format("Error: {} is being synced by another sync run (another `sarvo sync` or the "
                                   "Sarvo service); try again when it has finished\n",
                                   f.string()));
    }
    EXPECT_FALSE(device_->node_at("a.txt"));
  }
  ::unsetenv("LOCALAPPDATA");
  expect_run(sync(), counts(0, 1, 0, 0, 0));
}

TEST_F(SyncCommand, AfterAnAccountWipeTheLocalItemsAreUploadedAgain) {
  for (int i = 0; i < 4; ++i) write(fmt::format("Docs/f{}", i), fmt::format("file {}", i));
  expect_run(sync(), counts(0, 5, 0, 0, 0));
  struct Case {
    std::string_view name;
    std::string seq_mode;  // how the server answers GET /api/v1/seq
    std::size_t account_reads;
  } cases[] = {
      {"the wipe time from /seq", "normal", 0},
      // No /seq, or one without "seq": the account record stands in, without a
      // wipe time, which differs from the one saved by the pass before.
      {"no /seq endpoint", "not_found", 1},
      {"the wipe time from /seq again", "normal", 0},
      {"a /seq answer without its number", "no_seq", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control("seq", {{"mode", c.seq_mode}});
    control("account/wipe", {{"email", kEmail}});
    clear_log();
    expect_run(sync(), counts(0, 5, 0, 0, 0));
    EXPECT_EQ(logged("GET", "/api/v1/me").size(), c.account_reads);
    EXPECT_EQ(read("Docs/f3"), "file 3");
    EXPECT_TRUE(device_->node_at("Docs/f3"));
    EXPECT_TRUE(logged("POST", "/api/v1/nodes/trash").empty());
  }
  expect_in_step();
}

// All of the items go and the guard stays out of it, although five of ten were held in the test
// above. The share of deleted items alone does not decide, so a very small folder can be emptied.
TEST_F(SyncCommand, FourOfFourDeletedAreTrashed) {
  for (int i = 0; i < 4; ++i) write(fmt::format("f{}", i), "x");
  sync();
  for (int i = 0; i < 4; ++i) fs::remove(at(fmt::format("f{}", i)));
  expect_run(sync(), counts(0, 0, 0, 4, 0));
  expect_in_step();
}

TEST_F(SyncCommand, LocalMovesSendOnlyTheChangedMembers) {
  write("Docs/rename-me.txt", "1");
  write("Docs/move-me.txt", "22");
  write("Docs/to-top.txt", "333");
  write("Docs/to-new.txt", "4444");
  write("Album/p1.jpg", "p1");
  write("Album/p2.jpg", "p22");
  write("Album/p3.jpg", "p333");
  fs::create_directories(at("Other"));
  sync();
  const std::map<std::string, std::string> ids = {
      {"rename", device_->id_of("Docs/rename-me.txt")}, {"move", device_->id_of("Docs/move-me.txt")},
      {"top", device_->id_of("Docs/to-top.txt")},       {"new", device_->id_of("Docs/to-new.txt")},
      {"album", device_->id_of("Album")},               {"p1", device_->id_of("Album/p1.jpg")}};
  const std::string other_id = device_->id_of("Other");

  fs::rename(at("Docs/rename-me.txt"), at("Docs/renamed.txt"));
  fs::rename(at("Docs/move-me.txt"), at("Other/move-me.txt"));
  fs::rename(at("Docs/to-top.txt"), at("to-top.txt"));
  fs::create_directories(at("Brand/New"));
  fs::rename(at("Docs/to-new.txt"), at("Brand/New/to-new.txt"));
  fs::rename(at("Album"), at("Photos 2024"));
  write("Photos 2024/p1.jpg", "p1 retouched");  // one file of the renamed folder also edited
  clear_log();

  const RunResult r = sync();
  EXPECT_EQ(r.exit_code, 0);
  // Moves and renames do not appear in the counts, and neither do the two folders made for a move,
  // so one upload is all that shows.
  EXPECT_EQ(r.out, kStarted + counts(0, 1, 0, 0, 0));  // only the edited photo's new version
  std::map<std::string, json> body_of;
  // Collects the patches by node id, cut from the end of the path. Five are expected: rename,
  // move, top, new and album. The photos keep their name and parent id, so renaming their folder
  // must not patch them.
  for (const auto& patch : logged("PATCH", "/api/v1/nodes/")) {
    const std::string path = patch["path"];
    body_of[path.substr(std::string("/api/v1/nodes/").size())] = json::parse(patch["body"].get<std::string>());
  }
  ASSERT_EQ(body_of.size(), 5u);
  auto keys = [](const json& body) {
    std::vector<std::string> out;
    for (const auto& [k, v] : body.items()) out.push_back(k);
    return out;
  };
  // A rename sends newly sealed metadata, whose text the test cannot predict, so just the member's
  // name is checked. A move sends `parent_id` alone, with null for the top of the drive.
  EXPECT_EQ(keys(body_of[ids.at("rename")]), std::vector<std::string>{"meta"});
  EXPECT_EQ(body_of[ids.at("move")], json({{"parent_id", other_id}}));
  EXPECT_EQ(body_of[ids.at("top")], json({{"parent_id", nullptr}}));
  EXPECT_EQ(keys(body_of[ids.at("album")]), std::vector<std::string>{"meta"});
  EXPECT_EQ(body_of[ids.at("new")], json({{"parent_id", device_->id_of("Brand/New")}}));
  EXPECT_EQ(logged("POST", "/api/v1/nodes/folder").size(), 2u);  // Brand, then Brand/New, before the move
  EXPECT_EQ(logged("POST", "/api/v1/nodes/" + ids.at("p1"), "/replace").size(), 1u);
  EXPECT_EQ(device_->id_of("Docs/renamed.txt"), ids.at("rename"));
  EXPECT_EQ(device_->id_of("Photos 2024/p2.jpg").empty(), false);
  expect_in_step();
}

TEST_F(SyncCommand, WebMovesBecomeLocalRenamesWithoutADownload) {
  write("Inbox/mail.txt", "m");
  write("Projects/Old/plan.txt", "p");
  sync();
  device_->rename("Inbox/mail.txt", "letter.txt");
  device_->move("Projects/Old", "");
  clear_log();
  expect_run(sync(), counts(0, 0, 0, 0, 0));
  EXPECT_EQ(read("Inbox/letter.txt"), "m");
  EXPECT_EQ(read("Old/plan.txt"), "p");
  EXPECT_FALSE(fs::exists(at("Projects/Old")));
  // The content is already on disk. A pass that fetched it again would be treating the move as a
  // deletion and a new item.
  EXPECT_TRUE(logged("GET", "/api/v1/blobs/").empty());
  EXPECT_TRUE(logged("POST", "/api/v1/nodes/", "/download-urls").empty());
  expect_in_step();
}

TEST_F(SyncCommand, DownloadModeUndoesLocalEditsKeepingThemInTheTrash) {
  const fs::path trash = dir_.path() / "client" / "data" / "Trash";
  device_->put("report.txt", "the web's words");
  sync({"--mode", "download"});
  write("report.txt", "my edit");
  write("mine.txt", "only here");
  clear_log();
  expect_run(sync({"--mode", "download"}), counts(1, 0, 0, 0, 0));
  EXPECT_EQ(read("report.txt"), "the web's words");
  EXPECT_EQ(read_text(trash / "files" / "report.txt"), "my edit");
  EXPECT_TRUE(fs::exists(trash / "info" / "report.txt.trashinfo"));
  EXPECT_EQ(read("mine.txt"), "only here");
  EXPECT_TRUE(logged("POST", "/api/v1/nodes/file").empty());
  expect_in_step({.local_only = {"mine.txt"}, .web_only = {}}, {"--mode", "download"});

  // Where the trash refuses the edit, it stays beside as a conflicted copy.
  fs::remove_all(trash);
  write_text(trash, "not a folder: no trash here");
  write("report.txt", "my second edit");
  expect_run(sync({"--mode", "download"}), counts(1, 0, 0, 0, 1));
  EXPECT_EQ(read("report.txt"), "the web's words");
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(folder_))
    if (e.path().filename().string().starts_with("report (conflicted copy ")) copies.push_back(read_text(e.path()));
  EXPECT_EQ(copies, std::vector<std::string>{"my second edit"});
  EXPECT_TRUE(logged("POST", "/api/v1/nodes/file").empty());
}

TEST_F(SyncCommand, BackupModeNeverCarriesDeletionsToTheWebNorFetchesWebItems) {
  write("keep.txt", "k");
  write("delete-me.txt", "d");
  sync({"--mode", "backup"});
  device_->put("from-elsewhere.txt", "e");
  fs::remove(at("delete-me.txt"));
  write("added.txt", "a");
  clear_log();
  // The one upload is `added.txt`. The local deletion is not passed on, the web's new file is not
  // fetched, and neither shows in the counts.
  expect_run(sync({"--mode", "backup"}), counts(0, 1, 0, 0, 0));
  EXPECT_TRUE(device_->node_at("delete-me.txt"));
  EXPECT_FALSE(fs::exists(at("from-elsewhere.txt")));
  EXPECT_TRUE(logged("POST", "/api/v1/nodes/trash").empty());
  expect_in_step({.local_only = {}, .web_only = {"delete-me.txt", "from-elsewhere.txt"}}, {"--mode", "backup"});
}

// A laptop backs up its folder, a desktop syncs the same files two-way, each
// with its own environment (home, data, temporary folders) and so its own
// state. Both edit one file: the laptop's backup pass keeps both versions on
// the web (its own under its conflicted-copy name), fetches nothing, and a
// second backup pass has nothing to do; a later two-way pass on the laptop
// brings the desktop's edit down.
TEST_F(SyncCommand, ABackupOfAFileChangedOnBothSidesKeepsBothOnTheWeb) {
  const fs::path desktop_folder = dir_.path() / "Desktop";
  Env desktop = isolated_env(dir_.path() / "desktop-computer");
  set_env(desktop, "SARVO_EMAIL", kEmail);
  set_env(desktop, "SARVO_PASSWORD", kPassword);
  for (auto* env : {&env_, &desktop}) {
    const auto home = std::find_if(env->begin(), env->end(), [](const auto& kv) { return kv.first == "HOME"; });
    set_env(*env, "LOCALAPPDATA", home->second + "/AppData/Local");
  }
  const auto desktop_sync = [&] {
    RunResult r = run_program(SARVO_PATH, {"--server", server_->url(), "sync", desktop_folder.string()}, desktop,
                              {}, 120s);
    EXPECT_FALSE(r.timed_out);
    return r;
  };
  const std::vector<std::string> backup = {"--mode", "backup"};
  const auto sha = [](const std::string& text) { return core::to_hex(core::sha256(text)); };

  write("doc.txt", "first words");
  expect_run(sync(backup), counts(0, 1, 0, 0, 0));
  expect_run(desktop_sync(), counts(1, 0, 0, 0, 0));
  write_text(desktop_folder / "doc.txt", "the desktop's words");
  expect_run(desktop_sync(), counts(0, 1, 0, 0, 0));
  write("doc.txt", "the laptop's words");

  expect_run(sync(backup), counts(0, 0, 0, 0, 1));
  const TreeListing here = local_listing(folder_);
  ASSERT_EQ(here.size(), 1u);
  const std::string copy = here.begin()->first;
  EXPECT_TRUE(copy.starts_with("doc (conflicted copy ") && copy.ends_with(").txt")) << copy;
  EXPECT_EQ(read(copy), "the laptop's words");
  const TreeListing web = web_listing(device_->session(), dir_.path() / "scratch");
  EXPECT_EQ(web, (TreeListing{{"doc.txt", {false, 19, sha("the desktop's words")}},
                              {copy, {false, 18, sha("the laptop's words")}}}));

  expect_run(sync(backup), kQuietSyncOutput);
  expect_run(sync(), counts(1, 0, 0, 0, 0));
  EXPECT_EQ(read("doc.txt"), "the desktop's words");
  expect_in_step();
  expect_run(desktop_sync(), counts(1, 0, 0, 0, 0));
  EXPECT_EQ(local_listing(desktop_folder), local_listing(folder_));
}

TEST_F(SyncCommand, ExcludedWebFoldersAreLeftOutInTheOrderGiven) {
  device_->put("Photos/p.jpg", "p");
  device_->put("Work/Old/o.txt", "o");
  device_->put("Work/Now/n.txt", "n");
  // Three items come down: `Work`, `Work/Now` and `n.txt`. Excluding `Work/Old` does not exclude
  // its parent.
  expect_run(sync({"--exclude", "Photos", "--exclude", "Work/Old"}), counts(3, 0, 0, 0, 0));
  EXPECT_FALSE(fs::exists(at("Photos")));
  EXPECT_FALSE(fs::exists(at("Work/Old")));
  EXPECT_EQ(read("Work/Now/n.txt"), "n");
  expect_in_step({.local_only = {}, .web_only = {"Photos", "Work/Old"}}, {"--exclude", "Photos", "--exclude", "Work/Old"});
}

TEST_F(SyncCommand, ItemsThatFailArePrintedAndTheRunExitsWithOne) {
  write("a.txt", "a");
  write("b.txt", "b");
  sync();
  write("a.txt", "a edited");
  write("b.txt", "b edited");
  control("faults", {{"method", "POST"}, {"path", "/api/v1/nodes/file"}, {"status", 409},
                     {"error", "seq_mismatch"}, {"message", "Try again."}});
  control("faults", {{"method", "POST"}, {"path", "/api/v1/nodes/file"}, {"status", 400},
                     {"error", "bad_request"}, {"message", "That is not allowed."}});
  // Everything is printed, and a script can tell the run failed; the refused
  // item is a problem for the user to look at, which alone keeps exit 0.
  expect_failed_run(sync(), counts(0, 0, 0, 0, 0) +
                                "  error: a.txt: server error 409 seq_mismatch: Try again.\n"
                                "  error: b.txt: server error 400 bad_request: That is not allowed.\n",
                    "1 item(s) could not be synced (see the errors above); the next run tries them again");
  // Both are sent by the next run.
  expect_run(sync(), counts(0, 2, 0, 0, 0));
  expect_in_step();
}

TEST_F(SyncCommand, EachFolderKeepsItsOwnStateInTheDataFolder) {
  write("a.txt", "a");
  write("b.txt", "b");
  sync();
  // Another folder, empty: it must not take a.txt and b.txt for deleted here;
  // nor may a folder whose name differs only in case share the first's state.
  const fs::path other = dir_.path() / "Other";
  const fs::path twin = dir_.path() / "sync";
  expect_run(sync({}, other), counts(2, 0, 0, 0, 0));
  expect_run(sync({}, twin), counts(2, 0, 0, 0, 0));
  EXPECT_EQ(read_text(other / "a.txt"), "a");
  EXPECT_EQ(read_text(twin / "b.txt"), "b");
  EXPECT_TRUE(device_->node_at("a.txt"));
  for (const fs::path& f : {folder_, other, twin}) {
    SCOPED_TRACE(f.string());
    auto state = json::parse(read_text(state_file(f)));
    EXPECT_EQ(state["folder"], fs::canonical(f).string());
    EXPECT_EQ(state["account"], kEmail);
    struct stat st {};
    ASSERT_EQ(::stat(state_file(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "client" / "tmp" / "sarvo-cli-sync-state.json"));

  // Back in the first folder its own state still holds: a deletion here is a deletion.
  fs::remove(at("a.txt"));
  clear_log();
  expect_run(sync(), counts(0, 0, 0, 1, 0));
  EXPECT_FALSE(device_->node_at("a.txt"));
  EXPECT_TRUE(logged("POST", "/api/v1/nodes/file").empty());
  expect_in_step();
}

// Two computers of one account each make a file at one path, of one size and
// with times a second apart, but with other bytes. The second to sync keeps
// both; when the first later deletes its file, the other version lives on.
TEST_F(SyncCommand, TwoComputersWithOtherBytesOfOneSizeAndTimeKeepBoth) {
  Env env_b = isolated_env(dir_.path() / "client-b");
  set_env(env_b, "SARVO_EMAIL", kEmail);
  set_env(env_b, "SARVO_PASSWORD", kPassword);
  const fs::path folder_b = dir_.path() / "SyncB";
  const auto sync_b = [&] {
    RunResult r = run_program(SARVO_PATH, {"--server", server_->url(), "sync", folder_b.string()}, env_b, {}, 120s);
    EXPECT_FALSE(r.timed_out);
    return r;
  };
  std::vector<std::string> versions_b;
  for (const std::size_t size : {50u, 4000u}) {
    const std::string name = fmt::format("notes-{}.txt", size);
    std::string a_bytes(size, 'a');
    std::string b_bytes(size, 'a');
    b_bytes[size / 2] = 'b';
    write_text(at(name), a_bytes, 1'700'000'000'000);
    write_text(folder_b / name, b_bytes, 1'700'000'001'000);
    versions_b.push_back(b_bytes);
  }
  expect_run(sync(), counts(0, 2, 0, 0, 0));
  expect_run(sync_b(), counts(0, 0, 0, 0, 2));
  expect_run(sync(), counts(2, 0, 0, 0, 0));  // the other computer's copies
  for (const std::size_t size : {50u, 4000u}) fs::remove(at(fmt::format("notes-{}.txt", size)));
  expect_run(sync(), counts(0, 0, 0, 2, 0));
  expect_run(sync_b(), counts(0, 0, 2, 0, 0));

  // Each version of the second computer is still here, there and on the web.
  const auto holds = [](const TreeListing& listing, const std::string& bytes) {
    const std::string hash = core::to_hex(core::sha256(bytes));
    return std::any_of(listing.begin(), listing.end(), [&](const auto& kv) { return kv.second.sha256 == hash; });
  };
  const TreeListing web = web_listing(device_->session(), dir_.path() / "scratch");
  for (const std::string& bytes : versions_b) {
    EXPECT_TRUE(holds(local_listing(folder_), bytes));
    EXPECT_TRUE(holds(local_listing(folder_b), bytes));
    EXPECT_TRUE(holds(web, bytes));
  }
  EXPECT_EQ(local_listing(folder_b), local_listing(folder_));
  expect_in_step();
}

TEST_F(SyncCommand, AStateFileThatIsNotThisUsersOwnIsRefused) {
  const fs::path elsewhere = dir_.path() / "planted.json";
  write_text(elsewhere, "{}");
  fs::create_directories(state_file().parent_path());
  fs::create_symlink(elsewhere, state_file());
  RunResult r = sync();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with(fmt::format("Error: refusing to use {}", state_file().string()))) << r.err;
  EXPECT_EQ(read_text(elsewhere), "{}");
  fs::remove(state_file());

  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  write_text(state_file(), R"({"version":1,"entries":{}})");
  ASSERT_EQ(::chown(state_file().c_str(), 65534, 65534), 0);
  r = sync();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with(fmt::format("Error: refusing to use {}", state_file().string()))) << r.err;
}

TEST_F(SyncCommand, AMissingFolderWithSavedStateFailsAndChangesNothing) {
  write("a.txt", "a");
  sync();
  fs::remove_all(folder_);
  clear_log();
  const RunResult r = sync();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, kStarted);
  EXPECT_EQ(r.err, fmt::format("Error: state file error: {} is missing (moved, renamed, or on a drive that is not "
                               "connected). Syncing waits until it is back; choose the folder again in Sarvo if "
                               "you moved it.\n",
                               folder_.string()));
  // A folder made anew would be empty, and a later pass could take the synced files for deleted.
  // With no saved state a missing folder is created instead.
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_TRUE(logged("POST", "/api/v1/nodes/trash").empty());
  EXPECT_TRUE(device_->node_at("a.txt"));
}

// Only folders inside this test's own world: were the check ever lost, a case
// like "/" would sync the whole machine.
TEST_F(SyncCommand, FoldersTheServiceRefusesAreRefusedBeforeAnythingIsSent) {
  const fs::path home = dir_.path() / "client" / "home";
  const fs::path data = dir_.path() / "client" / "data" / "Sarvo";
  write_text(home / ".ssh" / "id_ed25519", "secret");
  device_->put("from-the-web.txt", "w");
  struct Case {
    std::string_view name;
    fs::path folder;
    std::string error;
  } cases[] = {
      {"the user folder", home,
       "Your whole user folder can't be synced (it holds program settings and caches that change all the time). "
       "Choose a folder inside it, for example Documents or a new \"Sarvo\" folder."},
      {"a folder holding the user folder", dir_.path() / "client",
       "This folder holds whole user folders. Choose a folder inside your own user folder instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    const RunResult r = sync({}, c.folder);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_TRUE(logged("POST", "/api/v1/nodes/").empty());
    EXPECT_TRUE(logged("GET", "/api/v1/changes").empty());
  }
  // The data folder inside the synced folder: refused too.
  set_env(env_, "LOCALAPPDATA", at("AppData").string());
  write("AppData/Sarvo/settings.json", "{}");
  const RunResult r = sync();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, fmt::format("Error: This folder holds Sarvo's own data and logs ({}), which change all the "
                               "time. Choose another folder.\n",
                               at("AppData/Sarvo").string()));
  EXPECT_FALSE(device_->node_at(".ssh"));
  EXPECT_FALSE(fs::exists(home / "from-the-web.txt"));
  EXPECT_FALSE(fs::exists(data / "state" / fmt::format("cli-{}.json", core::folder_digest(home))));
}

}  // namespace
}  // namespace sarvo::e2e
