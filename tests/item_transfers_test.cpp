// Item transfers against the in-process test server: downloads through the
// part file (what is at the target before and during the download, the
// free-space check, folders), links on the way or at the part file's name
// never written through, the no-replace placing, new items and replaced
// files on the web, and the small helpers.
#include "core/src/sync_engine/item_transfers.h"

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/download.h"
#include "core/src/sync_engine/conflicts.h"
#include "core/src/sync_engine/pass.h"
#include "platform/dir.h"
#include "platform/safe_fs.h"
#include "tests/item_world.h"
#include "tests/support/files.h"

namespace sarvo::core::testing {
namespace {

using sync::DownloadOutcome;
using sync::ExpectedLocal;
using sync::SyncError;
using sync::SyncMode;

class ItemTransfers : public ItemWorld {
 protected:
  // Leaving out expected says that no file was known at the target, so whatever is found there
  // counts as changed and has to be kept.
  std::expected<DownloadOutcome, SyncError> download(
      const std::string& path, const Node& node, const sync::SyncFolder& f,
      std::optional<ExpectedLocal> expected = std::nullopt, const sync::FreeSpaceProbe& probe = {}) {
    return sync::download_file(*session_, f, probe, path, item(node), nullptr, expected);
  }

  // Size and time as a scan would have recorded them; call it after the file is written and before
  // anything may change it.
  static ExpectedLocal seen(const fs::path& path) {
    auto info = platform::entry_info(path, false);
    EXPECT_TRUE(info);
    return ExpectedLocal{info->size, info->mtime_ms};
  }

  // Runs `during` once the first chunk of a two-chunk download has been
  // answered, while the server holds back the answer for the second.
  std::thread while_downloading(std::function<void()> during) {
    // Forgets earlier requests, or the poll below could take an old fetch of chunk 0 for the start
    // of this download.
    server_->clear_requests();
    server_->add_fault(delay_fault("GET", "/api/v1/blobs/*/1", 1500ms));
    return std::thread([this, during = std::move(during)] {
      // Waits at most about 10 seconds (5000 times 2 ms) and then runs the action anyway, so a
      // download that never starts shows up as a failed check and not as a hang.
      for (int i = 0; i < 5000 && requests("GET", "/api/v1/blobs/*/0").empty(); ++i)
        std::this_thread::sleep_for(2ms);
      during();
    });
  }
  // Content of two chunks.
  static std::string two_chunks() { return std::string(kChunkSize + 5, 'w'); }

