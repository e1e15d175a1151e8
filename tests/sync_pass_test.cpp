// The sync pass called directly, for what the console client cannot set (a
// recycler, a settle time, the guard's answers, the wipe time, cancellation,
// a free-space probe used as a hook between the scan and an action), against
// the in-process test server, with web changes made by a second signed-in
// session. Every scenario ends in step: one more pass has nothing to do and
// both trees agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/src/sync_engine/parallel.h"
#include "core/src/sync_engine/pass.h"
#include "core/src/sync_engine/state.h"
#include "platform/env.h"
#include "platform/safe_fs.h"
#include "tests/sync_oracle.h"
#include "tests/transfer_world.h"
#include "tests/web_device.h"

namespace sarvo::core::sync {
namespace {

using core::testing::kEmail;
using core::testing::kPassword;
using core::testing::raw_fault;
using core::testing::status_fault;
using namespace sync::testing;
namespace fs = std::filesystem;

// Tests fill this with the number missing and the number synced, in that order, and compare it
// with the whole warnings list. A change of one word in the pass's text, or a second warning
// beside it, makes them fail.
constexpr const char* kGuardText =
    "{} of {} synced items are no longer in your folder. Nothing has been removed from the web and "
    "nothing new has been uploaded. Restore them, or confirm you removed them on purpose.";
constexpr const char* kWebGuardText =
    "{} of {} synced items are no longer on the web. Nothing has been removed from this computer. "
    "Restore them on the web, or confirm you removed them on purpose.";

class SyncPass : public core::testing::TransferWorld {
 protected:
  void SetUp() override {
    TransferWorld::SetUp();
    device_ = other_device(server_->base_url(), kEmail, kPassword, root_ / "device");
    ASSERT_TRUE(device_);
    folder_ = SyncFolder{};
    recycled_.clear();
    folder_.local_path = root_ / "sync";
    folder_.state_path = root_ / "state" / "pair.json";
    fs::create_directories(folder_.local_path);
  }

  void TearDown() override {
    // The interval is set through a free function and so outlives the fixture. Putting back 60
    // seconds here keeps the zero interval of the checkpoint test out of later tests, even if that
    // test ends early.
    set_checkpoint_interval_for_tests(std::chrono::seconds(60));
    TransferWorld::TearDown();
  }

  fs::path at(const std::string& rel) const { return folder_.local_path / rel; }
  void write(const std::string& rel, const std::string& text) { write_text(at(rel), text); }
  std::string read(const std::string& rel) const { return read_text(at(rel)); }

  // Hands the error back instead of failing the test, for scenarios where the pass must refuse to
  // run.
  std::expected<SyncReport, SyncError> try_pass(const SyncOptions& options = {}) {
    return sync_pass(*session_, folder_, options);
  }
  // A failed pass is recorded as a test failure and yields an empty report, so the caller carries
  // on with zero counts instead of reading a missing value. The error message is built only when
  // the check fails, which is when an error exists.
  SyncReport pass(const SyncOptions& options = {}) {
    auto report = try_pass(options);
    EXPECT_TRUE(report) << report.error().message();
    return report ? std::move(*report) : SyncReport{};
  }
  // The oracle: one more pass does nothing, and both sides hold the same tree.
  void expect_in_step(const Differences& differences = {}, SyncOptions options = {}) {
    SCOPED_TRACE("in step");
    // This is a real pass and could itself repair a difference, so its counts are checked before
    // the trees are compared. Options that affect the outcome, such as a wipe time, must be passed
    // in again by the caller.
    expect_quiet(pass(options));
    expect_same_trees(*session_, folder_.local_path, root_ / "scratch", differences);
  }

  // The contents of the conflicted copies at the top of the folder.
  std::vector<std::string> conflicted_copies() const {
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(folder_.local_path))
      if (e.path().filename().string().find("(conflicted copy") != std::string::npos)
        copies.push_back(read_text(e.path()));
    return copies;
  }

  // Reads the state file from disk, so it shows what has really been stored. That also lets a hook
  // call it in the middle of a pass.
  BaseState saved() const {
    auto state = load_base_state(folder_.state_path, kEmail, server_->base_url());
    EXPECT_TRUE(state);
    return state ? *state : BaseState{};
  }
  // Counts the requests logged since the last clear_requests, with * standing for a variable part
  // of the path. Tests clear the log after their setup so that the count covers the pass alone.
  std::size_t count(std::string_view method, std::string_view path) const { return requests(method, path).size(); }

  // A drive in step holding `n` files f0..f{n-1} at the top.
  void synced_files(int n) {
    for (int i = 0; i < n; ++i) write(fmt::format("f{}", i), fmt::format("file {}", i));
    const SyncReport first = pass();
    // ASSERT in a helper leaves only the helper, so the calling test still runs on after a failure
    // here.
    ASSERT_EQ(first.uploaded, static_cast<std::uint32_t>(n));
    server_->clear_requests();
  }

  // A recycler that moves items into a bin folder and remembers what it got.
  Recycler bin() {
    fs::create_directories(root_ / "bin");
    // The returned function captures the fixture and uses folder_ and recycled_ as they are at the
    // time of the call. The bin lies outside the synced folder, so what is moved there does not
    // turn up in a later scan.
    return [this](const fs::path& p) -> std::expected<void, IoError> {
      // The path is noted before the move, so the list also shows attempts that failed. Its new
      // length names the item in the bin: the first one becomes bin/1, the second bin/2, and equal
      // file names cannot collide.
      recycled_.push_back(fs::relative(p, folder_.local_path).generic_string());
      std::error_code ec;
      fs::rename(p, root_ / "bin" / std::to_string(recycled_.size()), ec);
      if (ec) return std::unexpected(IoError::from_code(ec));
      return {};
    };
  }

