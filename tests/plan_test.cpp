/*
 * Checks the decision that turns one item's last synced entry, its local state and its web state
 * into a single action. One table of named rows drives two tests: the first compares plan_action
 * with the expected action, the second flips facts that costly_facts did not ask for and expects
 * the same action. A smaller table pins down when each costly fact is requested, and a last test
 * covers local_changed by itself. The functions are called with plain values, so no files or
 * network are involved.
 */
#include "core/src/sync_engine/plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace sarvo::core::sync {
namespace {

// Short names keep each table row readable on one or two lines.
constexpr SyncMode kSync = SyncMode::sync;
constexpr SyncMode kDown = SyncMode::download_only;
constexpr SyncMode kBack = SyncMode::backup_only;

// Lets a failed comparison print words instead of numbers. There is no default label, so a
// compiler with switch warnings on can point out an action that is not listed.
std::string_view name_of(Action action) {
  switch (action) {
    case Action::nothing: return "nothing";
    case Action::keep: return "keep";
    case Action::record: return "record";
    case Action::download: return "download";
    case Action::download_missing: return "download_missing";
    case Action::queue_download: return "queue_download";
    case Action::upload_new: return "upload_new";
    case Action::replace_on_web: return "replace_on_web";
    case Action::restore: return "restore";
    case Action::conflict: return "conflict";
    case Action::keep_both_on_web: return "keep_both_on_web";
    case Action::trash_on_web: return "trash_on_web";
    case Action::remove_here: return "remove_here";
  }
  // Reached only by a value without a case above. A new action needs its own case: two different
  // unlisted ones would both give "?" and compare as equal.
  return "?";
}

// One saved item of 10 bytes at time 1000; the local items either match it
// (`same`) or differ from it (`edited`, `resized`).
const BaseEntry kFileEntry{"n1", false, 3, "v2:0123456789abcdef", 1000, 10};
// The folder's counterpart, with the same time of 1000 but size 0. These entries must stay above
// the table, since objects in one source file are initialised in order and the rows copy them.
const BaseEntry kFolderEntry{"d1", true, 3, "v2:0123456789abcdef", 1000, 0};
// Time 1000 and size 10 both match the file entry, so this item counts as unchanged.
const LocalItem kSameFile{1000, 10, false};
// Differs in time alone, 2000 against 1000, with the size still 10.
const LocalItem kEditedFile{2000, 10, false};
// Differs in size alone, 11 against 10, with the time still 1000. Having both items shows that
// either difference is enough.
const LocalItem kResizedFile{1000, 11, false};
const LocalItem kSameFolder{1000, 0, true};
// Its time moved from 1000 to 5000, yet the rows expect the same result as for an untouched
// folder: a folder gone from the web is still removed here. What counts for folders is the
// folder_changed flag.
const LocalItem kTouchedFolder{5000, 0, true};

// A default node stands for a file. Its contents do not say whether the web version is new; that
// comes in through the web_changed flag, so rows with the same web item can expect different
// actions.
WebItem web_file() { return WebItem{Node{}}; }
// Differs from the file in its type alone, which is what makes the planner treat it as a folder.
WebItem web_folder() {
  Node folder;
  folder.type = "folder";
  return WebItem{folder};
}

// One situation and the action it must lead to. An empty optional, written {} in the rows, means
// that the item is missing from that place.
struct Case {
  std::string_view name;
  // The entry tells a new item from one deleted elsewhere. In sync mode with nothing on the web,
  // kSameFile without an entry gives upload_new; with kFileEntry it gives remove_here.
  std::optional<BaseEntry> base;
  std::optional<LocalItem> local;
  std::optional<WebItem> web;
  // The mode decides which side wins. For a file changed on both sides, sync gives conflict,
  // download_only gives restore and backup_only gives keep_both_on_web.
  SyncMode mode;
  // In sync mode guard turns trash_on_web into keep and holds back the upload of new items, while
  // web_guard turns remove_here into keep. Neither changes the outcome in the backup_only rows.
  // With uploads_paused a file is not sent, but a new folder still gives upload_new and a sync
  // conflict stays a conflict. Flags a row does not name are false.
  PlanFlags flags;  // those set, by name
  Action action;
};

// (base, here, web, mode, flags) -> action. Where a row differs from the
// plain three-way table, its name says why.
const Case kCases[] = {
    // Gone on both sides: the entry is dropped.
    {"gone both sides, sync", kFileEntry, {}, {}, kSync, {}, Action::nothing},
    {"gone both sides, download_only", kFileEntry, {}, {}, kDown, {}, Action::nothing},
    {"gone both sides, backup_only", kFolderEntry, {}, {}, kBack, {.guard = true}, Action::nothing},

    // Only on the web, never synced.
    {"new web file, backup_only leaves it", {}, {}, web_file(), kBack, {.web_changed = true}, Action::nothing},
    {"new web folder, backup_only leaves it", {}, {}, web_folder(), kBack, {.web_changed = true}, Action::nothing},
    {"new web folder, sync makes it now", {}, {}, web_folder(), kSync, {.web_changed = true},
     Action::download_missing},
    {"new web folder, download_only", {}, {}, web_folder(), kDown, {.web_changed = true}, Action::download_missing},
    {"new web file, sync queues it", {}, {}, web_file(), kSync, {.web_changed = true}, Action::queue_download},
    {"new web file, download_only", {}, {}, web_file(), kDown, {.web_changed = true}, Action::queue_download},
    {"new web file while the guard holds", {}, {}, web_file(), kSync, {.web_changed = true, .guard = true},
     Action::queue_download},

    // Synced, gone here, still on the web.
    {"gone here, download_only fetches it again", kFileEntry, {}, web_file(), kDown, {}, Action::download_missing},
    {"gone here, download_only, changed on the web", kFileEntry, {}, web_file(), kDown, {.web_changed = true},
     Action::download_missing},
    {"gone here, sync with restore_missing", kFileEntry, {}, web_file(), kSync, {.restore_missing = true},
     Action::download_missing},
    {"gone here, sync with restore_missing, a folder", kFolderEntry, {}, web_folder(), kSync,
     {.restore_missing = true}, Action::download_missing},
    {"gone here, backup_only", kFileEntry, {}, web_file(), kBack, {}, Action::nothing},
    {"gone here, backup_only, changed on the web", kFileEntry, {}, web_file(), kBack, {.web_changed = true},
     Action::nothing},
    {"gone here, sync, changed on the web: the change wins and comes down", kFileEntry, {}, web_file(), kSync,
     {.web_changed = true}, Action::queue_download},
    {"gone here, sync, web folder changed: made again now", kFolderEntry, {}, web_folder(), kSync,
     {.web_changed = true}, Action::download_missing},
    {"gone here, sync, changed on the web, with restore_missing", kFileEntry, {}, web_file(), kSync,
     {.web_changed = true, .restore_missing = true}, Action::queue_download},
    {"gone here, sync, while the guard holds", kFileEntry, {}, web_file(), kSync, {.guard = true}, Action::keep},
    {"gone here, sync: trashed on the web", kFileEntry, {}, web_file(), kSync, {}, Action::trash_on_web},
    {"gone here, sync, a folder: trashed on the web", kFolderEntry, {}, web_folder(), kSync, {},
     Action::trash_on_web},
    {"gone here, sync, the web-side guard does not stop a trash", kFileEntry, {}, web_file(), kSync,
     {.web_guard = true}, Action::trash_on_web},

    // Only here, never synced.
    {"new here, download_only leaves it", {}, kSameFile, {}, kDown, {}, Action::nothing},
    {"new here, sync while the guard holds", {}, kSameFile, {}, kSync, {.guard = true}, Action::nothing},
    {"new folder here, sync while the guard holds", {}, kSameFolder, {}, kSync, {.guard = true}, Action::nothing},
    {"new here, sync", {}, kSameFile, {}, kSync, {}, Action::upload_new},
    {"new folder here, sync", {}, kSameFolder, {}, kSync, {}, Action::upload_new},
    {"new here, backup_only", {}, kSameFile, {}, kBack, {}, Action::upload_new},
    {"new here, backup_only ignores the guard", {}, kSameFile, {}, kBack, {.guard = true}, Action::upload_new},
    {"new here while uploads are paused: left for a later pass", {}, kSameFile, {}, kSync,
     {.uploads_paused = true}, Action::nothing},
    {"new folder here while uploads are paused: made all the same", {}, kSameFolder, {}, kSync,
     {.uploads_paused = true}, Action::upload_new},

    // Synced, still here, gone from the web.
    {"gone from the web, sync, edited here: sent again", kFileEntry, kEditedFile, {}, kSync, {},
     Action::upload_new},
    {"gone from the web, sync, resized here: sent again", kFileEntry, kResizedFile, {}, kSync, {},
     Action::upload_new},
    {"gone from the web, sync, edited here while uploads are paused", kFileEntry, kEditedFile, {}, kSync,
     {.uploads_paused = true}, Action::nothing},
    {"gone from the web, sync, a folder holding changes", kFolderEntry, kSameFolder, {}, kSync,
     {.folder_changed = true}, Action::upload_new},
    {"gone from the web, sync: removed here", kFileEntry, kSameFile, {}, kSync, {}, Action::remove_here},
    {"gone from the web, sync, a folder without changes", kFolderEntry, kSameFolder, {}, kSync, {},
     Action::remove_here},
    {"gone from the web, sync, a folder whose own time alone moved", kFolderEntry, kTouchedFolder, {}, kSync, {},
     Action::remove_here},
    {"gone from the web, download_only: removed here", kFileEntry, kSameFile, {}, kDown, {}, Action::remove_here},
    {"gone from the web, download_only, edited here: removed all the same", kFileEntry, kEditedFile, {}, kDown,
     {}, Action::remove_here},
    {"gone from the web, sync, while the web-side guard holds", kFileEntry, kSameFile, {}, kSync,
     {.web_guard = true}, Action::keep},
    {"gone from the web, download_only, while the web-side guard holds", kFileEntry, kSameFile, {}, kDown,
     {.web_guard = true}, Action::keep},
    {"gone from the web, backup_only, edited here", kFileEntry, kEditedFile, {}, kBack, {.upload_new_only = true},
     Action::upload_new},
    {"gone from the web, backup_only", kFileEntry, kSameFile, {}, kBack, {}, Action::upload_new},
    {"gone from the web, backup_only with upload_new_only", kFileEntry, kSameFile, {}, kBack,
     {.upload_new_only = true}, Action::keep},
    {"gone from the web, backup_only ignores the web-side guard", kFileEntry, kSameFile, {}, kBack,
     {.web_guard = true}, Action::upload_new},

    // A folder on both sides is in step, whatever else holds.
    {"folder both sides, sync", kFolderEntry, kTouchedFolder, web_folder(), kSync, {.web_changed = true},
     Action::record},
    {"folder both sides, download_only", {}, kSameFolder, web_folder(), kDown, {.web_changed = true},
     Action::record},
    {"folder both sides, backup_only", kFolderEntry, kSameFolder, web_folder(), kBack, {}, Action::record},

    // Two files met for the first time.
    {"first met, adoptable, sync", {}, kSameFile, web_file(), kSync, {.web_changed = true, .adopted = true},
     Action::record},
    {"first met, adoptable, download_only", {}, kSameFile, web_file(), kDown,
     {.web_changed = true, .adopted = true}, Action::record},
    {"first met, adoptable, backup_only", {}, kSameFile, web_file(), kBack,
     {.web_changed = true, .adopted = true}, Action::record},
    {"first met, different, sync: a conflict", {}, kSameFile, web_file(), kSync, {.web_changed = true},
     Action::conflict},
    {"first met, different, download_only: the web's wins", {}, kSameFile, web_file(), kDown,
     {.web_changed = true}, Action::restore},
    {"first met, different, backup_only: both kept on the web", {}, kSameFile, web_file(), kBack,
     {.web_changed = true}, Action::keep_both_on_web},

    // Synced files on both sides: the files table.
    {"unchanged, sync", kFileEntry, kSameFile, web_file(), kSync, {}, Action::record},
    {"unchanged, download_only", kFileEntry, kSameFile, web_file(), kDown, {}, Action::record},
    {"unchanged, backup_only", kFileEntry, kSameFile, web_file(), kBack, {}, Action::record},
    {"unchanged, whatever the guards say", kFileEntry, kSameFile, web_file(), kSync,
     {.guard = true, .web_guard = true, .uploads_paused = true}, Action::record},
    {"web changed, sync", kFileEntry, kSameFile, web_file(), kSync, {.web_changed = true}, Action::download},
    {"web changed, download_only", kFileEntry, kSameFile, web_file(), kDown, {.web_changed = true},
     Action::download},
    {"web changed, backup_only: the entry stays as both sides held it", kFileEntry, kSameFile, web_file(), kBack,
     {.web_changed = true}, Action::keep},
    {"edited here, sync", kFileEntry, kEditedFile, web_file(), kSync, {}, Action::replace_on_web},
    {"resized here, sync", kFileEntry, kResizedFile, web_file(), kSync, {}, Action::replace_on_web},
    {"edited here, download_only", kFileEntry, kEditedFile, web_file(), kDown, {}, Action::restore},
    {"edited here, backup_only", kFileEntry, kEditedFile, web_file(), kBack, {}, Action::replace_on_web},
    {"edited here, sync, uploads paused", kFileEntry, kEditedFile, web_file(), kSync, {.uploads_paused = true},
     Action::keep},
    {"edited here, backup_only, uploads paused", kFileEntry, kEditedFile, web_file(), kBack,
     {.uploads_paused = true}, Action::keep},
    {"both changed, sync", kFileEntry, kEditedFile, web_file(), kSync, {.web_changed = true}, Action::conflict},
    {"both changed, sync, uploads paused: a conflict all the same", kFileEntry, kEditedFile, web_file(), kSync,
     {.web_changed = true, .uploads_paused = true}, Action::conflict},
    {"both changed, download_only", kFileEntry, kEditedFile, web_file(), kDown, {.web_changed = true},
     Action::restore},
    {"both changed, backup_only: the local version goes up beside", kFileEntry, kEditedFile, web_file(), kBack,
     {.web_changed = true}, Action::keep_both_on_web},
    {"both changed, backup_only, uploads paused", kFileEntry, kEditedFile, web_file(), kBack,
     {.web_changed = true, .uploads_paused = true}, Action::keep},
    {"both changed to the same version, sync", kFileEntry, kEditedFile, web_file(), kSync,
     {.web_changed = true, .same_version = true}, Action::record},
    {"both changed to the same version, download_only", kFileEntry, kEditedFile, web_file(), kDown,
     {.web_changed = true, .same_version = true}, Action::record},
    {"both changed to the same version, backup_only", kFileEntry, kEditedFile, web_file(), kBack,
     {.web_changed = true, .same_version = true}, Action::record},
};

// These overloads turn an optional into the nullable pointer that the planner takes, null meaning
// missing. The pointer refers into the row itself, so it is valid only while that row lives; pass
// a table row, not a temporary.
const BaseEntry* ptr(const std::optional<BaseEntry>& v) { return v ? &*v : nullptr; }
const LocalItem* ptr(const std::optional<LocalItem>& v) { return v ? &*v : nullptr; }
const WebItem* ptr(const std::optional<WebItem>& v) { return v ? &*v : nullptr; }

// Rows are independent, so a mismatch is reported under the row's name and the loop goes on to the
// next one.
TEST(Plan, EveryRowOfTheDecisionTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Action got = plan_action(ptr(c.base), ptr(c.local), ptr(c.web), c.mode, c.flags);
    // Compares names rather than the enumerators, so a failure reads like "keep" against
    // "trash_on_web".
    EXPECT_EQ(name_of(got), name_of(c.action));
  }
}