  // Looks only at the folder itself, not below it, and in no fixed order, so callers compare names
  // only where one copy is expected.
  std::vector<std::string> copies_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().find("(conflicted copy ") != std::string::npos)
        out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(ItemTransfers, DownloadPlacesTheWebFileAccordingToWhatIsAtTheTarget) {
  struct Case {
    std::string_view name;
    std::optional<std::string> existing;  // local content before the download
    bool expect_it;                       // pass the expected state of the existing file
    SyncMode mode;
    bool recycler;
    bool want_copy;
    bool want_recycled;
  };
  const Case cases[] = {
      {"nothing there", std::nullopt, false, SyncMode::sync, false, false, false},
      {"unchanged target is replaced", "old", true, SyncMode::sync, false, false, false},
      {"changed target is kept as a copy", "mine", false, SyncMode::sync, false, true, false},
      {"download-only keeps a copy without a trash", "mine", false, SyncMode::download_only, false, true, false},
      {"download-only sends it to the trash", "mine", false, SyncMode::download_only, true, false, true},
      {"two-way ignores the trash", "mine", false, SyncMode::sync, true, true, false},
  };
  // Each case gets its own folder (d1, d2 and so on), so a copy kept by one case is not counted in
  // the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = fmt::format("d{}/notes.txt", ++n);
    const fs::path target = sync_ / rel;
    const Node node = web_file("notes.txt", "web version");
    std::optional<ExpectedLocal> expected;
    if (c.existing) {
      put(target, *c.existing);
      // Taken after the write, so it matches the file exactly. Without it the same kind of file
      // counts as the user's own change, which is the only difference between "old" and "mine"
      // here.
      if (c.expect_it) expected = seen(target);
    }
    std::vector<fs::path> recycled;
    sync::SyncFolder f = folder(c.mode);
    if (c.recycler)
      f.recycle = [&](const fs::path& p) -> std::expected<void, sync::IoError> {
        recycled.push_back(p);
        fs::rename(p, outside_ / fmt::format("trashed{}", recycled.size()));
        return {};
      };

    auto got = download(rel, node, f, expected);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(read(target), "web version");
    EXPECT_FALSE(fs::exists(sync_ / (rel + ".sarvo-part")));
    EXPECT_EQ(got->entry.node_id, node.id);
    EXPECT_EQ(got->entry.remote_seq, node.seq);
    // The recorded signature must equal the one computed from the web node itself, so that
    // comparing the two later finds no change.
    EXPECT_EQ(got->entry.remote_sig, sync::v2_signature(*session_, node));
    EXPECT_FALSE(got->entry.is_dir);
    EXPECT_EQ(got->entry.local_size, 11u);
    auto meta = node_metadata(*session_, node.meta);
    ASSERT_TRUE(meta);
    EXPECT_EQ(got->entry.local_mtime_ms, meta->mtime);  // the web file's own time, to the millisecond
    // Entry and disk must agree to the millisecond: size and time are what tells an unchanged file
    // from an edited one, so a difference would make the fresh download look like a local edit.
    EXPECT_EQ(platform::entry_info(target, false)->mtime_ms, meta->mtime);

    const auto copies = copies_in(target.parent_path());
    EXPECT_EQ(copies.size(), c.want_copy ? 1u : 0u);
    EXPECT_EQ(got->kept_as.has_value(), c.want_copy);
    if (c.want_copy && !copies.empty()) {
      // The reported name is relative to the synced folder, such as "d3/" and the file name, not
      // the bare file name.
      EXPECT_EQ(*got->kept_as, fmt::format("d{}/{}", n, copies[0]));
      EXPECT_EQ(read(target.parent_path() / copies[0]), *c.existing);
    }
    // Exactly one call with the full path of the target, or none; this also shows that two-way
    // mode leaves the callback alone even when it is set.
    EXPECT_EQ(recycled, c.want_recycled ? std::vector<fs::path>{target} : std::vector<fs::path>{});
  }
}

TEST_F(ItemTransfers, WhatAppearsDuringTheDownloadIsNeverOverwritten) {
  // Two chunks are needed here: the thread acts between the first and the held-back second, while
  // the target is still as it was.
  const Node node = web_file("a.txt", two_chunks());

  // A local edit saved while the download runs: the user's bytes survive
  // under the conflicted-copy name, and the report counts the conflict.
  {
    put(sync_ / "a.txt", "as scanned");
    // Recorded before the thread starts, so this is the state the download believes in. The edit
    // is 17 bytes against 10, so it is noticed by size even if both writes fall in the same
    // millisecond.
    const ExpectedLocal expected = seen(sync_ / "a.txt");
    std::thread edit = while_downloading([&] { put(sync_ / "a.txt", "edited meanwhile!"); });
    auto got = download("a.txt", node, folder(), expected);
    // Joined before any ASSERT, because a failing one returns from the test and destroying a
    // thread that is still joinable ends the whole process.
    edit.join();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(read(sync_ / "a.txt"), two_chunks());
    ASSERT_TRUE(got->kept_as);
    EXPECT_EQ(read(sync_ / *got->kept_as), "edited meanwhile!");

    sync::SyncReport report;
    // Returns the entry to store for the path and adds the conflict to the report, both the count
    // and the event the user sees.
    const sync::BaseEntry entry = sync::record_download(report, "a.txt", *got);
    EXPECT_EQ(entry, got->entry);
    EXPECT_EQ(report.conflicts, 1u);
    ASSERT_EQ(report.events.size(), 1u);
    EXPECT_EQ(report.events[0].kind, ActivityKind::conflict);
    EXPECT_EQ(report.events[0].path, "a.txt");
    EXPECT_EQ(report.events[0].detail,
              "Changed here during the download; your copy is kept as " + *got->kept_as);
  }

  // A folder made at the target meanwhile: the item fails, nothing is lost,
  // no part file stays.
  {
    // The inner folder makes the new one non-empty, so its survival shows that nothing was cleared
    // away to make room.
    std::thread mkdir = while_downloading([&] { fs::create_directories(sync_ / "b.txt" / "inner"); });
    auto got = download("b.txt", node, folder());
    mkdir.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "state file error: b.txt: a folder appeared here during the download; trying again next time");
    EXPECT_TRUE(fs::is_directory(sync_ / "b.txt" / "inner"));
    EXPECT_FALSE(fs::exists(sync_ / "b.txt.sarvo-part"));
  }
}