  std::unique_ptr<WebDevice> device_;
  SyncFolder folder_;
  std::vector<std::string> recycled_;
};

// Keeps the order of the report, which some tests rely on to check the order in which the pass
// acted.
std::vector<std::string> events_of(const SyncReport& report, ActivityKind kind) {
  std::vector<std::string> out;
  for (const auto& e : report.events)
    if (e.kind == kind) out.push_back(e.path);
  return out;
}

// A pass test run once per value of `Param`, each run in a world of its own.
template <typename Param>
class SyncPassWith : public SyncPass, public ::testing::WithParamInterface<Param> {};

// Test names from the sync mode, or from a case's name with what gtest does
// not take in a name turned into '_'.
std::string mode_test_name(const ::testing::TestParamInfo<SyncMode>& info) {
  return std::string(sync_mode_name(info.param));
}
template <typename Case>
std::string case_test_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name(info.param.name);
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

TEST_F(SyncPass, FirstPassAdoptsEqualFilesAndKeepsBothOfDifferingOnes) {
  device_->put("same.txt", "same bytes", 1'600'000'000'000);
  device_->put("Docs/near.txt", "near", 1'600'000'000'000);
  device_->put("differs.txt", "web version", 1'600'000'000'000);
  write_text(at("same.txt"), "same bytes", 1'600'000'000'000);
  write_text(at("Docs/near.txt"), "near", 1'600'000'001'900);  // within 2 s
  write_text(at("differs.txt"), "local version", 1'600'000'000'000);
  server_->clear_requests();

  const SyncReport r = pass();
  EXPECT_EQ(r.conflicts, 1u);
  EXPECT_EQ(r.downloaded, 0u);  // the web version of a conflict is not counted as a download
  EXPECT_EQ(r.uploaded, 0u);
  EXPECT_EQ(count("POST", "/api/v1/nodes/file"), 1u);  // only the conflicted copy
  // One look at each adopted file's only chunk, and the conflict's download.
  EXPECT_EQ(count("POST", "/api/v1/nodes/*/download-urls"), 3u);
  EXPECT_EQ(read("differs.txt"), "web version");
  EXPECT_EQ(conflicted_copies(), std::vector<std::string>{"local version"});
  expect_in_step();
}

// Every content the folder, the web drive and the recycle bin hold, by hash.
std::set<std::string> contents(const UserSession& session, const fs::path& folder, const fs::path& scratch,
                               const fs::path& bin) {
  std::set<std::string> out;
  for (const auto& [path, item] : local_listing(folder)) out.insert(item.sha256);
  for (const auto& [path, item] : web_listing(session, scratch)) out.insert(item.sha256);
  if (fs::exists(bin))
    for (const auto& e : fs::directory_iterator(bin)) out.insert(file_sha256(e.path()));
  return out;
}

// Another computer sent a file of the same name, size and (nearly) time with
// other bytes: both versions outlive the first meeting, in every mode.
struct FirstMeetingCase {
  std::string_view name;
  SyncMode mode;
  std::size_t size;
  friend void PrintTo(const FirstMeetingCase& c, std::ostream* out) { *out << c.name; }
};

class FirstMeeting : public SyncPass, public ::testing::WithParamInterface<FirstMeetingCase> {};

TEST_P(FirstMeeting, FilesOfOneSizeAndTimeWithOtherBytesAreNotTakenAsOne) {
  const FirstMeetingCase& c = GetParam();
  folder_.mode = c.mode;
  folder_.recycle = bin();
  // The same but for the last byte, so that only a look to the end tells them apart.
  const std::string web_bytes(c.size, 'w');
  std::string here_bytes = web_bytes;
  here_bytes.back() = 'h';
  device_->put("Docs/a.txt", web_bytes, 1'600'000'000'000);
  write_text(at("Docs/a.txt"), here_bytes, 1'600'000'001'000);

  const SyncReport r = pass();
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  const std::set<std::string> held = contents(*session_, folder_.local_path, root_ / "scratch", root_ / "bin");
  EXPECT_TRUE(held.contains(to_hex(sha256(here_bytes))));
  EXPECT_TRUE(held.contains(to_hex(sha256(web_bytes))));
  switch (c.mode) {
    case SyncMode::sync: {
      EXPECT_EQ(r.conflicts, 1u);
      EXPECT_EQ(read("Docs/a.txt"), web_bytes);
      std::vector<std::string> copies;
      for (const auto& e : fs::directory_iterator(at("Docs")))
        if (e.path().filename().string().find("(conflicted copy") != std::string::npos)
          copies.push_back(read_text(e.path()));
      EXPECT_EQ(copies, std::vector<std::string>{here_bytes});
      expect_in_step();
      break;
    }
    case SyncMode::download_only:
      EXPECT_EQ(read("Docs/a.txt"), web_bytes);
      EXPECT_EQ(recycled_, std::vector<std::string>{"Docs/a.txt"});
      expect_quiet(pass());
      break;
    case SyncMode::backup_only: {
      // Backing up keeps both on the web: this computer's version goes up under
      // its conflicted-copy name, the web's own stays where it was.
      EXPECT_EQ(r.conflicts, 1u);
      EXPECT_FALSE(fs::exists(at("Docs/a.txt")));
      std::vector<std::string> copies;
      for (const auto& e : fs::directory_iterator(at("Docs")))
        if (e.path().filename().string().find("(conflicted copy") != std::string::npos)
          copies.push_back(read_text(e.path()));
      EXPECT_EQ(copies, std::vector<std::string>{here_bytes});
      bool sent = false;
      for (const auto& [path, item] : web_listing(*session_, root_ / "scratch"))
        sent |= path.find("(conflicted copy") != std::string::npos && item.sha256 == to_hex(sha256(here_bytes));
      EXPECT_TRUE(sent);
      expect_quiet(pass());
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    SyncPass, FirstMeeting,
    ::testing::Values(FirstMeetingCase{"two_way_50", SyncMode::sync, 50},
                      FirstMeetingCase{"two_way_4000", SyncMode::sync, 4000},
                      FirstMeetingCase{"download_only", SyncMode::download_only, 50},
                      FirstMeetingCase{"backup_only", SyncMode::backup_only, 4000}),
    [](const ::testing::TestParamInfo<FirstMeetingCase>& info) { return std::string(info.param.name); });

TEST_F(SyncPass, IdenticalFilesAreAdoptedAfterALookAtOnlyTheFirstChunkOfTheSmallOnes) {
  struct File {
    std::string path;
    std::string bytes;
    std::int64_t here_mtime_ms;
  };
  const std::vector<File> files = {
      {"one.txt", std::string(50, 'x'), 1'600'000'000'000},
      {"Docs/two.bin", std::string(4000, 'y'), 1'600'000'001'999},
      {"Docs/empty", "", 1'599'999'998'500},
      // Two chunks: size and time alone decide.
      {"Docs/big.bin", std::string(9u << 20, 'z'), 1'600'000'000'000},
  };
  for (const File& f : files) {
    device_->put(f.path, f.bytes, 1'600'000'000'000);
    write_text(at(f.path), f.bytes, f.here_mtime_ms);
  }
  std::map<std::string, fs::file_time_type> times;
  for (const File& f : files) times[f.path] = fs::last_write_time(at(f.path));
  const std::string big_id = device_->id_of("Docs/big.bin");
  server_->clear_requests();

  auto progress = std::make_shared<SyncProgress>();
  begin_progress(*progress, "Checking for changes", 0);
  auto report = sync_pass(*session_, folder_, SyncOptions{}, progress);
  ASSERT_TRUE(report) << report.error().message();
  expect_quiet(*report);
  // What the service showed before the look comes back.
  ASSERT_TRUE(progress->info());
  EXPECT_EQ(progress->info()->verb, "Checking for changes");

  // Two files with bytes were looked at, each at its one chunk; nothing went up.
  EXPECT_EQ(count("POST", "/api/v1/nodes/*/download-urls"), 2u);
  EXPECT_EQ(count("GET", "/api/v1/blobs/*/0"), 2u);
  EXPECT_EQ(count("GET", "/api/v1/blobs/*/1"), 0u);
  EXPECT_EQ(count("*", "/api/v1/nodes/" + big_id + "*"), 0u);
  EXPECT_EQ(count("*", "/api/v1/blobs/" + big_id + "*"), 0u);
  EXPECT_EQ(count("POST", "/api/v1/nodes/file"), 0u);
  EXPECT_EQ(count("POST", "/api/v1/nodes/*/replace"), 0u);
  // Nothing was written here.
  for (const File& f : files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(read(f.path), f.bytes);
    EXPECT_EQ(fs::last_write_time(at(f.path)), times[f.path]);
  }
  std::size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder_.local_path)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, files.size() + 1);  // and Docs
  const BaseState state = saved();
  for (const File& f : files) EXPECT_TRUE(state.entries.contains(f.path)) << f.path;
  expect_in_step();
}

// The look at a pair's bytes fails: the pair is neither recorded nor changed
// on either side, and a later pass adopts it.
TEST_F(SyncPass, AFailedLookAtAPairsBytesLeavesItUndecidedAndLosesNothing) {
  struct Case {
    std::string_view name;
    testserver::Fault fault;
  };
  const std::vector<Case> cases = {
      {"refused", status_fault("GET", "/api/v1/blobs/*", 403, "forbidden", "No.", 6)},
      {"unavailable", status_fault("GET", "/api/v1/blobs/*", 503, "unavailable", "Later.", 6)},
      {"not a sealed chunk", raw_fault("GET", "/api/v1/blobs/*", 200, "not a sealed chunk at all, just text", 6)},
      {"cut short", core::testing::kind_fault("GET", "/api/v1/blobs/*", testserver::FaultKind::Cut, 6)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("pair{}.txt", n++);
    const std::string bytes = fmt::format("the same {} bytes on both sides", path);
    const Node web_before = device_->put(path, bytes, 1'600'000'000'000);
    write_text(at(path), bytes, 1'600'000'000'500);
    const auto here_before = fs::last_write_time(at(path));
    server_->add_fault(c.fault);

    const SyncReport r = pass();
    server_->clear_faults();
    EXPECT_EQ(r.errors.size() + r.problems.size(), 1u);
    EXPECT_EQ(r.conflicts, 0u);
    EXPECT_EQ(r.uploaded + r.downloaded, 0u);
    EXPECT_FALSE(saved().entries.contains(path));
    EXPECT_EQ(read(path), bytes);
    EXPECT_EQ(fs::last_write_time(at(path)), here_before);
    const auto web_after = device_->node_at(path);
    ASSERT_TRUE(web_after);
    EXPECT_EQ(web_after->seq, web_before.seq);

    server_->clear_requests();
    expect_quiet(pass());
    EXPECT_TRUE(saved().entries.contains(path));
    EXPECT_EQ(count("POST", "/api/v1/nodes/file"), 0u);
  }
  expect_in_step();
}

TEST_F(SyncPass, TheLookAtPairsShowsAsAPhaseOfItsOwnAndStopsAfterARejectedSignIn) {
  for (int i = 0; i < 3; ++i) {
    const std::string name = fmt::format("same{}.txt", i);
    device_->put(name, name, 1'600'000'000'000);
    write_text(at(name), name, 1'600'000'000'000);
  }
  // The first look is held at the server long enough for the phase to be seen.
  server_->add_fault(core::testing::delay_fault("GET", "/api/v1/blobs/*", std::chrono::milliseconds(1500)));
  auto progress = std::make_shared<SyncProgress>();
  begin_progress(*progress, "Checking for changes", 0);
  auto running = std::async(std::launch::async, [&] { return sync_pass(*session_, folder_, SyncOptions{}, progress); });
  std::optional<ProgressInfo> seen;
  while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    if (auto info = progress->info(); info && info->verb == "Comparing") seen = info;
  auto report = running.get();
  ASSERT_TRUE(report) << report.error().message();
  expect_quiet(*report);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->total, 3u);
  ASSERT_TRUE(seen->current);
  EXPECT_TRUE(seen->current->starts_with("same")) << *seen->current;
  EXPECT_EQ(progress->info()->verb, "Checking for changes");

  // After a rejected sign-in the pairs not yet looked at are left alone.
  for (int i = 0; i < 20; ++i) {
    const std::string name = fmt::format("more{:02}.txt", i);
    device_->put(name, name, 1'600'000'000'000);
    write_text(at(name), name, 1'600'000'000'000);
  }
  server_->add_fault(status_fault("GET", "/api/v1/blobs/*", 401, "unauthorized", "Please sign in again.", 100));
  server_->clear_requests();
  const SyncReport rejected = pass();
  EXPECT_TRUE(rejected.session_rejected);
  EXPECT_LE(count("GET", "/api/v1/blobs/*"), kMaxTransferWorkers + 1);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(saved().entries.contains(fmt::format("more{:02}.txt", i)));
}

TEST_F(SyncPass, EditsTravelBothWaysAndAnEditDuringADownloadIsKept) {
  write("a.txt", "one");
  write("b.txt", "one");
  pass();
  const Node before = *device_->node_at("a.txt");

  // The new text has 11 bytes against 3, so the edit shows in the size and does not depend on how
  // finely the file system records times.
  write("a.txt", "two, longer");
  device_->edit("b.txt", "web two");
  server_->clear_requests();
  SyncReport r = pass();
  EXPECT_EQ(r.uploaded, 1u);
  EXPECT_EQ(r.downloaded, 1u);
  const Node after = *device_->node_at("a.txt");
  EXPECT_EQ(after.id, before.id);  // a new version of the same node
  EXPECT_GT(after.seq, before.seq);
  EXPECT_EQ(count("POST", "/api/v1/nodes/*/replace"), 1u);
  EXPECT_EQ(read("b.txt"), "web two");
  EXPECT_EQ(events_of(r, ActivityKind::uploaded), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(events_of(r, ActivityKind::downloaded), std::vector<std::string>{"b.txt"});
  expect_in_step();

  // The user saves b.txt while its new web version downloads: their version is kept.
  device_->edit("b.txt", "web three");
  SyncOptions hook;
  // The probe runs after the scan and before the download is put in place, which makes it a way to
  // act between the two. Returning nullopt reports no figure for free space, and the download goes
  // ahead.
  hook.free_space = [this](const fs::path&) -> std::optional<std::uint64_t> {
    write("b.txt", "saved meanwhile");
    return std::nullopt;
  };
  r = pass(hook);
  EXPECT_EQ(read("b.txt"), "web three");
  EXPECT_EQ(r.conflicts, 1u);
  const auto conflicts = events_of(r, ActivityKind::conflict);
  // The event carries the original path, not the name of the copy, so the copy is looked for by
  // its content below.
  ASSERT_EQ(conflicts, std::vector<std::string>{"b.txt"});
  bool kept = false;
  for (const auto& e : fs::directory_iterator(folder_.local_path))
    kept |= read_text(e.path()) == "saved meanwhile";
  EXPECT_TRUE(kept);
  // The kept copy is new here; the next pass sends it up.
  EXPECT_EQ(pass().uploaded, 1u);
  expect_in_step();
}

// Covers a deletion here, one on the web, one on both sides and a whole web folder. Four of the
// five entries are missing on the web, yet the pass acts on them without asking for confirmation.
TEST_F(SyncPass, DeletionsTravelBothWaysAndThroughTheRecyclerWhenThereIsOne) {
  folder_.recycle = bin();
  write("here-gone.txt", "x");
  write("web-gone.txt", "y");
  write("both-gone.txt", "z");
  write("dir/inner.txt", "w");
  pass();
  fs::remove(at("here-gone.txt"));
  fs::remove(at("both-gone.txt"));
  device_->trash("web-gone.txt");
  device_->trash("both-gone.txt");
  device_->trash("dir");
  // The id must be read while the node still has its path; after the pass a lookup by path would
  // no longer find it, and its state could not be asked for.
  const std::string here_gone_id = device_->id_of("here-gone.txt");
  server_->clear_requests();

  const SyncReport r = pass();
  EXPECT_EQ(r.trashed_remote, 1u);
  EXPECT_EQ(node_state(here_gone_id), "trashed");
  EXPECT_EQ(events_of(r, ActivityKind::trashed_remote), std::vector<std::string>{"here-gone.txt"});
  EXPECT_EQ(r.removed_local, 3u);  // web-gone.txt, dir/inner.txt and the emptied dir
  // Three removals are counted but two items reach the recycler: the folder is emptied first and
  // then removed directly.
  EXPECT_EQ(recycled_, (std::vector<std::string>{"web-gone.txt", "dir/inner.txt"}));
  EXPECT_FALSE(fs::exists(at("dir")));
  EXPECT_EQ(count("POST", "/api/v1/nodes/trash"), 1u);  // nothing for the item gone on both sides
  // An entry left behind for an item that is gone on both sides would make later passes see a
  // deletion that has nothing left to act on.
  EXPECT_FALSE(saved().entries.contains("both-gone.txt"));
  expect_in_step();
}

// Five missing out of ten is exactly half and already enough to hold. The new local file and the
// web edit are there to show which directions stop and which go on.
TEST_F(SyncPass, TheGuardHoldsWhenHalfOfTenItemsVanishThenAConfirmationTrashesThem) {
  synced_files(10);
  for (int i = 0; i < 5; ++i) fs::remove(at(fmt::format("f{}", i)));
  write("new.txt", "new here");
  device_->edit("f9", "changed on the web");
  server_->clear_requests();

  SyncReport r = pass();
  EXPECT_EQ(r.trashed_remote, 0u);
  // The hold covers uploads as well as removals: new.txt waits too, as the guard's text promises.
  EXPECT_EQ(r.uploaded, 0u);
  EXPECT_EQ(r.downloaded, 1u);  // what changed on the web still comes down
  EXPECT_EQ(read("f9"), "changed on the web");
  // new.txt does not enter the total, because the guard compares against the ten saved entries and
  // not against what is in the folder now.
  EXPECT_EQ(r.warnings, std::vector<std::string>{fmt::format(kGuardText, 5, 10)});
  EXPECT_TRUE(r.guard_held);
  EXPECT_EQ(count("POST", "/api/v1/nodes/trash"), 0u);
  EXPECT_EQ(count("POST", "/api/v1/nodes/file"), 0u);
  EXPECT_EQ(saved().entries.size(), 10u);  // the vanished items are kept for the answer

  // The confirmation is an option of one pass and is not stored in folder_. That pass then does
  // everything held back: it trashes f0 to f4 and uploads new.txt.
  SyncOptions confirm;
  confirm.confirm_deletions = true;
  r = pass(confirm);
  EXPECT_EQ(r.trashed_remote, 5u);
  EXPECT_EQ(r.uploaded, 1u);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_FALSE(r.guard_held);
  expect_in_step();
}

// The opposite answer to the guard's question: the missing files are fetched from the web again,
// and since the user has answered, no warning is given.
TEST_F(SyncPass, RestoreMissingBringsTheVanishedItemsBack) {
  synced_files(10);
  for (int i = 0; i < 5; ++i) fs::remove(at(fmt::format("f{}", i)));
  SyncOptions restore;
  restore.restore_missing = true;
  const SyncReport r = pass(restore);
  EXPECT_EQ(r.downloaded, 5u);
  EXPECT_EQ(r.trashed_remote, 0u);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(read("f3"), "file 3");
  expect_in_step();
}

// All items are gone here, a larger share than the half that holds at ten items, yet the pass goes
// ahead. The share alone therefore does not trip the guard; four missing items are too few.
TEST_F(SyncPass, FourOfFourDeletedIsNoMassDeletion) {
  synced_files(4);
  for (int i = 0; i < 4; ++i) fs::remove(at(fmt::format("f{}", i)));
  const SyncReport r = pass();
  EXPECT_EQ(r.trashed_remote, 4u);
  EXPECT_TRUE(r.warnings.empty());
  expect_in_step();
}

class GuardOutsideSyncMode : public SyncPassWith<SyncMode> {};

TEST_P(GuardOutsideSyncMode, TheGuardWarnsInEveryModeButOnlyHoldsBackTrashInSyncMode) {
  const SyncMode mode = GetParam();
  synced_files(6);
  for (int i = 0; i < 3; ++i) fs::remove(at(fmt::format("f{}", i)));
  for (int i = 3; i < 6; ++i) fs::remove(at(fmt::format("f{}", i)));
  folder_.mode = mode;
  const SyncReport r = pass();
  EXPECT_EQ(r.warnings, std::vector<std::string>{fmt::format(kGuardText, 6, 6)});
  EXPECT_EQ(r.trashed_remote, 0u);
  EXPECT_EQ(r.downloaded, mode == SyncMode::download_only ? 6u : 0u);
}

INSTANTIATE_TEST_SUITE_P(SyncPass, GuardOutsideSyncMode,
                         ::testing::Values(SyncMode::download_only, SyncMode::backup_only), mode_test_name);

// A server in trouble that suddenly lists nothing must not empty the folder.
TEST_F(SyncPass, AnEmptyWebAnswerRemovesNothingUntilConfirmed) {
  synced_files(10);
  SyncOptions full;
  // A full listing is needed for the scenario. An empty answer to a request for changes would mean
  // that nothing happened, while an empty full listing means that the web holds nothing.
  full.full_listing = true;
  const std::string empty_feed = R"({"nodes":[],"purged":[],"cursor":0,"more":false})";
  // The reply has status 200 and is well formed, so no error handling catches it and the guard has
  // to. The fault is used up by one request, so the next pass sees the real feed.
  server_->add_fault(raw_fault("GET", "/api/v1/changes", 200, empty_feed));
  SyncReport r = pass(full);
  EXPECT_EQ(r.removed_local, 0u);
  EXPECT_EQ(r.uploaded, 0u);
  EXPECT_EQ(r.warnings, std::vector<std::string>{fmt::format(kWebGuardText, 10, 10)});
  EXPECT_TRUE(r.guard_held);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(fs::exists(at(fmt::format("f{}", i))));
  // The held pass must not have dropped entries or stored a misleading position: with the real
  // feed back, nothing is left to do.
  expect_in_step();

  // Really gone on the web, and confirmed: they go here too.
  for (int i = 0; i < 6; ++i) device_->trash(fmt::format("f{}", i));
  r = pass();
  EXPECT_EQ(r.removed_local, 0u);
  // The total stays at ten although six nodes are trashed, since it counts the saved entries.
  // Holding the pass keeps those entries, so the confirmed pass can still remove the six files.
  EXPECT_EQ(r.warnings, std::vector<std::string>{fmt::format(kWebGuardText, 6, 10)});
  SyncOptions confirm;
  confirm.confirm_deletions = true;
  r = pass(confirm);
  EXPECT_EQ(r.removed_local, 6u);
  EXPECT_TRUE(r.warnings.empty());
  expect_in_step();
}

// Combines a rename inside a folder, a folder moved into another one and a rename at the top. The
// pass has to recognise the items on the web as ones it knows and rename the local files instead
// of fetching them.
TEST_F(SyncPass, WebMovesBecomeLocalRenamesWithoutADownload) {
  write("a/x.txt", "x");
  write("a/y.txt", "y");
  write("b/z.txt", "z");
  write("keep.txt", "k");
  pass();
  device_->rename("a/x.txt", "x2.txt");
  device_->move("b", "a");  // b/ → a/b/
  device_->rename("keep.txt", "kept.txt");
  server_->clear_requests();

  const SyncReport r = pass();
  EXPECT_EQ(read("a/x2.txt"), "x");
  EXPECT_EQ(read("a/b/z.txt"), "z");
  EXPECT_EQ(read("kept.txt"), "k");
  EXPECT_FALSE(fs::exists(at("b")));
  EXPECT_EQ(count("POST", "/api/v1/nodes/*/download-urls"), 0u);
  EXPECT_EQ(count("GET", "/api/v1/blobs/*"), 0u);
  // Moves appear in none of the four counters, so a summary of zeros does not mean that the pass
  // left the folder untouched. The moved events are the record.
  EXPECT_EQ(r.downloaded + r.uploaded + r.removed_local + r.trashed_remote, 0u);
  std::map<std::string, std::string> moved;
  for (const auto& e : r.events)
    if (e.kind == ActivityKind::moved) moved[e.path] = e.detail.value_or("");
  // The moved folder b gives one event for a/b and none for a/b/z.txt, because its contents travel
  // with it.
  EXPECT_EQ(moved, (std::map<std::string, std::string>{
                       {"a/x2.txt", "Renamed or moved on the web (was a/x.txt)"},
                       {"a/b", "Renamed or moved on the web (was b)"},
                       {"kept.txt", "Renamed or moved on the web (was keep.txt)"}}));
  expect_in_step();
}

// Name and content changed on the same node. The rename must carry the known file to the new path
// first; treating s.txt as a stranger would leave r.txt behind.
TEST_F(SyncPass, AWebRenameOfAnEditedFileIsRenamedHereThenDownloaded) {
  write("r.txt", "old");
  pass();
  device_->edit("r.txt", "new and longer");
  device_->rename("r.txt", "s.txt");
  const SyncReport r = pass();
  EXPECT_FALSE(fs::exists(at("r.txt")));
  EXPECT_EQ(read("s.txt"), "new and longer");
  EXPECT_EQ(r.downloaded, 1u);
  expect_in_step();
}

// Another device edits a file to the same size within a second of this
// side's time and renames or moves it before the next pass: the move comes
// here and the edit comes down, or, when the local copy changed too, both
// versions are kept.
struct WebMoveCase {
  const char* name;
  const char* to_folder;  // moved into this folder, or renamed in place when empty
  bool edited_here;
  friend void PrintTo(const WebMoveCase& c, std::ostream* out) { *out << c.name; }
};

class WebMoveOfAnEdit : public SyncPassWith<WebMoveCase> {};

TEST_P(WebMoveOfAnEdit, AWebMoveOfAFileEditedToTheSameSizeAndTimeStillBringsTheEdit) {
  constexpr std::int64_t kTime = 1'700'000'000'000;
  const WebMoveCase& c = GetParam();
  write_text(at("d1/e/r0.bin"), "a", kTime);
  write_text(at("d2/other.txt"), "o", kTime);
  pass();
  device_->edit("d1/e/r0.bin", "b", kTime + 600);
  std::string moved_to;
  if (c.to_folder[0] == 0) {
    device_->rename("d1/e/r0.bin", "ren-r0.bin");
    moved_to = "d1/e/ren-r0.bin";
  } else {
    device_->move("d1/e/r0.bin", c.to_folder);
    moved_to = std::string(c.to_folder) + "/r0.bin";
  }
  if (c.edited_here) write_text(at("d1/e/r0.bin"), "c", kTime + 300);

  const SyncReport r = pass();
  EXPECT_FALSE(fs::exists(at("d1/e/r0.bin")));
  EXPECT_EQ(read(moved_to), "b");
  EXPECT_EQ(events_of(r, ActivityKind::moved), std::vector<std::string>{moved_to});
  EXPECT_EQ(r.conflicts, c.edited_here ? 1u : 0u);
  if (c.edited_here) {
    std::vector<std::string> kept;
    for (const auto& [path, item] : local_listing(folder_.local_path))
      if (path.find("(conflicted copy") != std::string::npos) kept.push_back(read(path));
    EXPECT_EQ(kept, std::vector<std::string>{"c"});
  }
  expect_in_step();
}

INSTANTIATE_TEST_SUITE_P(SyncPass, WebMoveOfAnEdit,
                         ::testing::Values(WebMoveCase{"renamed", "", false}, WebMoveCase{"moved", "d2", false},
                                           WebMoveCase{"renamed and edited here too", "", true}),
                         case_test_name<WebMoveCase>);

TEST_F(SyncPass, ChainsOfWebMovesSettle) {
  write("A", "a");
  write("B", "b");
  pass();
  device_->rename("B", "C");
  device_->rename("A", "B");
  server_->clear_requests();
  const SyncReport r = pass();
  EXPECT_EQ(read("C"), "b");
  EXPECT_EQ(read("B"), "a");
  EXPECT_FALSE(fs::exists(at("A")));
  EXPECT_EQ(count("GET", "/api/v1/blobs/*"), 0u);
  // The order is the point. B has to become C before A can become B, or the rename of A would meet
  // a name still in use. C therefore ends up with b, and B with a.
  EXPECT_EQ(events_of(r, ActivityKind::moved), (std::vector<std::string>{"C", "B"}));
  expect_in_step();
}

TEST_F(SyncPass, ABackupFolderDoesNotRepeatWebMoves) {
  write("m.txt", "m");
  pass();
  // The mode changes after a normal pass, so the item is known on both sides and the web rename
  // really is there to be ignored.
  folder_.mode = SyncMode::backup_only;
  device_->rename("m.txt", "n.txt");
  const SyncReport r = pass();
  EXPECT_TRUE(fs::exists(at("m.txt")));
  EXPECT_FALSE(fs::exists(at("n.txt")));
  EXPECT_TRUE(events_of(r, ActivityKind::moved).empty());
}

TEST_F(SyncPass, DownloadOnlyUndoesLocalEditsThroughTheRecyclerAndLeavesLocalOnlyItems) {
  write("doc.txt", "web words");
  pass();
  folder_.mode = SyncMode::download_only;
  folder_.recycle = bin();
  write("doc.txt", "my local edit");
  write("mine.txt", "only here");
  const SyncReport r = pass();
  EXPECT_EQ(read("doc.txt"), "web words");
  // The local edit goes to the recycler before the web version replaces it, so undoing an edit
  // does not destroy it. This is why the pass reports a download and no conflict.
  EXPECT_EQ(recycled_, std::vector<std::string>{"doc.txt"});
  EXPECT_EQ(read_text(root_ / "bin" / "1"), "my local edit");
  EXPECT_EQ(r.downloaded, 1u);
  EXPECT_EQ(r.conflicts, 0u);
  EXPECT_EQ(read("mine.txt"), "only here");
  EXPECT_FALSE(device_->node_at("mine.txt"));
  // A local item without a web counterpart is left in place and not uploaded in this mode, so
  // mine.txt has to be listed as a difference on purpose.
  expect_in_step({.local_only = {"mine.txt"}, .web_only = {}});
}

TEST_F(SyncPass, BackupOnlyLeavesWebItemsAloneAndHonoursUploadNewOnly) {
  write("kept.txt", "k");
  write("gone-here.txt", "g");
  write("gone-web.txt", "w");
  write("edited.txt", "e");
  pass();
  folder_.mode = SyncMode::backup_only;
  // With this set, a file lost from the web is sent again only if it changed here. gone-web.txt
  // and edited.txt are both trashed on the web and differ in just that respect.
  folder_.upload_new_only = true;
  device_->put("web-only.txt", "from elsewhere");
  fs::remove(at("gone-here.txt"));
  device_->trash("gone-web.txt");
  device_->trash("edited.txt");
  write("edited.txt", "edited here since");
  server_->clear_requests();

  SyncReport r = pass();
  EXPECT_FALSE(fs::exists(at("web-only.txt")));
  EXPECT_TRUE(device_->node_at("gone-here.txt"));  // a local deletion never reaches the web
  EXPECT_EQ(count("POST", "/api/v1/nodes/trash"), 0u);
  EXPECT_FALSE(device_->node_at("gone-web.txt"));  // unchanged here: not sent again
  EXPECT_TRUE(device_->node_at("edited.txt"));     // changed here: sent again
  EXPECT_EQ(r.uploaded, 1u);
  // Both lists are needed: the mode leaves gone-web.txt without a web copy, and leaves two web
  // files without a local one.
  expect_in_step({.local_only = {"gone-web.txt"}, .web_only = {"web-only.txt", "gone-here.txt"}});

  // Without upload_new_only, what the web lost is sent again.
  folder_.upload_new_only = false;
  r = pass();
  EXPECT_EQ(r.uploaded, 1u);
  EXPECT_TRUE(device_->node_at("gone-web.txt"));
}

// Another computer edits a file; this one runs a backup pass (which fetches
// nothing), then two-way passes again: the other computer's edit comes down
// then, and an edit made here meanwhile keeps both versions.
class WebEditAfterABackupPass : public SyncPassWith<bool> {};

TEST_P(WebEditAfterABackupPass, AWebEditSkippedByABackupPassComesDownWithTheNextTwoWayPass) {
  const bool edited_here = GetParam();
  write("doc.txt", "first words");
  pass();
  device_->edit("doc.txt", "the other computer's words");
  folder_.mode = SyncMode::backup_only;
  SyncReport r = pass();
  EXPECT_EQ(r.downloaded + r.uploaded + r.conflicts, 0u);
  EXPECT_EQ(read("doc.txt"), "first words");
  if (edited_here) write("doc.txt", "this computer's words");

  folder_.mode = SyncMode::sync;
  r = pass();
  EXPECT_EQ(read("doc.txt"), "the other computer's words");
  EXPECT_EQ(r.conflicts, edited_here ? 1u : 0u);
  std::vector<std::string> kept;
  for (const auto& [path, item] : local_listing(folder_.local_path))
    if (path != "doc.txt") kept.push_back(read(path));
  EXPECT_EQ(kept, edited_here ? std::vector<std::string>{"this computer's words"} : std::vector<std::string>{});
  expect_in_step();
}

INSTANTIATE_TEST_SUITE_P(SyncPass, WebEditAfterABackupPass, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "edited_here_after_the_backup_pass" : "unchanged_here");
                         });

