// Local moves carried to the web, and the link refusals of local renames,
// against the in-process test server: which vanished items are matched to
// which new ones (share of contents, size and time, ties refused), the exact
// PATCH bodies sent, folders created first, and refused moves left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/crypto.h"
#include "core/src/sync_engine/moves.h"
#include "core/src/sync_engine/safe_local.h"
#include "core/src/sync_engine/web_tree.h"
#include "tests/transfer_world.h"

namespace sarvo::core::sync {
namespace {

using core::testing::kEmail;
using nlohmann::json;
namespace fs = std::filesystem;

// One row serves for a stored item as well as a newly scanned one. Times are in milliseconds, so
// 1'000'500 is half a second after 1'000'000. Folders keep size and time at 0 unless a row says
// otherwise.
struct Item {
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

// Holds the three views that a move is judged from: the web tree, the base of the last sync and
// the local scan. build() makes them agree, a test then alters one of them, and apply_local_moves
// gets all three along with the report and the problem paths to fill in.
class LocalMoves : public core::testing::TransferWorld {
 protected:
  // The web tree, base and local scan of a drive in step holding `items`.
  void build(std::vector<Item> items) {
    // Everything a former pass left behind goes first, so a test may build again. The server is
    // not emptied here: a caller that builds twice must run TearDown and SetUp in between, or the
    // same items would be stored a second time.
    web_.clear();
    base_ = BaseState{};
    local_.clear();
    report_ = SyncReport{};
    problems_.clear();
    // A parent has to come before its children, since ids.at(parent) below throws if the parent
    // has not been stored yet.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return path_order(a.path, b.path); });
    std::map<std::string, std::string> ids;
    for (const Item& it : items) {
      const std::string parent = parent_path(it.path);
      // Name, size and time travel inside metadata sealed with the master key, so a rename has to
      // send a new sealed "meta" and cannot send a bare name.
      json meta = {{"name", last_segment(it.path)}, {"size", it.size}, {"mtime", it.mtime}};
      json node = {{"id", ""},
                   {"parent_id", parent.empty() ? json() : json(ids.at(parent))},
                   {"type", it.is_dir ? "folder" : "file"},
                   {"meta", seal_b64(session_->master_key, meta.dump())},
                   {"wrapped_key", json()},
                   {"size", it.size},
                   {"chunk_size", 8388608},
                   {"chunk_count", 0},
                   {"has_thumb", false},
                   {"seq", 0}};
      auto stored = server_->insert_node(kEmail, node.dump());
      ASSERT_TRUE(stored) << stored.error();
      // The id is read back from the stored node, as the one sent is blank. Children need it for
      // their parent_id: "a/x.txt" looks up the id kept under "a".
      ids[it.path] = json::parse(*stored)["id"].get<std::string>();
    }
    auto tree = load_web_tree(*session_, root_ / "state.json", false, {}, {});
    ASSERT_TRUE(tree) << tree.error().message();
    web_ = std::move(*tree);
    for (const Item& it : items) {
      // Base and local scan get the same size and time as the web node, so whatever differs later
      // comes from the test's own edits.
      base_.entries[it.path] = base_entry_from_node(*session_, web_.at(it.path).node.full().value(), it.is_dir, it.mtime, it.size);
      local_[it.path] = LocalItem{it.mtime, it.size, it.is_dir};
    }
    // Drops what loading the tree asked of the server, so that counts made later cover the call
    // under test alone.
    server_->clear_requests();
  }

  // PATCH bodies sent, in order, as (node's old path, body).
  std::vector<json> patches() {
    std::vector<json> out;
    for (const auto& r : requests("PATCH", "/api/v1/nodes/*")) out.push_back(json::parse(r.body));
    return out;
  }

  std::vector<std::string> moved_events() const {
    std::vector<std::string> out;
    // The detail carries the old path within a sentence. An event without a detail leaves nothing
    // after the arrow.
    for (const auto& e : report_.events)
      if (e.kind == ActivityKind::moved) out.push_back(e.path + " <- " + e.detail.value_or(""));
    return out;
  }

  // Metadata that can't be opened gives "?", which no test path ends in, so a comparison fails
  // with a readable value in place of reading an empty result.
  std::string name_of(const Node& node) {
    auto meta = node_metadata(*session_, node.meta);
    return meta ? meta->name : "?";
  }