TEST_F(ItemTransfers, AFileSavedJustBeforeThePlacingIsNeverReplaced) {
  // The trash callback runs between the look at the target and the rename:
  // the first time it also saves a new version at the target, as a user
  // saving again at that moment would. Both versions must end in the trash.
  const Node node = web_file("a.txt", "web version");
  put(sync_ / "a.txt", "first edit");
  std::vector<std::string> trashed;
  sync::SyncFolder f = folder(SyncMode::download_only);
  f.recycle = [&](const fs::path& p) -> std::expected<void, sync::IoError> {
    // Read before the move, since the path is empty afterwards.
    trashed.push_back(read(p));
    fs::rename(p, outside_ / fmt::format("trashed{}", trashed.size()));
    // Only on the first call: a new file on every call would never leave the name free for the
    // download.
    if (trashed.size() == 1) put(p, "second edit");
    return {};
  };
  auto got = download("a.txt", node, f);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(read(sync_ / "a.txt"), "web version");
  // Two entries in this order show that the target was looked at again after the first placing
  // found it taken. A plain replacing rename would have lost "second edit".
  EXPECT_EQ(trashed, (std::vector<std::string>{"first edit", "second edit"}));
}

TEST_F(ItemTransfers, FreeSpaceIsCheckedBeforeAnyByteIsFetched) {
  // Metadata only: nothing is fetched when the check refuses.
  const std::string big = insert_file_node({{"name", "big.iso"}, {"size", 900'000'000}, {"mtime", 1}}, 108);
  // The insert gives back only an id, so the node itself is picked from the listing. The requests
  // are cleared after that, to leave only what the download asks for.
  auto listed = list_children(session_->client, "root");
  ASSERT_TRUE(listed);
  Node node;
  for (const auto& n : *listed)
    if (n.id == big) node = n;
  server_->clear_requests();

  std::vector<fs::path> asked;
  auto got = download("media/big.iso", node, folder(), std::nullopt, [&](const fs::path& p) {
    asked.push_back(p);
    // The file alone would fit, 900 MB into 1 GB. The refusal shows that room beyond the file's
    // size is demanded, 1.1 GB in the message below.
    return std::optional<std::uint64_t>(1'000'000'000);
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SyncError::Kind::DiskFull);
  EXPECT_EQ(got.error().message(),
            "Not enough free space on this computer's disk to download it (1.1 GB needed, 1.0 GB free)");
  // Asked once, and about the folder that will hold the file, since the file itself does not exist
  // yet.
  EXPECT_EQ(asked, std::vector<fs::path>{sync_ / "media"});
  EXPECT_TRUE(requests("*", "/api/v1/blobs/*").empty());
  EXPECT_TRUE(requests("*", "/api/v1/nodes/*/download-urls").empty());
  EXPECT_FALSE(fs::exists(sync_ / "media" / "big.iso.sarvo-part"));

  // A probe with no answer, or enough room, lets a small file through.
  const Node small = web_file("s.txt", "small");
  // An empty answer means the free space is unknown and must not block the download. The 300 MB
  // cover five bytes plus the extra room that is demanded.
  for (const std::optional<std::uint64_t> free : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(300'000'000)}) {
    // Clears the result of the round before, so each round downloads to an empty place and no
    // conflicted copy is made.
    fs::remove(sync_ / "s.txt");
    auto ok = download("s.txt", small, folder(), std::nullopt, [&](const fs::path&) { return free; });
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(read(sync_ / "s.txt"), "small");
  }
}

TEST_F(ItemTransfers, WebFolderBecomesALocalFolderWithItsOwnTime) {
  // Neither "a" nor "a/b" exists yet, so the folders on the way have to be made as well.
  const Node node = web_folder("Photos");
  auto got = download("a/b/Photos", node, folder());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(fs::is_directory(sync_ / "a/b/Photos"));
  EXPECT_TRUE(got->entry.is_dir);
  EXPECT_EQ(got->entry.local_size, 0u);
  EXPECT_EQ(got->entry.node_id, node.id);
  // The entry holds the time the folder has on disk, read back after it was made, so the two agree
  // from the start.
  EXPECT_EQ(got->entry.local_mtime_ms, platform::entry_info(sync_ / "a/b/Photos", false)->mtime_ms);
  EXPECT_FALSE(got->kept_as);
}

TEST_F(ItemTransfers, NothingIsWrittenThroughALink) {
  const Node node = web_file("a.txt", "web version");
  put(outside_ / "keep.txt", "outside");
  // Lists names only, which shows files added or removed; the content of keep.txt is read
  // separately at the end.
  const auto outside_before = tree_of(outside_);

  // A local "docs" that is a link to the outside folder.
  fs::create_directory_symlink(outside_, sync_ / "docs");
  auto through_link = download("docs/a.txt", node, folder());
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message(),
            "state file error: refusing to sync docs/a.txt: docs is a link, which is never followed");
  EXPECT_EQ(tree_of(outside_), outside_before);
  // Removes the link itself and leaves the folder it points to alone.
  fs::remove(sync_ / "docs");

  // The same link planted after the folders were made, just before the part
  // file is: the free-space probe runs at that moment.
  auto planted = download("docs/sub/a.txt", node, folder(), std::nullopt, [&](const fs::path&) {
    // By now "docs/sub" has been made as real folders, so a check done only before that step would
    // miss the link. The download must look at the path again after the probe returns.
    fs::remove_all(sync_ / "docs");
    fs::create_directory_symlink(outside_, sync_ / "docs");
    // No answer about free space lets the download go on, so the refusal can only come from the
    // link check.
    return std::optional<std::uint64_t>();
  });
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().message(),
            "state file error: refusing to sync docs/sub/a.txt: docs is a link, which is never followed");
  EXPECT_EQ(tree_of(outside_), outside_before);
  fs::remove(sync_ / "docs");

  // A link waiting under the part file's name is removed, not written through.
  fs::create_symlink(outside_ / "keep.txt", sync_ / "a.txt.sarvo-part");
  auto stale = download("a.txt", node, folder());
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_EQ(read(sync_ / "a.txt"), "web version");
  // Asked without following links: reading the text alone would also succeed if a link had been
  // moved into place under this name.
  EXPECT_EQ(platform::entry_kind(sync_ / "a.txt", false), platform::EntryKind::file);
  EXPECT_EQ(read(outside_ / "keep.txt"), "outside");
  EXPECT_EQ(tree_of(outside_), outside_before);
}