struct ClashCase {
  const char* name;
  SyncMode mode;
  bool local_is_dir;
  friend void PrintTo(const ClashCase& c, std::ostream* out) { *out << c.name; }
};

class FileAndFolderClash : public SyncPassWith<ClashCase> {};

TEST_P(FileAndFolderClash, AFileHereAndAFolderThereAreSettledByMode) {
  const ClashCase& c = GetParam();
  folder_.mode = c.mode;
  if (c.local_is_dir) {
    write("item/inside.txt", "local inside");
    device_->put("item", "web file");
  } else {
    write("item", "local file");
    device_->put("item/inside.txt", "web inside");
  }
  const SyncReport r = pass();
  if (c.mode == SyncMode::backup_only) {
    EXPECT_EQ(r.conflicts, 0u);
    EXPECT_EQ(r.warnings, std::vector<std::string>{fmt::format(
                              "item: is {} here but {} on the web; left both alone",
                              c.local_is_dir ? "a folder" : "a file", c.local_is_dir ? "a file" : "a folder")});
    EXPECT_EQ(fs::is_directory(at("item")), c.local_is_dir);
    return;
  }
  EXPECT_EQ(r.conflicts, 1u);
  EXPECT_EQ(fs::is_directory(at("item")), !c.local_is_dir);  // the web's kind is here now
  std::string copy;
  for (const auto& e : fs::directory_iterator(folder_.local_path))
    if (e.path().filename().string().starts_with("item (conflicted copy")) copy = e.path().filename().string();
  ASSERT_FALSE(copy.empty());
  if (c.local_is_dir) EXPECT_EQ(read(copy + "/inside.txt"), "local inside");
  else EXPECT_EQ(read(copy), "local file");
  // In sync mode the renamed local item goes up on the next pass; download
  // only keeps it here.
  if (c.mode == SyncMode::sync) {
    pass();
    expect_in_step();
  } else {
    expect_in_step({.local_only = {copy}, .web_only = {}});
  }
}

