// Conflicted-copy names, keeping both versions of a file, file-against-folder
// clashes in each mode, and how one item's failure lands in the report, with
// the server's own refusals from the in-process test server.
#include "core/src/sync_engine/conflicts.h"

#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/item_world.h"

namespace sarvo::core::testing {
namespace {

using sync::SyncError;
using sync::SyncMode;

// 2024-03-05 07:08:09.750 UTC.
const auto kWhen = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{7} +
                   std::chrono::minutes{8} + std::chrono::seconds{9} + std::chrono::milliseconds{750};

class Conflicts : public ItemWorld {};

TEST_F(Conflicts, CopyNamesSayWhichComputerAndWhenAndCountBeforeTheExtension) {
  // Each row gives the path, the computer's name, the names already taken and the expected copy
  // name. The suffix goes before the last dot of the file name, so "archive.tar.gz" splits into
  // "archive.tar" and ".gz", and ".bashrc" has an empty stem, which leaves its copy name starting
  // with a space.
  struct Case {
    std::string_view path;
    std::optional<std::string> host;
    std::vector<std::string> taken;  // made before asking
    std::string_view want;
  };
  const Case cases[] = {
      {"notes.txt", "pc", {}, "notes (conflicted copy pc 2024-03-05 07-08-09).txt"},
      {"Photos/2024/img.jpeg", "pc", {}, "Photos/2024/img (conflicted copy pc 2024-03-05 07-08-09).jpeg"},
      {"README", "pc", {}, "README (conflicted copy pc 2024-03-05 07-08-09)"},
      {"archive.tar.gz", "pc", {}, "archive.tar (conflicted copy pc 2024-03-05 07-08-09).gz"},
      {"photos.2020", "pc", {}, "photos (conflicted copy pc 2024-03-05 07-08-09).2020"},
      {".bashrc", "pc", {}, " (conflicted copy pc 2024-03-05 07-08-09).bashrc"},
      {"a.txt", std::nullopt, {}, "a (conflicted copy device 2024-03-05 07-08-09).txt"},
      {"a.txt", "", {}, "a (conflicted copy device 2024-03-05 07-08-09).txt"},
      // The computer's name never turns the copy's name into a path.
      {"b.txt", "evil/../name", {}, "b (conflicted copy evil_.._name 2024-03-05 07-08-09).txt"},
      {"n.txt", "pc",
       {"n (conflicted copy pc 2024-03-05 07-08-09).txt", "n (conflicted copy pc 2024-03-05 07-08-09) 2.txt"},
       "n (conflicted copy pc 2024-03-05 07-08-09) 3.txt"},
      {"d/R", "pc", {"d/R (conflicted copy pc 2024-03-05 07-08-09)"}, "d/R (conflicted copy pc 2024-03-05 07-08-09) 2"},
      // A "." in the computer's name is not taken for an extension.
      {"R", "box.example.org", {"R (conflicted copy box.example.org 2024-03-05 07-08-09)"},
       "R (conflicted copy box.example.org 2024-03-05 07-08-09) 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The names must exist before the call, since the counter depends on what is on disk. With the
    // plain name and " 2" both taken, "n.txt" gets " 3"; the first copy carries no number, so
    // counting starts at 2.
    for (const auto& t : c.taken) put(sync_ / t, "taken");
    auto got = sync::conflicted_copy_name(sync_, c.path, c.host, kWhen);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->relative_path, c.want);
    // The two fields must name the same item: local_path is the sync folder joined with
    // relative_path.
    EXPECT_EQ(got->local_path, sync_ / std::string(c.want));
  }
  // A link at a candidate counts as taken (it is looked at, not through).
  fs::create_symlink(outside_ / "missing", sync_ / "l (conflicted copy pc 2024-03-05 07-08-09)");
  // The test creates nothing at the link's target, so a check that followed the link would report
  // the name as free.
  EXPECT_EQ(sync::conflicted_copy_name(sync_, "l", "pc", kWhen)->relative_path,
            "l (conflicted copy pc 2024-03-05 07-08-09) 2");

  // A path that climbs out of the sync folder gives a State error instead of a name.
  auto refused = sync::conflicted_copy_name(sync_, "../x.txt", "pc", kWhen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SyncError::Kind::State);

  // The real clock and host name give the same shape.
  auto now = sync::conflicted_copy_name(sync_, "z.txt");
  ASSERT_TRUE(now);
  // Clock and host differ from run to run, so only the fixed start and end of the name can be
  // compared.
  EXPECT_TRUE(now->relative_path.starts_with("z (conflicted copy "));
  EXPECT_TRUE(now->relative_path.ends_with(").txt"));
}

TEST_F(Conflicts, KeepBothRenamesAndUploadsTheCopyIntoTheFolderThePassKnows) {
  // Two web folders named "Photos"; the pass shows the second as "Photos (2)".
  const Node first = web_folder("Photos");
  // Both web folders carry the name "Photos"; "Photos (2)" exists only on disk and in the map
  // handed to keep_both, so only the ids tell the two apart.
  const Node second = web_folder("Photos");
  put(sync_ / "Photos (2)/a.txt", "mine");
  // Forgets the requests made while setting up, so that the check on children listings below sees
  // only what keep_both sends.
  server_->clear_requests();

  auto copy = sync::keep_both(*session_, sync_, "Photos (2)/a.txt", sync_ / "Photos (2)/a.txt",
                              {{"Photos", first.id}, {"Photos (2)", second.id}});
  ASSERT_TRUE(copy) << copy.error().message();
  // The original name must be free afterwards, because the web's version is to take that place;
  // the user's bytes live on under the copy name.
  EXPECT_FALSE(fs::exists(sync_ / "Photos (2)/a.txt"));
  EXPECT_EQ(read(copy->local_path), "mine");
  EXPECT_TRUE(copy->relative_path.starts_with("Photos (2)/a (conflicted copy "));
  // No listing was asked for: the parent's id came straight from the map. A lookup by name could
  // not find "Photos (2)", since the web has no folder of that name.
  EXPECT_TRUE(requests("GET", "/api/v1/nodes/*/children").empty());
  const auto in_second = web_children(second.id);
  ASSERT_EQ(in_second.size(), 1u);
  // The web copy has the same name as the renamed local file, so both sides agree on what the item
  // is called.
  EXPECT_EQ(in_second[0].first, fs::path(copy->local_path).filename().string());
  EXPECT_EQ(web_content(in_second[0].second), "mine");
  EXPECT_TRUE(web_children(first.id).empty());
  EXPECT_EQ(web_children("root").size(), 2u);  // no third "Photos"

  // Without a known folder the copy's folder is found on the web; at the top
  // it goes to the top folder.
  put(sync_ / "Photos/b.txt", "b");
  // The empty map forces the lookup by name. "Photos" matches a folder that already exists, and
  // the copy lands in the first one, whose child count goes from 0 to 1.
  ASSERT_TRUE(sync::keep_both(*session_, sync_, "Photos/b.txt", sync_ / "Photos/b.txt", {}));
  EXPECT_EQ(web_children(first.id).size(), 1u);
  put(sync_ / "top.txt", "t");
  ASSERT_TRUE(sync::keep_both(*session_, sync_, "top.txt", sync_ / "top.txt", {}));
  // Three entries: the two "Photos" folders and the copy of top.txt.
  EXPECT_EQ(web_children("root").size(), 3u);

  // A failed upload leaves the renamed copy in place.
  put(sync_ / "c.txt", "c");
  // The server refuses the upload, which comes after the local rename. The checks below therefore
  // see the state between the two steps: old name gone, copy present, nothing lost.
  server_->add_fault(status_fault("POST", "/api/v1/nodes/file", 400, "bad_request", "no"));
  auto failed = sync::keep_both(*session_, sync_, "c.txt", sync_ / "c.txt", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SyncError::Kind::Session);
  EXPECT_FALSE(fs::exists(sync_ / "c.txt"));
  bool kept = false;
  // The failed result carries no path and the name holds the current time, so the copy is searched
  // for by its prefix and its content.
  for (const auto& name : tree_of(sync_)) kept = kept || (name.starts_with("c (conflicted copy ") && read(sync_ / name) == "c");
  EXPECT_TRUE(kept);
}

TEST_F(Conflicts, TypeClashInEachMode) {
  struct Case {
    std::string_view name;
    SyncMode mode;
    // Tells which side holds the folder; the web item is made as the opposite kind, so every row
    // is a clash.
    bool local_is_dir;
  };
  const Case cases[] = {
      {"two-way: file here, folder there", SyncMode::sync, false},
      {"two-way: folder here, file there", SyncMode::sync, true},
      {"download-only: folder here, file there", SyncMode::download_only, true},
      {"backup-only leaves both", SyncMode::backup_only, false},
      {"backup-only leaves both, the other way", SyncMode::backup_only, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one sync folder and one server, so each gets its own name: x1.d, x2.d and so
    // on. The ".d" shows where the suffix goes, for folders as well as files: x2.d becomes "x2
    // (conflicted copy ...).d".
    const std::string rel = fmt::format("x{}.d", ++n);
    const Node web = c.local_is_dir ? web_file(rel, "web file") : web_folder(rel);
    if (c.local_is_dir) put(sync_ / rel / "inside.txt", "my folder's file");
    else put(sync_ / rel, "my file");

    sync::SyncReport report;
    // The result has two layers: the outer one tells whether the call failed, the inner one holds
    // the web item now standing at rel, or nothing when both sides were left alone.
    auto got = sync::resolve_type_clash(*session_, folder(c.mode), {}, rel, item(web), c.local_is_dir, report);
    ASSERT_TRUE(got) << got.error().message();
    const std::string here = c.local_is_dir ? "a folder" : "a file";
    const std::string there = c.local_is_dir ? "a file" : "a folder";
    // Backup-only must not change the local side, so there is no copy, no conflict count and no
    // item, only a warning that names both kinds.
    if (c.mode == SyncMode::backup_only) {
      EXPECT_FALSE(*got);
      EXPECT_EQ(report.warnings,
                std::vector<std::string>{fmt::format("{}: is {} here but {} on the web; left both alone", rel, here, there)});
      EXPECT_EQ(report.conflicts, 0u);
      EXPECT_EQ(c.local_is_dir ? read(sync_ / rel / "inside.txt") : read(sync_ / rel),
                c.local_is_dir ? "my folder's file" : "my file");
      continue;
    }
    // An assertion that stops the test, because the lines below dereference the inner value.
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->node_id, web.id);
    // The entry describes what is in place now, the web's item, so its kind is the opposite of
    // what was here before.
    EXPECT_EQ((*got)->is_dir, !c.local_is_dir);
    EXPECT_EQ(report.conflicts, 1u);
    ASSERT_EQ(report.events.size(), 1u);
    EXPECT_EQ(report.events[0].kind, ActivityKind::conflict);
    EXPECT_EQ(report.events[0].detail, fmt::format("was {} here, {} on the web", here, there));
    // The user's item, with all it holds, is under its copy name; the web's in its place.
    const std::string copy = fmt::format("x{} (conflicted copy ", n);
    bool found = false;
    // Looks only at the top level, since a copy stays beside the original. The copy's full name
    // depends on clock and host, hence the search by prefix.
    for (const auto& e : fs::directory_iterator(sync_)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(copy)) continue;
      found = true;
      EXPECT_TRUE(name.ends_with(").d"));
      // For a folder the file inside is read, which shows that the rename carried its contents
      // along.
      EXPECT_EQ(c.local_is_dir ? read(e.path() / "inside.txt") : read(e.path()),
                c.local_is_dir ? "my folder's file" : "my file");
    }
    EXPECT_TRUE(found);
    if (c.local_is_dir) {
      // A web file has its content here by the time the call returns; for a web folder only the
      // folder itself is checked.
      EXPECT_EQ(read(sync_ / rel), "web file");
    } else {
      EXPECT_TRUE(fs::is_directory(sync_ / rel));
    }
  }
}

// Builds a server refusal the way a sync operation would meet it: an ApiError inside a
// SessionError inside a SyncError. user_message has to find the status and code through these
// layers.
SyncError server_error(std::uint16_t status, std::string code, std::string message = "the server's words") {
  return SyncError::from_session(SessionError::from_api(ApiError::server(status, std::move(code), std::move(message))));
}
// A failed local system call: the errno value goes into the generic category, and "opening x" is
// the text that goes with it.
SyncError io_error(int code) {
  return SyncError::from_code(std::error_code(code, std::generic_category()), "opening x");
}
// An I/O error of an upload or download: its own text, and the system's code.
SyncError session_io(int code, std::string text) {
  // Text and code are passed separately, so a row can pair a code with words that do not match the
  // system's own and show which of the two decides.
  return SyncError::from_session(SessionError::io(std::move(text), std::error_code(code, std::generic_category())));
}

TEST(UserMessage, EachFailureLandsWhereItBelongs) {
  // Where user_message may put an error. rejected returns true, sets session_rejected and adds an
  // error line without an event; busy only raises a counter; paused stops uploads and adds a
  // warning; error adds an error line and an activity event; problem adds an entry to problems
  // alone. The loop below checks all of these for every row, so an error that lands in two places
  // fails.
  enum class Lands { rejected, busy, paused, error, problem };
  struct Case {
    std::string_view name;
    SyncError error;
    Lands lands;
    std::string problem_text = {};  // for problems: empty means the error's own text
  };
  const std::string access = "The system refused access to this item (permissions, or another program is protecting it)";
  // The rows mark the borders between the outcomes. Quota goes by the server's code and not its
  // status: 403 with "quota_exceeded" pauses uploads, 403 with "account_locked" is a problem.
  // Among the other server statuses, 404, 408, 409, 429 and 500 are errors, while 400 is a
  // problem. For system errors the errno value decides: EINTR is an error, EBUSY is busy, and
  // ENOSPC gets a fixed sentence. The rows with misleading file names carry no code, and their
  // text must not be mistaken for a system message.
  const Case cases[] = {
      {"401", server_error(401, "unauthorized"), Lands::rejected},
      {"401 directly", SyncError::from_api(ApiError::server(401, "unauthorized", "gone")), Lands::rejected},
      {"in use, by its text", SyncError::state("sharing violation (os error 32)"), Lands::busy},
      {"in use: busy", io_error(EBUSY), Lands::busy},
      {"in use: text file busy", io_error(ETXTBSY), Lands::busy},
      {"quota", server_error(413, "quota_exceeded"), Lands::paused},
      {"quota under another status", server_error(403, "quota_exceeded"), Lands::paused},
      {"transport", SyncError::from_session(SessionError::from_api(ApiError::transport("reset"))), Lands::error},
      {"408", server_error(408, "timeout"), Lands::error},
      {"429", server_error(429, "rate_limited"), Lands::error},
      {"500", server_error(500, "internal"), Lands::error},
      {"404", server_error(404, "not_found"), Lands::error},
      {"409", server_error(409, "seq_mismatch"), Lands::error},
      {"connection reset", io_error(ECONNRESET), Lands::error},
      {"timed out", io_error(ETIMEDOUT), Lands::error},
      {"interrupted", io_error(EINTR), Lands::error},
      {"400", server_error(400, "bad_request"), Lands::problem},
      {"403 locked", server_error(403, "account_locked"), Lands::problem},
      {"access denied", io_error(EACCES), Lands::problem, access},
      {"not permitted", io_error(EPERM), Lands::problem, access},
      {"access denied in an upload", SyncError::from_session(SessionError::io(std::error_code(EACCES, std::generic_category()))),
       Lands::problem, access},
      {"disk full", io_error(ENOSPC), Lands::problem, "The disk is full"},
      {"quota on this disk", io_error(EDQUOT), Lands::problem, "The disk is full"},
      {"name too long", io_error(ENAMETOOLONG), Lands::problem, "The path is too long here; shorten the folder or file name"},
      {"name not allowed", io_error(EILSEQ), Lands::problem, "The system does not allow this name"},
      {"other system error", io_error(ENOENT), Lands::problem},
      // Upload and download errors are placed by their code, wherever the
      // system's text stands in theirs, or whether it stands there at all.
      {"upload refused access", session_io(EACCES, "reading /d/f.txt: not for this user"), Lands::problem, access},
      {"download, disk full", session_io(ENOSPC, "writing /d/f.txt.sarvo-part: No space left on device"),
       Lands::problem, "The disk is full"},
      {"upload, path too long", session_io(ENAMETOOLONG, "reading /d/f.txt: File name too long"), Lands::problem,
       "The path is too long here; shorten the folder or file name"},
      {"upload, read interrupted", session_io(EINTR, "/d/f changed while it was being uploaded: interrupted"),
       Lands::error},
      {"download, busy", session_io(EBUSY, "creating /d/f.txt.sarvo-part: Device or resource busy"), Lands::busy},
      {"upload, read-only", session_io(EROFS, "reading /d/f.txt: Read-only file system"), Lands::problem},
      {"a name that reads like a system text",
       SyncError::from_session(SessionError::io("reading /d/No space left on device")), Lands::problem},
      {"another name that does",
       SyncError::from_session(SessionError::io("reading /d/Interrupted system call")), Lands::problem},
      {"state", SyncError::state("x: no longer on the web"), Lands::problem},
      {"disk full before the download", SyncError::disk_full("Not enough free space"), Lands::problem},
      {"crypto", SyncError::from_session(SessionError::from_crypto(CryptoError{})), Lands::problem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new report for each row, since the checks compare whole lists and exact counts.
    sync::SyncReport report;
    const bool rejected = sync::user_message(report, "dir/f.txt", c.error);
    EXPECT_EQ(rejected, c.lands == Lands::rejected);
    EXPECT_EQ(report.session_rejected, c.lands == Lands::rejected);
    EXPECT_EQ(report.busy, c.lands == Lands::busy ? 1u : 0u);
    EXPECT_EQ(report.uploads_paused, c.lands == Lands::paused);
    // A rejection is listed among the errors too, although it adds no event.
    const bool in_errors = c.lands == Lands::rejected || c.lands == Lands::error;
    // An error line is the item's path, a colon and the error's own message.
    EXPECT_EQ(report.errors,
              in_errors ? std::vector<std::string>{"dir/f.txt: " + c.error.message()} : std::vector<std::string>{});
    if (c.lands == Lands::error) {
      ASSERT_EQ(report.events.size(), 1u);
      EXPECT_EQ(report.events[0].kind, ActivityKind::error);
      EXPECT_EQ(report.events[0].path, "dir/f.txt");
      EXPECT_EQ(report.events[0].detail, c.error.message());
    } else {
      EXPECT_TRUE(report.events.empty());
    }
    if (c.lands == Lands::problem) {
      // An empty problem_text stands for the error's own message; the other rows expect a sentence
      // written for the user in its place.
      const std::string text = c.problem_text.empty() ? c.error.message() : c.problem_text;
      EXPECT_EQ(report.problems, (std::vector<sync::Problem>{{"dir/f.txt", text}}));
    } else {
      EXPECT_TRUE(report.problems.empty());
    }
    EXPECT_EQ(report.warnings, c.lands == Lands::paused ? std::vector<std::string>{std::string(sync::kOutOfStorageWarning)}
                                                        : std::vector<std::string>{});
    // is_quota_exceeded must agree with user_message: true for exactly the rows that pause
    // uploads.
    EXPECT_EQ(sync::is_quota_exceeded(c.error), c.lands == Lands::paused);
  }
}

// Both halves feed one report several times, to show what is replaced, what adds up and what is
// kept to a single entry.
TEST(UserMessage, RejectionKeepsTheServersLatestWordsAndStorageFullWarnsOnce) {
  sync::SyncReport report;
  EXPECT_TRUE(sync::user_message(report, "a", server_error(401, "unauthorized", "first")));
  EXPECT_TRUE(sync::user_message(report, "b", server_error(401, "unauthorized", "")));
  // The second rejection came with an empty message and cleared the "first" of the one before, so
  // the latest answer counts even when it says nothing.
  EXPECT_EQ(report.rejection_message, std::nullopt);
  EXPECT_TRUE(sync::user_message(report, "c", server_error(401, "unauthorized", "Signed out elsewhere")));
  EXPECT_EQ(report.rejection_message, "Signed out elsewhere");
  // Unlike the message, the error lines add up: one each for a, b and c.
  EXPECT_EQ(report.errors.size(), 3u);

  // Three items hit the full storage and each returns false, because the session itself is still
  // accepted. The warning must appear once, not once per item.
  for (const char* path : {"x", "y", "z"}) EXPECT_FALSE(sync::user_message(report, path, server_error(413, "quota_exceeded")));
  EXPECT_EQ(report.warnings, std::vector<std::string>{std::string(sync::kOutOfStorageWarning)});
  EXPECT_TRUE(report.uploads_paused);
}

TEST_F(Conflicts, TheServersRefusalsOfOneItemBecomeReportEntries) {
  struct Case {
    std::string_view name;
    int status;
    std::string code;
    // The expected number of entries in each list of the report after a single refusal.
    std::size_t errors, problems, events, warnings;
  };
  const Case cases[] = {
      {"409 is an error with an event", 409, "seq_mismatch", 1, 0, 1, 0},
      {"400 is a problem", 400, "bad_request", 0, 1, 0, 0},
      {"quota pauses uploads", 413, "quota_exceeded", 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(sync_ / "f.txt", "f");
    server_->add_fault(status_fault("POST", "/api/v1/nodes/file", c.status, c.code, "refused", 6));
    // Here the error comes out of a real upload call against the test server, not from the
    // builders above, so this also covers the way the refusal travels back through the session.
    auto got = sync::upload_new_item(*session_, "f.txt", sync_ / "f.txt", 0, false, {}, nullptr);
    // Cleared before the next row, so that its upload meets its own refusal and not one left from
    // this row.
    server_->clear_faults();
    ASSERT_FALSE(got);
    sync::SyncReport report;
    // False for every row, as none of these refusals is a 401 that would end the session.
    EXPECT_FALSE(sync::user_message(report, "f.txt", got.error()));
    EXPECT_EQ(report.errors.size(), c.errors);
    EXPECT_EQ(report.problems.size(), c.problems);
    EXPECT_EQ(report.events.size(), c.events);
    EXPECT_EQ(report.warnings.size(), c.warnings);
    if (c.problems == 1) {
      // A problem keeps the path in a field of its own, so its text is the bare message; the error
      // line below has the path in front.
      EXPECT_EQ(report.problems[0].text, got.error().message());
    }
    if (c.errors == 1) {
      EXPECT_EQ(report.errors[0], "f.txt: " + got.error().message());
    }
  }
}

}  // namespace
}  // namespace sarvo::core::testing