TEST_F(ItemTransfers, FailedDownloadLeavesTheTargetAndNoPartFile) {
  const Node node = web_file("a.txt", "web version");
  put(sync_ / "a.txt", "mine");
  // Fails the very first chunk, so the download ends before it has anything to place.
  server_->add_fault(status_fault("GET", "/api/v1/blobs/*/0", 404, "not_found", "gone"));
  auto got = download("a.txt", node, folder());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SyncError::Kind::Session);
  EXPECT_EQ(read(sync_ / "a.txt"), "mine");
  // The only entry left is the user's file: no part file and no conflicted copy either, so the
  // target is not set aside until the new content is complete.
  EXPECT_EQ(tree_of(sync_), std::vector<std::string>{"a.txt"});
}

TEST_F(ItemTransfers, NewItemsGoUnderTheFolderThePassKnowsOrFindsOrMakes) {
  const Node docs = web_folder("Docs");
  const Node odd = web_folder("a/b");  // shown locally under its local name
  const Node colon = web_folder("c:d");  // shown locally as it is
  web_file("Reports", "a file, not a folder", docs.id);
  server_->clear_requests();

  // Known folder: no listing at all.
  put(sync_ / "Docs/x.txt", "x");
  auto known = sync::upload_new_item(*session_, "Docs/x.txt", sync_ / "Docs/x.txt", 5, false,
                                     {{"Docs", docs.id}}, nullptr);
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_TRUE(requests("GET", "/api/v1/nodes").empty());
  EXPECT_FALSE(known->is_dir);
  EXPECT_EQ(known->local_size, 1u);

  // Unknown: found by its local name, the missing folder made (the file named
  // "Reports" is not taken for a folder).
  auto found = sync::ensure_web_folder(*session_, "a_b/in.txt");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, odd.id);
  auto as_is = sync::ensure_web_folder(*session_, "c:d/in.txt");
  ASSERT_TRUE(as_is) << as_is.error().message();
  EXPECT_EQ(*as_is, colon.id);
  auto made = sync::upload_new_item(*session_, "Docs/Reports/2024", sync_ / "Docs/Reports/2024", 1234,
                                    true, {}, nullptr);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->is_dir);
  EXPECT_EQ(made->local_mtime_ms, 1234);
  std::vector<std::string> folders;
  for (const auto& [name, node] : web_children(docs.id))
    if (node.type == "folder") folders.push_back(name);
  EXPECT_EQ(folders, std::vector<std::string>{"Reports"});

  auto top = sync::ensure_web_folder(*session_, "top.txt");
  ASSERT_TRUE(top);
  EXPECT_FALSE(*top);
}