INSTANTIATE_TEST_SUITE_P(SyncPass, FileAndFolderClash,
                         ::testing::Values(ClashCase{"sync, folder here", SyncMode::sync, true},
                                           ClashCase{"sync, file here", SyncMode::sync, false},
                                           ClashCase{"download only, folder here", SyncMode::download_only, true},
                                           ClashCase{"download only, file here", SyncMode::download_only, false},
                                           ClashCase{"backup only, folder here", SyncMode::backup_only, true},
                                           ClashCase{"backup only, file here", SyncMode::backup_only, false}),
                         case_test_name<ClashCase>);

class ExcludedFolders : public SyncPassWith<SyncMode> {};

TEST_P(ExcludedFolders, ExcludedFoldersLoseTheirUnchangedCopiesOnly) {
  const SyncMode mode = GetParam();
  folder_.mode = mode;
  write("Old/same.txt", "same");
  write("Old/Deep/same.txt", "same too");
  write("Old/Kept/changed.txt", "before");
  write("Work/w.txt", "w");
  pass();
  write("Old/Kept/changed.txt", "changed after");
  write("Old/added.txt", "added");
  folder_.excluded = {"Old"};
  server_->clear_requests();

  const SyncReport r = pass();
  if (mode == SyncMode::backup_only) {
    EXPECT_EQ(r.removed_local, 0u);
    EXPECT_TRUE(fs::exists(at("Old/same.txt")));
  } else {
    EXPECT_EQ(r.removed_local, 2u);
    EXPECT_FALSE(fs::exists(at("Old/same.txt")));
    EXPECT_FALSE(fs::exists(at("Old/Deep")));
    EXPECT_EQ(read("Old/Kept/changed.txt"), "changed after");
    EXPECT_EQ(read("Old/added.txt"), "added");
  }
  EXPECT_TRUE(events_of(r, ActivityKind::removed_local).empty());
  EXPECT_EQ(count("POST", "/api/v1/nodes/trash"), 0u);
  EXPECT_EQ(count("POST", "/api/v1/nodes/file"), 0u);
  EXPECT_TRUE(device_->node_at("Old/same.txt"));
  for (const auto& [path, entry] : saved().entries) EXPECT_FALSE(path.starts_with("Old")) << path;
  expect_in_step({.local_only = {"Old"}, .web_only = {"Old"}});
}