// The pass works out a costly fact only where costly_facts asks for it: one
// the decision reads yet costly_facts leaves out would be decided as false.
TEST(Plan, NoRowReadsACostlyFactThatIsNotWorkedOut) {
  // Works without knowing which facts matter in a row: it asks costly_facts, then checks that
  // plan_action does not depend on the others. A new row in the table is covered here with no
  // further work.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Of the flags only web_changed is passed on, since the request has to be decided before the
    // costly facts are known.
    const CostlyFacts asked = costly_facts(ptr(c.base), ptr(c.local), ptr(c.web), c.mode, c.flags.web_changed);
    // The action for the row's own flags is the reference that each flipped version is compared
    // with.
    const Action got = plan_action(ptr(c.base), ptr(c.local), ptr(c.web), c.mode, c.flags);
    // One round for each costly fact. A fourth would need a higher bound and a place in both
    // selections below.
    for (int fact = 0; fact < 3; ++fact) {
      // A fresh copy each round, so that one fact differs from the row at a time.
      PlanFlags flipped = c.flags;
      // A reference into the copy, so the flip below changes the flags that are passed on. The
      // order of facts must match that of the next line.
      bool& value = fact == 0 ? flipped.adopted : fact == 1 ? flipped.same_version : flipped.folder_changed;
      const bool is_asked = fact == 0 ? asked.adopted : fact == 1 ? asked.same_version : asked.folder_changed;
      // A fact that was asked for may well change the action, so it is left alone.
      if (is_asked) continue;
      // Flipping works both ways: a fact the row sets to true is also tried as false. For an
      // unchanged file gone from the web in sync mode no fact is requested, so each of the three
      // flips must still give remove_here.
      value = !value;
      EXPECT_EQ(name_of(plan_action(ptr(c.base), ptr(c.local), ptr(c.web), c.mode, flipped)),
                name_of(got))
          << "fact " << fact;
    }
  }
}