// A new file's signature comes from the metadata it sealed; it must be the one
// opening the node gives, whatever the name holds and with "taken" left out.
TEST_F(ItemTransfers, NewFileSignatureIsTheOneOpeningTheNodeGives) {
  const Node docs = web_folder("Docs");
  // Names chosen to strain the sealed text: quotes, a backslash, control characters, letters of
  // several bytes and bytes that are not UTF-8. "empty" is a file without content.
  const std::string names[] = {
      "plain.txt", "quote\"back\\slash\ttab.txt", "ctl\x01\x1f.txt", "\xc3\xbcn\xc3\xaf" "c\xc3\xb6" "de \xe6\x97\xa5.txt",
      "bad \xff\xfe utf8.txt", "IMG.JPG" /* carries "taken" */, "empty"};
  for (const bool ahead : {false, true}) {
    for (const auto& name : names) {
      SCOPED_TRACE(fmt::format("{} ahead={}", name, ahead));
      // The prefix gives the second round names of its own, so it does not meet the first round's
      // files in the same web folder.
      const std::string relative = fmt::format("Docs/{}{}", ahead ? "a-" : "", name);
      put(sync_ / relative, name == "empty" ? "" : "some bytes " + name);
      const sync::WebFolderIds known{{"Docs", docs.id}};
      // Left empty in the first round, so the upload reads the file itself; in the second it is
      // handed over already read. Both ways must end in the same signature.
      std::optional<ReadAhead> read;
      if (ahead) {
        read = sync::read_ahead_new_item(*session_, relative, sync_ / relative, known);
        ASSERT_TRUE(read);
      }
      auto made = sync::upload_new_item(*session_, relative, sync_ / relative, 7, false, known, nullptr,
                                        std::move(read));
      ASSERT_TRUE(made) << made.error().message();
      const auto children = web_children(docs.id);
      // Found by id and not by name, because a name that is not valid text need not come back as
      // it is on disk.
      const auto it = std::find_if(children.begin(), children.end(),
                                   [&](const auto& c) { return c.second.id == made->node_id; });
      ASSERT_NE(it, children.end());
      EXPECT_EQ(made->remote_sig, sync::v2_signature(*session_, it->second));
      EXPECT_EQ(made->remote_seq, it->second.seq);
    }
  }
  const fs::path source = sources_ / "direct.txt";
  put(source, "direct");
  auto sent = upload_file(*session_, std::nullopt, source, nullptr);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_FALSE(sent->signed_meta.empty());  // the answer carried the text sent
  // Signing the text that was sent must give the same result as opening the sealed node, otherwise
  // a fresh upload would be recorded with a signature the node never yields.
  EXPECT_EQ(sync::v2_signature_of_opened(sent->signed_meta, sent->node), sync::v2_signature(*session_, sent->node));
}