INSTANTIATE_TEST_SUITE_P(SyncPass, ExcludedFolders, ::testing::Values(SyncMode::sync, SyncMode::backup_only),
                         mode_test_name);

// After a wipe the web is empty, which would otherwise look like everything was deleted there. A
// wipe time that differs from the saved one tells the pass to forget its entries and treat the
// local files as new.
TEST_F(SyncPass, ANewWipeTimeDropsTheEntriesAndTheFilesGoUpAgain) {
  write("a.txt", "a");
  write("d/b.txt", "b");
  SyncOptions first;
  first.wiped_at = 0;
  pass(first);
  ASSERT_TRUE(server_->wipe(kEmail));
  auto account = server_->account(kEmail);
  ASSERT_TRUE(account);
  SyncOptions wiped;
  wiped.wiped_at = static_cast<std::uint64_t>(account->wiped_at);
  const SyncReport r = pass(wiped);
  // Folders count as uploads too: a.txt, d and d/b.txt make three.
  EXPECT_EQ(r.uploaded, 3u);
  EXPECT_EQ(r.removed_local, 0u);
  EXPECT_EQ(saved().remote_epoch, *wiped.wiped_at);
  EXPECT_TRUE(fs::exists(at("a.txt")));
  // The same wipe time is passed again. It now equals the saved epoch, so the entries are kept and
  // the pass stays quiet.
  expect_in_step({}, wiped);
}