  WebTree web_;
  BaseState base_;
  LocalScan local_;
  SyncReport report_;
  ProblemPaths problems_;
};

// No two files share a size and time, so that pair points to a single file. Folder "a" holds four
// files, which puts the half mark at two, while "b" and "e" are empty.
const std::vector<Item> kDrive = {
    {"a", true}, {"b", true}, {"a/x.txt", false, 10, 1'000'000},
    {"a/y.txt", false, 20, 2'000'000}, {"a/z.txt", false, 30, 3'000'000}, {"a/w.txt", false, 40, 4'000'000},
    {"top.txt", false, 50, 5'000'000}, {"e", true},
};

struct Case {
  std::string name;
  std::vector<std::string> removed;  // local paths gone
  std::vector<Item> added;           // local paths new
  std::vector<std::string> moves;    // "to <- from" of the moved events, in order
  std::vector<std::string> bodies;   // the member names of each PATCH body
};

TEST_F(LocalMoves, MatchesVanishedToNewItemsAndSendsOnlyWhatChanged) {
  // Folder rows turn on how many of the four files of "a" turn up again with equal size and time.
  // With x.txt edited (11 bytes for 10) three of four remain and "c" is matched; two of four is
  // still enough; one of four is not, and x.txt then moves by itself with a new parent_id. Between
  // "c" with three and "d" with two, "c" wins. A matched folder sends one PATCH for itself and
  // none for the files in it.
  const std::vector<Case> cases = {
      {"rename in place sends meta only", {"a/x.txt"}, {{"a/x2.txt", false, 10, 1'000'000}},
       {"a/x2.txt"}, {"meta"}},
      {"move into an existing folder sends parent_id only", {"top.txt"}, {{"b/top.txt", false, 50, 5'000'000}},
       {"b/top.txt"}, {"parent_id"}},
      {"move and rename sends both", {"top.txt"}, {{"b/t.txt", false, 50, 5'000'000}},
       {"b/t.txt"}, {"meta,parent_id"}},
      {"two new files with the same size and time give no move", {"top.txt"},
       {{"b/1.txt", false, 50, 5'000'000}, {"b/2.txt", false, 50, 5'000'000}}, {}, {}},
      {"a time one millisecond off gives no move", {"top.txt"}, {{"b/top.txt", false, 50, 5'000'001}}, {}, {}},
      {"renamed folder with one file edited is still matched",
       {"a", "a/x.txt", "a/y.txt", "a/z.txt", "a/w.txt"},
       {{"c", true}, {"c/x.txt", false, 11, 1'000'500}, {"c/y.txt", false, 20, 2'000'000},
        {"c/z.txt", false, 30, 3'000'000}, {"c/w.txt", false, 40, 4'000'000}},
       {"c"}, {"meta"}},
      {"renamed folder holding half of its items is matched", {"a", "a/x.txt", "a/y.txt", "a/z.txt", "a/w.txt"},
       {{"c", true}, {"c/x.txt", false, 10, 1'000'000}, {"c/y.txt", false, 20, 2'000'000}},
       {"c"}, {"meta"}},
      {"renamed folder holding fewer than half is not matched, its files may be",
       {"a", "a/x.txt", "a/y.txt", "a/z.txt", "a/w.txt"},
       {{"c", true}, {"c/x.txt", false, 10, 1'000'000}},
       {"c/x.txt"}, {"parent_id"}},
      {"the better of two folders wins", {"a", "a/x.txt", "a/y.txt", "a/z.txt", "a/w.txt"},
       {{"c", true}, {"c/x.txt", false, 10, 1'000'000}, {"c/y.txt", false, 20, 2'000'000},
        {"c/z.txt", false, 30, 3'000'000}, {"d", true}, {"d/x.txt", false, 10, 1'000'000},
        {"d/y.txt", false, 20, 2'000'000}},
       {"c"}, {"meta"}},
      {"a folder moved into another", {"a", "a/x.txt", "a/y.txt", "a/z.txt", "a/w.txt"},
       {{"b/a", true}, {"b/a/x.txt", false, 10, 1'000'000}, {"b/a/y.txt", false, 20, 2'000'000},
        {"b/a/z.txt", false, 30, 3'000'000}, {"b/a/w.txt", false, 40, 4'000'000}},
       {"b/a"}, {"parent_id"}},
      {"an empty folder renamed beside itself", {"e"}, {{"e2", true}}, {"e2"}, {"meta"}},
      {"two new empty folders beside one vanished one give no move", {"e"}, {{"e2", true}, {"e3", true}}, {}, {}},
      {"an empty folder elsewhere is not taken", {"e"}, {{"b/e", true}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a server without the moves of the row before. Tearing down first keeps the
    // calls paired with the SetUp that gtest ran before this body and the TearDown it runs after.
    TearDown();
    SetUp();
    build(kDrive);
    // Editing the map stands in for a new scan; base and web tree keep the old paths, which is
    // what makes an item count as vanished.
    for (const auto& p : c.removed) local_.erase(p);
    for (const auto& it : c.added) local_[it.path] = LocalItem{it.mtime, it.size, it.is_dir};
    apply_local_moves(*session_, SyncMode::sync, base_, web_, local_, report_, problems_);

    // Takes the path of each event whatever its kind, so an unexpected event of another sort fails
    // the row too.
    std::vector<std::string> moved;
    for (const auto& e : report_.events) moved.push_back(e.path);
    EXPECT_EQ(moved, c.moves);
    const auto sent = patches();
    // Has to stop the test on a mismatch, as the loop below indexes sent by the expected count.
    ASSERT_EQ(sent.size(), c.bodies.size());
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      // A json object walks its members in key order, so the joined text is "meta,parent_id"
      // however the body was written.
      std::string keys;
      for (const auto& [k, v] : sent[i].items()) keys += (keys.empty() ? "" : ",") + k;
      EXPECT_EQ(keys, c.bodies[i]);
    }
    // Also holds for the rows without a move: a tie or a missing match is no problem, just not a
    // move.
    EXPECT_TRUE(problems_.empty());
    // Every move leaves the base, the web tree and the local scan agreeing on the new path.
    for (const auto& to : c.moves) {
      // The entry must carry the signature of the node as it is after the move. With the old one
      // left in place, web_changed would report this side's own move as a change made on the web.
      ASSERT_TRUE(web_.contains(to));
      ASSERT_TRUE(base_.entries.contains(to));
      const Node node = web_.at(to).node.full().value();
      EXPECT_EQ(base_.entries.at(to).node_id, node.id);
      EXPECT_EQ(base_.entries.at(to).remote_sig, v2_signature(*session_, node));
      EXPECT_EQ(name_of(node), last_segment(to));
      EXPECT_FALSE(web_changed(*session_, &base_.entries.at(to), &node));
    }
  }
}

TEST_F(LocalMoves, MoveToTheTopSendsNullAndTheEventNamesTheOldPath) {
  build(kDrive);
  local_.erase("a/x.txt");
  // Same 10 bytes and time as a/x.txt in kDrive, which is what ties the new path to the vanished
  // one.
  local_["x.txt"] = LocalItem{1'000'000, 10, false};
  apply_local_moves(*session_, SyncMode::sync, base_, web_, local_, report_, problems_);
  const auto sent = patches();
  ASSERT_EQ(sent.size(), 1u);
  // The null has to be sent outright. A body without parent_id is what a plain rename sends, and
  // that leaves the item in its folder.
  EXPECT_EQ(sent[0], json({{"parent_id", nullptr}}));
  EXPECT_EQ(moved_events(), std::vector<std::string>{"x.txt <- Renamed or moved here (was a/x.txt); renamed on the web too"});
  EXPECT_FALSE(web_.contains("a/x.txt"));
  EXPECT_FALSE(base_.entries.contains("a/x.txt"));
  EXPECT_FALSE(web_.at("x.txt").node.parent_id().has_value());
}

TEST_F(LocalMoves, MoveIntoANewLocalFolderCreatesItOnTheWebFirst) {
  build(kDrive);
  local_.erase("top.txt");
  // Neither "n" nor "n/m" is in the base or on the web, so both have to be made before top.txt can
  // be given a parent.
  local_["n"] = LocalItem{7'000'000, 0, true};
  local_["n/m"] = LocalItem{7'000'000, 0, true};
  local_["n/m/top.txt"] = LocalItem{5'000'000, 50, false};
  apply_local_moves(*session_, SyncMode::sync, base_, web_, local_, report_, problems_);
  const auto created = requests("POST", "/api/v1/nodes/folder");
  ASSERT_EQ(created.size(), 2u);  // n, then n/m inside it
  ASSERT_TRUE(web_.contains("n/m"));
  // The nesting is checked by id, which shows that "n" was made first and its id used for "n/m".
  EXPECT_EQ(web_.at("n/m").node.parent_id(), web_.at("n").node.id());
  EXPECT_EQ(base_.entries.at("n/m").node_id, web_.at("n/m").node.id());
  EXPECT_TRUE(base_.entries.at("n").is_dir);
  const auto sent = patches();
  ASSERT_EQ(sent.size(), 1u);
  // The body names the id the server gave to "n/m", so the PATCH can't be put together before that
  // folder exists.
  EXPECT_EQ(sent[0], json({{"parent_id", web_.at("n/m").node.id()}}));
  EXPECT_EQ(web_.at("n/m/top.txt").node.parent_id(), web_.at("n/m").node.id());
}

TEST_F(LocalMoves, ARefusedMoveLeavesBothPathsToTheNextPass) {
  build(kDrive);
  local_.erase("a/x.txt");
  local_["a/x2.txt"] = LocalItem{1'000'000, 10, false};
  // The server answers the PATCH with 409, after the match has been made and before anything is
  // recorded as moved.
  server_->add_fault(core::testing::status_fault("PATCH", "/api/v1/nodes/*", 409, "invalid_move"));
  apply_local_moves(*session_, SyncMode::sync, base_, web_, local_, report_, problems_);
  // Both ends are marked. Base and web tree still know the file as a/x.txt, so neither path alone
  // tells the whole state.
  EXPECT_EQ(problems_, (ProblemPaths{"a/x.txt", "a/x2.txt"}));
  EXPECT_TRUE(report_.events.empty());
  EXPECT_TRUE(base_.entries.contains("a/x.txt"));
  EXPECT_TRUE(web_.contains("a/x.txt"));
}

TEST_F(LocalMoves, NothingIsTakenAsMovedInDownloadOnlyModeOrBelowAProblemPath) {
  build(kDrive);
  local_.erase("top.txt");
  // This very pair gives a move in sync mode, as the table test shows, so the mode alone holds it
  // back here.
  local_["b/top.txt"] = LocalItem{5'000'000, 50, false};
  apply_local_moves(*session_, SyncMode::download_only, base_, web_, local_, report_, problems_);
  EXPECT_TRUE(patches().empty());

  // A folder that could not be read is not a vanished folder.
  for (const char* p : {"a", "a/x.txt", "a/y.txt", "a/z.txt", "a/w.txt"}) local_.erase(p);
  // "c" gets all four files of "a" with their sizes and times, which would be a full match if "a"
  // were not a problem path.
  local_["c"] = LocalItem{0, 0, true};
  for (const auto& it : kDrive)
    if (it.path.starts_with("a/")) local_["c/" + last_segment(it.path)] = LocalItem{it.mtime, it.size, false};
  // The pair from the first call is still in place, so two moves are on offer. One is stopped at
  // its old end, "a", and the other at its new end, "b/top.txt".
  problems_ = {"a", "b/top.txt"};
  apply_local_moves(*session_, SyncMode::sync, base_, web_, local_, report_, problems_);
  EXPECT_TRUE(patches().empty());
}

TEST_F(LocalMoves, AWebItemChangedSinceTheBaseIsNotTakenAsMoved) {
  build(kDrive);
  // Another device edited top.txt: it no longer vanished "as it was".
  base_.entries.at("top.txt").remote_sig = "v2:0000000000000000";
  // Size and time still fit, so the signature in the base is the one thing that speaks against the
  // move.
  local_.erase("top.txt");
  local_["b/top.txt"] = LocalItem{5'000'000, 50, false};
  apply_local_moves(*session_, SyncMode::sync, base_, web_, local_, report_, problems_);
  EXPECT_TRUE(patches().empty());
}

// Another device changes the file after this pass read the tree and before
// the move reaches the web: the moved node then carries that change, which
// this side does not hold, so the entry keeps its old signature and the plan
// fetches it. Renamed here, the node is judged under its old name.
TEST_F(LocalMoves, AWebEditMadeWhileTheMoveIsCarriedIsNotTakenAsHeld) {
  struct Case {
    const char* name;
    const char* to;
    bool edited_on_web;
  };
  const Case cases[] = {
      {"moved, unchanged", "b/top.txt", false},
      {"moved, edited on the web", "b/top.txt", true},
      {"renamed, unchanged", "top2.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    build(kDrive);
    if (c.edited_on_web) {
      // The edit goes straight to the server and web_ isn't loaded again, which opens the gap
      // between reading the tree and carrying the move.
      const Node node = web_.at("top.txt").node.full().value();
      // Name and size stay the same and the time goes up by 400 ms, so the change shows in the
      // sealed metadata alone.
      const json meta = {{"name", "top.txt"}, {"size", 50}, {"mtime", 5'000'400}};
      ASSERT_TRUE(update_node(session_->client, node.id, seal_b64(session_->master_key, meta.dump()), std::nullopt));
      // The edit was a PATCH as well and would otherwise make the count below two.
      server_->clear_requests();
    }
    local_.erase("top.txt");
    local_[c.to] = LocalItem{5'000'000, 50, false};
    apply_local_moves(*session_, SyncMode::sync, base_, web_, local_, report_, problems_);
    ASSERT_EQ(patches().size(), 1u);
    ASSERT_TRUE(base_.entries.contains(c.to));
    const Node node = web_.at(c.to).node.full().value();
    // Moving into "b" sends parent_id alone, so the edited metadata survives on the server and
    // comes back with the moved node. The entry must then still differ from it, or the edit would
    // pass for something this side already has.
    EXPECT_EQ(web_changed(*session_, &base_.entries.at(c.to), &node), c.edited_on_web);
  }
}

TEST_F(LocalMoves, WebFolderForFailsWhereNeitherSideHasAFolder) {
  build(kDrive);
  // top.txt is a file on both sides, so the call has to fail and not make a folder of that name.
  auto got = web_folder_for(*session_, base_, web_, local_, "top.txt");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "state file error: top.txt: not a folder here");
  // The top has no node id. The call succeeds with an empty value, so success and value are
  // checked apart.
  auto top = web_folder_for(*session_, base_, web_, local_, "");
  ASSERT_TRUE(top);
  EXPECT_FALSE(top->has_value());
  EXPECT_EQ(web_folder_for(*session_, base_, web_, local_, "a").value(), web_.at("a").node.id());
}

// Renames inside the synced folder refuse a link where a folder should be and
// never replace what is at the target.
TEST_F(LocalMoves, LocalRenamesNeverGoThroughALinkNorReplace) {
  const fs::path sync = root_ / "sync";
  const fs::path outside = root_ / "outside";
  fs::create_directories(sync / "real");
  fs::create_directories(outside);
  // The temporary streams close at the end of their statements, so the text is on disk before a
  // rename is tried.
  std::ofstream(sync / "real" / "f.txt") << "mine";
  std::ofstream(sync / "taken.txt") << "keep me";
  // "docs" looks like a folder of the synced tree but leads out of it, so a rename that followed
  // it would put the file in "outside".
  fs::create_directory_symlink(outside, sync / "docs");

  auto into_link = rename_unlinked(sync, "real/f.txt", "docs/f.txt");
  ASSERT_FALSE(into_link);
  EXPECT_NE(into_link.error().message().find("docs is a link"), std::string::npos) << into_link.error().message();
  // Here the link sits above a folder that does not exist yet. Making "docs/new" would already
  // write through the link, so the refusal has to come before any folder is made.
  auto below_link = rename_unlinked(sync, "real/f.txt", "docs/new/f.txt");
  EXPECT_FALSE(below_link);
  auto from_link = rename_unlinked(sync, "docs/x", "real/x");
  EXPECT_FALSE(from_link);
  // Covers the three refusals together: neither a file nor a half-made folder got through.
  EXPECT_TRUE(fs::is_empty(outside));

  // A plain POSIX rename would replace the target without a word, so the error code and the kept
  // text are both checked.
  auto onto = rename_unlinked(sync, "real/f.txt", "taken.txt");
  ASSERT_FALSE(onto);
  ASSERT_NE(onto.error().io_error(), nullptr);
  EXPECT_EQ(onto.error().io_error()->code, std::errc::file_exists);
  std::ifstream kept(sync / "taken.txt");
  std::string text((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(text, "keep me");

  // Missing parents, "made" and "made/here", are created on the way, and the old name is gone
  // afterwards.
  ASSERT_TRUE(rename_unlinked(sync, "real/f.txt", "made/here/f.txt"));
  EXPECT_TRUE(fs::is_regular_file(sync / "made" / "here" / "f.txt"));
  EXPECT_FALSE(fs::exists(sync / "real" / "f.txt"));
}

}  // namespace
}  // namespace sarvo::core::sync