using FolderFound = std::expected<std::optional<std::string>, SyncError>;

// The index of the first of the calls to finish, within 20 s; none when none has.
std::optional<std::size_t> first_finished(std::vector<std::future<FolderFound>>& calls) {
  for (int i = 0; i < 2000; ++i) {
    for (std::size_t k = 0; k < calls.size(); ++k)
      if (calls[k].wait_for(0ms) == std::future_status::ready) return k;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST_F(ItemTransfers, WorkersNeedingTheSameNewWebFolderHaveItLookedForAndMadeOnce) {
  sync::WebFolderMaker folders(*session_);
  std::vector<std::future<FolderFound>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      return folders.folder_of(fmt::format("Shared/Deep/f{}.txt", i), nullptr);
    }));
  std::set<std::string> ids;
  for (auto& call : calls) {
    auto found = call.get();
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_TRUE(*found);
    ids.insert(**found);
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(requests("POST", "/api/v1/nodes/folder").size(), 2u);  // "Shared" and "Deep"
  EXPECT_EQ(requests("GET", "/api/v1/nodes").size(), 2u);          // the top folder and "Shared"
  const auto top = web_children("root");
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].first, "Shared");
}

// Two workers look for the folders of "Slow/a.txt" and of `second` while the
// server holds back the first listing it gets; with `cancel_after` the cancel
// flag is set after that long. Gives the outcome of the first to finish, once
// it is known that the other one was still held up then.
FolderFound first_of_two_held_up(const UserSession& session, testserver::TestServer& server,
                                 std::string_view second, std::optional<std::chrono::milliseconds> cancel_after) {
  server.add_fault(delay_fault("GET", "/api/v1/nodes", 30s));
  sync::WebFolderMaker folders(session);
  std::atomic<bool> cancel{false};
  std::vector<std::future<FolderFound>> calls;
  for (const std::string_view path : {std::string_view("Slow/a.txt"), second})
    calls.push_back(std::async(std::launch::async, [&, path] { return folders.folder_of(path, &cancel); }));
  if (cancel_after) {
    std::this_thread::sleep_for(*cancel_after);
    cancel = true;
  }
  const auto first = first_finished(calls);
  const bool other_held_up = first && calls[1 - *first].wait_for(0ms) != std::future_status::ready;
  server.stop();  // ends the held-up request
  FolderFound outcome = std::unexpected(SyncError::state("both workers were held up"));
  if (first) outcome = calls[*first].get();
  for (auto& call : calls)
    if (call.valid()) (void)call.get();
  EXPECT_TRUE(first) << "both workers were held up";
  EXPECT_TRUE(!first || other_held_up) << "the held-up search ended before the other";
  return outcome;
}