TEST_F(SyncPass, TheDataFolderInsideTheSyncedFolderIsNeverScanned) {
  const fs::path appdata = folder_.local_path / "appdata";
  write("appdata/Sarvo/settings.json", "{}");
  write("normal.txt", "n");
  // Makes appdata/Sarvo the data folder for this pass. The variable belongs to the whole process,
  // so it is unset straight after the pass, before any check that could leave the test early.
  ASSERT_TRUE(platform::set_env("LOCALAPPDATA", appdata.string()));
  const SyncReport r = pass();
  platform::unset_env("LOCALAPPDATA");
  EXPECT_EQ(r.uploaded, 2u);  // appdata itself and normal.txt, nothing inside Sarvo
  EXPECT_FALSE(device_->node_at("appdata/Sarvo"));

  ASSERT_TRUE(platform::set_env("LOCALAPPDATA", folder_.local_path.string()));
  // Now the synced folder is itself the data folder. Skipping a part of it is no answer here, so
  // the whole pass must be refused.
  folder_.local_path /= "Sarvo";
  auto refused = try_pass();
  platform::unset_env("LOCALAPPDATA");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("state file error: {} is (inside) Sarvo's own data folder, which is never synced. "
                        "Choose another folder.",
                        folder_.local_path.string()));
}

TEST_F(SyncPass, ASettleTimeHoldsNewFilesForALaterPass) {
  SyncOptions settle;
  settle.settle_time = std::chrono::milliseconds(50);
  auto now = std::chrono::steady_clock::now();
  settle.settle_clock = [&] { return now; };
  write("fresh.txt", "fresh");
  device_->put("adoptable.txt", "same", 1'600'000'000'000);
  write_text(at("adoptable.txt"), "same", 1'600'000'000'000);
  server_->clear_requests();
  SyncReport r = pass(settle);
  EXPECT_EQ(r.busy, 2u);  // even the file that could be adopted waits
  EXPECT_EQ(count("GET", "/api/v1/blobs/*"), 0u);  // and its bytes are looked at only when it is decided
  EXPECT_EQ(r.uploaded, 0u);
  EXPECT_FALSE(saved().entries.contains("adoptable.txt"));
  now += std::chrono::milliseconds(80);
  r = pass(settle);
  EXPECT_EQ(r.busy, 0u);
  EXPECT_EQ(r.uploaded, 1u);
  EXPECT_TRUE(saved().entries.contains("adoptable.txt"));
  expect_in_step({}, settle);
}

// A file edited in place while its chunks go up is never completed as a mix
// of two versions: the item fails and the next pass sends the final bytes.
TEST_F(SyncPass, AFileEditedDuringItsUploadGoesUpWholeOnTheNextPass) {
  using namespace std::chrono_literals;
  constexpr std::uint64_t kChunk = 8'388'608;
  test_support::write_random_file(at("big.bin"), 4 * kChunk, 3);
  server_->add_fault(core::testing::delay_fault("PUT", "/api/v1/blobs/*/1", 1000ms));
  std::jthread edit([&] {
    for (int i = 0; i < 5000 && count("PUT", "/api/v1/blobs/*/0") == 0; ++i) std::this_thread::sleep_for(2ms);
    test_support::overwrite_in_place(at("big.bin"), {10, 3 * kChunk + 10}, "edited");
  });
  SyncReport r = pass();
  edit.join();
  EXPECT_EQ(r.uploaded, 0u);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].path, "big.bin");
  EXPECT_EQ(r.problems[0].text,
            fmt::format("io error: {} changed while it was being uploaded: it was written to or replaced meanwhile",
                        at("big.bin").string()));
  EXPECT_FALSE(device_->node_at("big.bin"));
  EXPECT_EQ(count("POST", "/api/v1/nodes/*/complete"), 0u);

  r = pass();
  EXPECT_EQ(r.uploaded, 1u);
  EXPECT_TRUE(r.problems.empty());
  expect_in_step();
}

// On a file system without the no-replace rename (it answers EINVAL),
// downloads, conflicted copies and web moves still land, and a file saved
// meanwhile is still never replaced.
TEST_F(SyncPass, EverythingLandsWhereTheFileSystemLacksTheNoReplaceRename) {
  struct Restore {
    ~Restore() { platform::refuse_no_replace_rename_for_tests(0); }
  } restore;
  platform::refuse_no_replace_rename_for_tests(EINVAL);
  device_->put("new.txt", "from the web");
  device_->put("Docs/deep.txt", "deep");
  device_->put("differs.txt", "web version");
  write("differs.txt", "local version");
  write("a/x.txt", "x");
  SyncReport r = pass();
  EXPECT_TRUE(r.errors.empty() && r.problems.empty()) << (r.errors.empty() ? r.problems[0].text : r.errors[0]);
  EXPECT_EQ(r.conflicts, 1u);
  EXPECT_EQ(read("new.txt"), "from the web");
  EXPECT_EQ(read("Docs/deep.txt"), "deep");
  EXPECT_EQ(read("differs.txt"), "web version");
  EXPECT_EQ(conflicted_copies(), std::vector<std::string>{"local version"});

  device_->move("a", "Docs");  // a/ → Docs/a/
  device_->rename("new.txt", "renamed.txt");
  r = pass();
  EXPECT_EQ(read("Docs/a/x.txt"), "x");
  EXPECT_EQ(read("renamed.txt"), "from the web");
  EXPECT_FALSE(fs::exists(at("a")));
  expect_in_step();
}

// A folder where nothing can be made tells why the download failed there, not
// that the stale partial download could not be removed.
TEST_F(SyncPass, ADownloadIntoAReadOnlyFolderSaysSo) {
  fs::create_directories(at("ro"));
  const std::string target = at("ro").string();
  if (std::system(("mount -t tmpfs -o ro,size=64k tmpfs '" + target + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no read-only file system can be mounted here";
  struct Unmount {
    std::string path;
    ~Unmount() { (void)std::system(("umount '" + path + "'").c_str()); }
  } unmount{target};
  device_->put("ro/f.txt", "web");
  SyncReport r = pass();
  EXPECT_EQ(r.downloaded, 0u);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].path, "ro/f.txt");
  EXPECT_EQ(r.problems[0].text,
            fmt::format("io error: creating {}.sarvo-part: Read-only file system", at("ro/f.txt").string()));
}

TEST(SettleRegistry, AFileIsNeverSentByTheFirstPassAndAtTheLatestAfterFiveMinutes) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The current time is passed in as an argument, so the test covers five minutes without waiting.
  const auto t0 = std::chrono::steady_clock::now();
  const std::string key = "/settle-test|a.txt";
  const milliseconds settle(10'000);
  EXPECT_FALSE(settle_ready(key, 1, 1, settle, 1, t0));               // first seen
  EXPECT_FALSE(settle_ready(key, 1, 1, settle, 2, t0 + seconds(5)));  // unchanged, not long enough
  EXPECT_TRUE(settle_ready(key, 1, 1, settle, 3, t0 + seconds(10)));  // unchanged for the settle time
  // Rewritten every few seconds: held back until more than 299 whole seconds.
  for (int s = 20; s < 300; s += 20)
    EXPECT_FALSE(settle_ready(key, s, 1, settle, 4, t0 + seconds(s))) << s;
  // The limit counts whole seconds since the file was first seen. 299.999 seconds still count as
  // 299, so the file is held; at 300 it goes, although it changed in that very call.
  EXPECT_FALSE(settle_ready(key, 299, 1, settle, 4, t0 + seconds(299) + milliseconds(999)));
  EXPECT_TRUE(settle_ready(key, 300, 1, settle, 4, t0 + seconds(300)));

  // Pruning drops what the given pass did not look at, in this folder only.
  const std::string other = "/settle-other|b.txt";
  EXPECT_FALSE(settle_ready(other, 1, 1, settle, 4, t0));
  // The key starts with the folder and a bar, and pruning matches on that part. Both files were
  // last looked at by pass 4, so pass 5 drops the first one, while the other folder's entry
  // survives although it is just as old.
  prune_settle_registry("/settle-test|", 5);
  // The same arguments were ready a moment ago; the answer turns to false because the file counts
  // as first seen again.
  EXPECT_FALSE(settle_ready(key, 300, 1, settle, 6, t0 + seconds(300)));  // known afresh
  EXPECT_TRUE(settle_ready(other, 1, 1, settle, 6, t0 + seconds(20)));    // kept
}

// The web edit of a/1.txt causes the download whose probe sets the cancel flag. At that point the
// removal of c/3.txt is still undecided and new.txt has not been sent, so both must be left for
// later.
TEST_F(SyncPass, CancellingDuringThePlanKeepsEveryUndecidedEntry) {
  write("a/1.txt", "1");
  write("b/2.txt", "2");
  write("c/3.txt", "3");
  pass();
  const BaseState before = saved();
  device_->edit("a/1.txt", "web edit");
  fs::remove(at("c/3.txt"));
  write("new.txt", "new");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  SyncOptions options;
  options.cancel = cancel;
  options.free_space = [cancel](const fs::path&) -> std::optional<std::uint64_t> {
    cancel->store(true);
    return std::nullopt;
  };
  server_->clear_requests();
  const SyncReport r = pass(options);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(count("POST", "/api/v1/nodes/file"), 0u);  // the queued upload never ran
  EXPECT_EQ(count("POST", "/api/v1/nodes/trash"), 0u);
  const BaseState after = saved();
  for (const auto& [path, entry] : before.entries) EXPECT_TRUE(after.entries.contains(path)) << path;
  for (const char* undecided : {"a/1.txt", "b/2.txt", "c/3.txt"})
    EXPECT_EQ(after.entries.at(undecided), before.entries.at(undecided)) << undecided;
  // The cancelled download must not have touched the file either.
  EXPECT_EQ(read("a/1.txt"), "1");
  // The next pass decides them all again.
  const SyncReport next = pass();
  EXPECT_EQ(next.downloaded, 1u);
  EXPECT_EQ(next.trashed_remote, 1u);
  EXPECT_EQ(next.uploaded, 1u);
  expect_in_step();
}

TEST_F(SyncPass, ACheckpointHoldsWhatThePlanDecidedSoFarAndTheOldEntriesOfTheRest) {
  write("b.txt", "b");
  pass();
  const BaseState before = saved();
  fs::create_directories(at("a"));  // made on the web during the plan, before b.txt comes down
  device_->edit("b.txt", "web b");
  // An interval of zero makes a checkpoint due whenever the plan looks, so one is on disk by the
  // time the probe runs.
  set_checkpoint_interval_for_tests(std::chrono::milliseconds(0));
  std::optional<BaseState> seen;
  SyncOptions hook;
  hook.free_space = [&](const fs::path&) -> std::optional<std::uint64_t> {
    // Reads the file as an interrupted pass would leave it. It must already hold the new folder a
    // but still the old entry of b.txt, since recording b.txt before its download is done would
    // hide the web edit from the next pass.
    seen = saved();
    return std::nullopt;
  };
  pass(hook);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->entries.contains("a"));
  EXPECT_EQ(seen->entries.at("b.txt"), before.entries.at("b.txt"));
  EXPECT_NE(saved().entries.at("b.txt"), before.entries.at("b.txt"));
}