// The counterpart of the test above, which finds facts that are missing from the request. This one
// also finds facts requested without need, which would cost work but not alter an action.
TEST(Plan, CostlyFactsAreAskedForOnlyWhereTheyCount) {
  struct FactsCase {
    std::string_view name;
    std::optional<BaseEntry> base;
    std::optional<LocalItem> local;
    std::optional<WebItem> web;
    SyncMode mode;
    bool web_changed;
    // Facts a row does not name are expected to be false, so {} means that nothing may be
    // requested.
    CostlyFacts facts;
  };
  // Each fact belongs to one situation: adopted to two files without an entry, same_version to a
  // synced file changed on both sides, folder_changed to a synced folder gone from the web in sync
  // mode. The remaining rows change one condition at a time, such as the mode or the kind of item,
  // and expect no request.
  const FactsCase cases[] = {
      {"first met files: adoption", {}, kSameFile, web_file(), kSync, true, {.adopted = true}},
      {"first met folders: nothing", {}, kSameFolder, web_folder(), kSync, true, {}},
      {"both changed: same version", kFileEntry, kEditedFile, web_file(), kDown, true, {.same_version = true}},
      {"changed on the web only: nothing", kFileEntry, kSameFile, web_file(), kSync, true, {}},
      {"changed here only: nothing", kFileEntry, kEditedFile, web_file(), kSync, false, {}},
      {"folder gone from the web, sync: its changes", kFolderEntry, kSameFolder, {}, kSync, false,
       {.folder_changed = true}},
      {"folder gone from the web, download_only: nothing", kFolderEntry, kSameFolder, {}, kDown, false, {}},
      {"new folder here: nothing", {}, kSameFolder, {}, kSync, false, {}},
      {"file gone from the web: nothing", kFileEntry, kSameFile, {}, kSync, false, {}},
      {"gone here: nothing", kFileEntry, {}, web_file(), kSync, true, {}},
  };
  for (const FactsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CostlyFacts got = costly_facts(ptr(c.base), ptr(c.local), ptr(c.web), c.mode, c.web_changed);
    // Compared one by one, so a failure names the fact that is wrong.
    EXPECT_EQ(got.adopted, c.facts.adopted);
    EXPECT_EQ(got.same_version, c.facts.same_version);
    EXPECT_EQ(got.folder_changed, c.facts.folder_changed);
  }
}

// Covers the four combinations of entry and local item, with and without each. The planner's rows
// for edited and resized files rest on this comparison.
TEST(Plan, LocalChangeIsTimeOrSizeAgainstTheEntry) {
  EXPECT_FALSE(local_changed(&kFileEntry, &kSameFile));
  EXPECT_TRUE(local_changed(&kFileEntry, &kEditedFile));
  EXPECT_TRUE(local_changed(&kFileEntry, &kResizedFile));
  // An item missing here is not a local change; the planner handles that as a case of its own.
  EXPECT_FALSE(local_changed(&kFileEntry, nullptr));
  // Without an entry there is nothing to match, so an item found here counts as changed.
  EXPECT_TRUE(local_changed(nullptr, &kSameFile));
  // With neither side present there is nothing that could have changed, and both null pointers
  // must be accepted.
  EXPECT_FALSE(local_changed(nullptr, nullptr));
}

}  // namespace
}  // namespace sarvo::core::sync