TEST_F(ItemTransfers, AWorkerWaitingForTheFolderAnotherIsLookingForStopsAtACancel) {
  // The delay mostly lets the second worker reach its wait first; either way it
  // must not stay behind the request in flight.
  auto waited = first_of_two_held_up(*session_, *server_, "Slow/b.txt", 200ms);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is_cancelled()) << waited.error().message();
}

TEST_F(ItemTransfers, AnotherWebFolderIsLookedForWhileOneSearchIsHeldUp) {
  auto other = first_of_two_held_up(*session_, *server_, "Fast/b.txt", std::nullopt);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE(*other);
}

TEST_F(ItemTransfers, ReplaceSendsANewVersionOfTheSameNode) {
  const Node node = web_file("report.txt", "version one");
  // The local name differs on purpose, to show that replacing changes the content and takes
  // nothing from the local path.
  put(sync_ / "renamed here.txt", "version two, longer");
  auto got = sync::replace_file(*session_, std::nullopt, node, sync_ / "renamed here.txt", nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->node_id, node.id);
  EXPECT_GT(got->remote_seq, node.seq);
  EXPECT_EQ(got->local_size, 19u);
  const auto children = web_children("root");
  // A single child proves that the content went into the existing node and not into a second file
  // beside it.
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].first, "report.txt");  // the web name stays
  EXPECT_EQ(got->remote_sig, sync::v2_signature(*session_, children[0].second));
  EXPECT_EQ(web_content(children[0].second), "version two, longer");
}

TEST_F(ItemTransfers, ReplacingAFileGoneFromTheWebUploadsItAsNew) {
  const Node folder_node = web_folder("F");
  const Node node = web_file("report.txt", "version one", folder_node.id);
  // Gone for good and not just in the trash, so there is no node left to take a new version.
  ASSERT_TRUE(server_->purge_node(kEmail, node.id));
  put(sync_ / "F/report.txt", "version two");
  // The folder id matters here: it is where the file goes when it has to be uploaded as new.
  auto got = sync::replace_file(*session_, folder_node.id, node, sync_ / "F/report.txt", nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_NE(got->node_id, node.id);
  const auto children = web_children(folder_node.id);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].second.id, got->node_id);
  EXPECT_EQ(web_content(children[0].second), "version two");

  // Any other failure is the session's error, and the web file stays as it was.
  const Node other = web_file("other.txt", "one");
  put(sync_ / "other.txt", "two");
  // A refusal that does not say the node is gone. Uploading as new on such an error would leave
  // two files on the web, so the error has to be passed on.
  server_->add_fault(status_fault("POST", "/api/v1/nodes/*/replace", 400, "bad_request", "no"));
  auto refused = sync::replace_file(*session_, std::nullopt, other, sync_ / "other.txt", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SyncError::Kind::Session);
  EXPECT_EQ(node_state(other.id), "live");
  EXPECT_EQ(web_content(other), "one");
}

// The longest name a folder here takes goes up from one folder and comes down
// into another; the console's download takes such a destination too.
TEST_F(ItemTransfers, TheLongestNameRoundTrips) {
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xc3\xa9";  // two-byte characters: the part name is cut between them
  name += std::string(255 - name.size() - 4, 'n') + ".txt";
  ASSERT_EQ(name.size(), kMaxNameBytes);
  const std::string content = two_chunks();
  put(sync_ / "Long" / name, content);

  sync::SyncFolder from = folder();
  auto sent = sync::sync_pass(*session_, from, {});
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->uploaded, 2u);
  EXPECT_TRUE(sent->errors.empty()) << sent->errors.front();

  sync::SyncFolder into = from;
  into.local_path = root_ / "other";
  into.state_path = root_ / "state" / "other.json";
  fs::create_directories(into.local_path);
  auto got = sync::sync_pass(*session_, into, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->errors.empty()) << got->errors.front();
  EXPECT_TRUE(got->problems.empty()) << got->problems.front().text;
  EXPECT_EQ(got->downloaded, 2u);
  EXPECT_EQ(read(into.local_path / "Long" / name), content);
  EXPECT_EQ(tree_of(into.local_path), (std::vector<std::string>{"Long", "Long/" + name}));

  const auto node = web_children(web_children("root").at(0).second.id).at(0).second;
  const fs::path dest = outside_ / name;
  auto part = fetch_file_content(*session_, node, dest, nullptr);
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(part->parent_path(), outside_);
  EXPECT_EQ(read(*part), content);
}