// A folder trashed on the web is removed here only at the end of the plan. A
// pass that ends before (the process killed after a checkpoint) must leave
// its entry in the state file, or the next pass sends the folder up again.
TEST_F(SyncPass, AFolderGoneFromTheWebKeepsItsEntryInCheckpointsUntilItIsRemoved) {
  write_text(at("a/x.txt"), "x", 1'600'000'000'000);
  write("b.txt", "b");
  pass();
  device_->trash("a");
  device_->edit("b.txt", "web b");
  set_checkpoint_interval_for_tests(std::chrono::milliseconds(0));
  // The download of b.txt comes after the folder's turn and before its
  // files'; it is refused, so b.txt stays as it is.
  std::string at_the_kill;
  SyncOptions hook;
  hook.free_space = [&](const fs::path&) -> std::optional<std::uint64_t> {
    at_the_kill = read_text(folder_.state_path);
    return 0;
  };
  pass(hook);
  ASSERT_FALSE(at_the_kill.empty());
  EXPECT_TRUE(parse_base_state(at_the_kill).value().entries.contains("a"));

  // As the kill would have left things: that checkpoint, and the folder here.
  write_text(folder_.state_path, at_the_kill);
  write_text(at("a/x.txt"), "x", 1'600'000'000'000);
  set_checkpoint_interval_for_tests(std::chrono::seconds(60));
  const SyncReport r = pass();
  EXPECT_EQ(r.uploaded, 0u);
  EXPECT_FALSE(fs::exists(at("a")));
  EXPECT_FALSE(device_->node_at("a"));
  EXPECT_EQ(read("b.txt"), "web b");
  expect_in_step();
}

TEST_F(SyncPass, AMissingFolderWithSavedEntriesFailsAndChangesNothing) {
  write("a.txt", "a");
  pass();
  // Kept as raw text, so that even a rewrite with the same entries but different bytes would be
  // noticed.
  const std::string state_before = read_text(folder_.state_path);
  fs::remove_all(folder_.local_path);
  server_->clear_requests();
  auto r = try_pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("state file error: {} is missing (moved, renamed, or on a drive that is not "
                        "connected). Syncing waits until it is back; choose the folder again in Sarvo if "
                        "you moved it.",
                        folder_.local_path.string()));
  // Creating the folder again would be harmful: an empty folder with saved entries looks like a
  // user who deleted everything.
  EXPECT_FALSE(fs::exists(folder_.local_path));
  EXPECT_EQ(read_text(folder_.state_path), state_before);
  // The pass has to stop before it contacts the server at all.
  EXPECT_TRUE(requests("*", "*").empty());
  EXPECT_TRUE(device_->node_at("a.txt"));
}

TEST_F(SyncPass, ARejectedSignInStopsThePlanAndSkipsWhatWasNotStarted) {
  write("a.txt", "a");
  write("z.txt", "z");
  pass();
  write("a.txt", "edited, sent first");
  write("0-new.txt", "queued before the failure");
  write("z.txt", "edited too");
  server_->clear_requests();
  // An edit also posts to this path before it posts to the replace path, so the fault hits the
  // first edit and no replace request follows.
  server_->add_fault(status_fault("POST", "/api/v1/nodes/file", 401, "unauthorized", "Please sign in again."));
  const SyncReport r = pass();
  EXPECT_TRUE(r.session_rejected);
  EXPECT_EQ(r.rejection_message, "Please sign in again.");
  ASSERT_EQ(r.errors.size(), 1u);
  // 0-new.txt sorts before a.txt, yet a.txt meets the fault: edits are sent while the plan runs
  // and new files wait in a queue until later.
  EXPECT_TRUE(r.errors[0].starts_with("a.txt: ")) << r.errors[0];
  EXPECT_EQ(count("POST", "/api/v1/nodes/*/replace"), 0u);
  EXPECT_EQ(count("POST", "/api/v1/nodes/file"), 1u);  // z.txt was never tried, 0-new.txt never ran
  EXPECT_FALSE(device_->node_at("0-new.txt"));
  // Both edited files keep their old entries, so the next pass still sees the edits and sends
  // them.
  EXPECT_EQ(saved().entries.size(), 2u);
  pass();
  expect_in_step();
}

TEST_F(SyncPass, AFullStoragePausesUploadsOnceWhileDownloadsGoOn) {
  for (int i = 0; i < 3; ++i) device_->put(fmt::format("web{}.txt", i), "web");
  for (int i = 0; i < 3; ++i) write(fmt::format("up{}.txt", i), "local");
  // Room for none of the new files; the account is not over its quota yet.
  ASSERT_TRUE(server_->set_quota(kEmail, server_->account(kEmail)->used + 1));
  const SyncReport r = pass();
  EXPECT_TRUE(r.uploads_paused);
  // Three files are blocked but one warning is given, and none of them is reported as an error.
  EXPECT_EQ(r.warnings, std::vector<std::string>{
                            "Out of storage: uploads are paused until you free up space or upgrade your plan."});
  EXPECT_EQ(r.downloaded, 3u);
  EXPECT_EQ(r.uploaded, 0u);
  EXPECT_TRUE(r.errors.empty());
  // Raises the quota to 2 to the power of 40 bytes, which ends the pause; the files were not
  // marked as failed and go up by themselves.
  ASSERT_TRUE(server_->set_quota(kEmail, 1ull << 40));
  EXPECT_EQ(pass().uploaded, 3u);
  expect_in_step();
}

TEST_F(SyncPass, NewFoldersAreEachMadeOnceAndOneThatFailsIsMadeForWhatItHolds) {
  // Six top folders with three folders and two files each make 18 folders and 12 files, the
  // numbers behind the counts below.
  const std::vector<std::string> tops = {"a", "b", "c", "d", "e", "f"};
  for (const std::string& t : tops) {
    write(t + "/x/y/deep.txt", t);
    write(t + "/top.txt", t);
  }
  // Whichever top folder is asked for first is refused once.
  server_->add_fault(status_fault("POST", "/api/v1/nodes/folder", 400, "bad_request", "Nope."));
  const SyncReport r = pass();
  ASSERT_EQ(r.problems.size(), 1u);
  // Which of the six is asked for first is not fixed, so the refused one is read from the report
  // and only checked to be a top folder.
  const std::string refused = r.problems[0].path;
  EXPECT_NE(std::find(tops.begin(), tops.end(), refused), tops.end()) << refused;
  EXPECT_TRUE(r.errors.empty());
  // 18 folders once each, the refused one twice: its files found it made the second time.
  EXPECT_EQ(count("POST", "/api/v1/nodes/folder"), 19u);
  // The refused folder is missing from the count although it exists in the end, because it was
  // made on behalf of its files. That leaves 17 folders and 12 files.
  EXPECT_EQ(r.uploaded, 17u + 12u);
  for (const std::string& t : tops) {
    EXPECT_TRUE(device_->node_at(t + "/x/y/deep.txt")) << t;
    EXPECT_TRUE(device_->node_at(t + "/top.txt")) << t;
  }
  const BaseState state = saved();
  // The top folders themselves are left out of this check, since the refused one was not made in
  // its own right.
  for (const std::string& t : tops)
    for (const std::string& rel : {t + "/x", t + "/x/y", t + "/x/y/deep.txt", t + "/top.txt"})
      EXPECT_TRUE(state.entries.contains(rel)) << rel;
  expect_in_step();
}

// The files of a folder that could not be made go to the transfer workers, which
// look for it side by side: one of them makes it and the others find it.
TEST_F(SyncPass, FilesBelowAFolderThatWasRefusedShareOneWebFolder) {
  for (int i = 0; i < 12; ++i) write(fmt::format("n/f{:02}.txt", i), std::to_string(i));
  server_->add_fault(status_fault("POST", "/api/v1/nodes/folder", 400, "bad_request", "Nope."));
  const SyncReport r = pass();
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].path, "n");
  EXPECT_EQ(r.uploaded, 12u);
  // One refused request and one that worked. A third would mean that two workers had each made a
  // folder n.
  EXPECT_EQ(count("POST", "/api/v1/nodes/folder"), 2u);
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(device_->node_at(fmt::format("n/f{:02}.txt", i))) << i;
  // The next pass takes the folder its files made for the local one.
  EXPECT_EQ(pass().uploaded, 0u);
  // The log was not cleared in between, so an unchanged total shows that the second pass made no
  // folder.
  EXPECT_EQ(count("POST", "/api/v1/nodes/folder"), 2u);
  EXPECT_TRUE(saved().entries.contains("n"));
  expect_in_step();
}

TEST_F(SyncPass, AConflictOnTheServerIsAnErrorAndABadRequestAProblem) {
  write("a.txt", "a");
  write("b.txt", "b");
  pass();
  write("a.txt", "edit a");
  write("b.txt", "edit b");
  // The two faults are used in the order they were added. a.txt is sent first and gets the 409,
  // b.txt gets the 400.
  server_->add_fault(status_fault("POST", "/api/v1/nodes/file", 409, "seq_mismatch", "The item changed."));
  server_->add_fault(status_fault("POST", "/api/v1/nodes/file", 400, "bad_request", "Nope."));
  const SyncReport r = pass();
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("a.txt: ")) << r.errors[0];
  EXPECT_EQ(events_of(r, ActivityKind::error), std::vector<std::string>{"a.txt"});
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].path, "b.txt");
  // Both keep their old entries and are sent by the next pass.
  EXPECT_EQ(pass().uploaded, 2u);
  expect_in_step();
}

// A local folder whose web copy is gone loses only what the pass knows.
class WebFolderGone : public SyncPassWith<SyncMode> {};

TEST_P(WebFolderGone, AFolderGoneFromTheWebLosesOnlyItsKnownItems) {
  const SyncMode mode = GetParam();
  write(".sarvoignore", "*.log\n");
  write("P/a.txt", "known");
  pass();
  folder_.mode = mode;
  folder_.recycle = bin();
  write("P/build.log", "ignored");
  write("P/~$x.docx", "never synced");
  if (mode == SyncMode::download_only) write("P/new.txt", "added here");
  device_->trash("P");
  const SyncReport r = pass();
  EXPECT_FALSE(fs::exists(at("P/a.txt")));
  EXPECT_EQ(recycled_, std::vector<std::string>{"P/a.txt"});
  EXPECT_EQ(read("P/build.log"), "ignored");
  EXPECT_EQ(read("P/~$x.docx"), "never synced");
  if (mode == SyncMode::download_only) {
    EXPECT_EQ(read("P/new.txt"), "added here");
  }
  EXPECT_EQ(r.removed_local, 1u);
  // The files written into P changed its time: in sync mode that is a local
  // change, and P is sent again (empty); download only just forgets it.
  EXPECT_EQ(saved().entries.contains("P"), mode == SyncMode::sync);
  EXPECT_EQ(device_->node_at("P").has_value(), mode == SyncMode::sync);
}

INSTANTIATE_TEST_SUITE_P(SyncPass, WebFolderGone, ::testing::Values(SyncMode::sync, SyncMode::download_only),
                         mode_test_name);

// A web folder is trashed only when nothing new or changed on the web lies below it.
TEST_F(SyncPass, AFolderDeletedHereKeepsWhatAnotherDeviceAddedBelowIt) {
  write("P/old.txt", "old");
  write("P/edited.txt", "before");
  write("P/Q/deep.txt", "deep");
  // Deleting P takes five entries away: P, Q and three files. With these six there are eleven in
  // all, so less than half is missing; with five more files it would be ten, and the guard would
  // hold.
  for (int i = 0; i < 6; ++i) write(fmt::format("keep{}", i), "k");  // below the guard's share
  pass();
  fs::remove_all(at("P"));
  device_->put("P/Q/added.txt", "from the other device");
  device_->edit("P/edited.txt", "edited elsewhere");
  const std::string p_id = device_->id_of("P");
  const SyncReport r = pass();
  EXPECT_EQ(node_state(p_id), "live");
  EXPECT_FALSE(device_->node_at("P/old.txt"));
  EXPECT_FALSE(device_->node_at("P/Q/deep.txt"));
  EXPECT_TRUE(device_->node_at("P/Q/added.txt"));
  EXPECT_TRUE(device_->node_at("P/edited.txt"));
  // Only old.txt and Q/deep.txt are trashed. P and Q stay because each has something below it that
  // changed on the web, and trashing either would take that along.
  EXPECT_EQ(r.trashed_remote, 2u);
  EXPECT_EQ(read("P/Q/added.txt"), "from the other device");
  pass();  // the changed file comes down next
  EXPECT_EQ(read("P/edited.txt"), "edited elsewhere");
  expect_in_step();
}

// A file is removed only if it is still as the scan saw it.
TEST_F(SyncPass, AnEditSavedAfterTheScanSurvivesItsWebDeletion) {
  write("a.txt", "a");
  write("b.txt", "b");
  pass();
  device_->edit("a.txt", "web a");  // a download just before b.txt is decided
  device_->trash("b.txt");
  SyncOptions hook;
  hook.free_space = [this](const fs::path&) -> std::optional<std::uint64_t> {
    // Replaces the scanned content after the scan, so a removal that trusted the scan would
    // destroy text that exists nowhere else.
    write("b.txt", "saved after the scan");
    return std::nullopt;
  };
  const SyncReport r = pass(hook);
  EXPECT_EQ(r.removed_local, 0u);
  EXPECT_EQ(read("b.txt"), "saved after the scan");
  // The saved text goes up in the same pass as a new file, so the web gets b.txt back.
  EXPECT_EQ(r.uploaded, 1u);
  expect_in_step();
}

// No write, rename or removal goes through a link.
TEST_F(SyncPass, ALinkWhereAFolderBelongsIsNeverFollowed) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  write_text(outside / "mine.txt", "outside");
  fs::create_directory_symlink(outside, at("docs"));
  // A download that opened this name for writing would go through the link and overwrite mine.txt
  // outside the folder. The part file has to be replaced, not written into.
  fs::create_symlink(outside / "mine.txt", at("x.txt.sarvo-part"));  // a stale part file that is a link
  device_->put("x.txt", "web x");
  device_->put("docs/a.txt", "web a");
  device_->put("other/b.txt", "web b");
  const SyncReport r = pass();
  // Folders count as downloads too. docs/a.txt is missing from the count because its folder is a
  // link here.
  EXPECT_EQ(r.downloaded, 3u);  // x.txt, other/ and other/b.txt
  EXPECT_EQ(read("other/b.txt"), "web b");
  EXPECT_EQ(read("x.txt"), "web x");
  EXPECT_EQ(read_text(outside / "mine.txt"), "outside");
  // The skipped item must be reported, but the test leaves open whether as an error or as a
  // problem.
  EXPECT_FALSE(r.errors.empty() && r.problems.empty());
  const auto outside_names = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
    return names;
  };
  EXPECT_EQ(outside_names(), std::vector<std::string>{"mine.txt"});

  // The same link planted after the scan, just before a file of late/ is written.
  device_->put("late/c.txt", "web c");
  SyncOptions hook;
  hook.free_space = [&](const fs::path& where) -> std::optional<std::uint64_t> {
    // The probe is given the folder about to be written to, so the swap happens after late/ was
    // made and just before its file arrives. A check made only during the scan would miss it.
    if (where.filename() == "late") {
      std::error_code ec;
      // Removing a link this way deletes the link and not its target, so a repeated call leaves
      // the outside folder alone.
      fs::remove_all(at("late"), ec);
      fs::create_directory_symlink(outside, at("late"), ec);
    }
    return std::nullopt;
  };
  pass(hook);
  EXPECT_EQ(outside_names(), std::vector<std::string>{"mine.txt"});
}

}  // namespace
}  // namespace sarvo::core::sync