TEST(ItemHelpers, HumanSize) {
  struct Case {
    std::uint64_t bytes;
    std::string_view text;
  };
  // Units are decimal and the smallest answer is 1 KB. The unit is chosen before rounding, so
  // 999,999,999 bytes read "1000 MB" and not "1.0 GB". Only GB have a decimal, and the largest
  // 64-bit value must not overflow.
  for (const Case& c : {Case{0, "1 KB"}, Case{400, "1 KB"}, Case{1'500, "2 KB"}, Case{999'000, "999 KB"},
                        Case{1'000'000, "1 MB"}, Case{250'400'000, "250 MB"}, Case{999'999'999, "1000 MB"},
                        Case{1'000'000'000, "1.0 GB"}, Case{1'109'715'200, "1.1 GB"},
                        Case{UINT64_MAX, "18446744073.7 GB"}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(sync::human_size(c.bytes), c.text);
  }
}

TEST(ItemHelpers, LocalUnchangedAndFileTimes) {
  using platform::EntryInfo;
  using platform::EntryKind;
  const ExpectedLocal want{10, 1'700'000'000'123};
  struct Case {
    std::string_view name;
    std::optional<ExpectedLocal> expected;
    EntryInfo info;
    bool unchanged;
  };
  const Case cases[] = {
      {"same", want, {EntryKind::file, 1'700'000'000'123, 10}, true},
      {"nothing expected", std::nullopt, {EntryKind::file, 1'700'000'000'123, 10}, false},
      {"other size", want, {EntryKind::file, 1'700'000'000'123, 11}, false},
      {"a millisecond later", want, {EntryKind::file, 1'700'000'000'124, 10}, false},
      {"a folder", ExpectedLocal{0, 5}, {EntryKind::directory, 5, 0}, false},
      {"a link counts as a file", ExpectedLocal{0, 5}, {EntryKind::symlink, 5, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sync::local_unchanged(c.expected, c.info), c.unchanged);
  }
  EXPECT_EQ(platform::file_time_to_unix_ms(1'700'000'000, 123'999'999), 1'700'000'000'123);
  EXPECT_EQ(platform::file_time_to_unix_ms(0, 999'999), 0);
  EXPECT_EQ(platform::file_time_to_unix_ms(-1, 500'000'000), 0);  // before 1970
}

TEST(ItemHelpers, ModifiedTimeIsSetToTheMillisecondAndNeverThroughALink) {
  const test_support::TempDir tmp("sarvo-mtime");
  const fs::path dir = tmp.path();
  std::ofstream(dir / "f") << "x";
  std::ofstream(dir / "target") << "y";
  fs::create_symlink(dir / "target", dir / "link");
  const auto target_before = platform::entry_info(dir / "target", false)->mtime_ms;

  for (const std::int64_t ms : {std::int64_t{1'700'000'000'123}, std::int64_t{86'400'001}}) {
    ASSERT_TRUE(platform::set_modified_time(dir / "f", ms));
    EXPECT_EQ(platform::entry_info(dir / "f", false)->mtime_ms, ms);
  }
  ASSERT_TRUE(platform::set_modified_time(dir / "link", 1'000));
  EXPECT_EQ(platform::entry_info(dir / "target", false)->mtime_ms, target_before);
  EXPECT_EQ(platform::entry_info(dir / "link", false)->mtime_ms, 1'000);
}

}  // namespace
}  // namespace sarvo::core::testing
