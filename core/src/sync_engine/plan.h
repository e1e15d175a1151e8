// The sync pass's decision for one path: from the base entry, the local item,
// the web item, the folder's mode and a few facts the pass works out first,
// which action brings the path into step. Pure: no session, no server, no
// disk. The pass (pass.cpp) works out the facts, asks plan_action and carries
// the action out; tests read the whole table through it.
#pragma once

#include <cstdint>

#include "core/src/sync_engine/local_scan.h"
#include "core/src/sync_engine/state.h"
#include "core/src/sync_engine/sync_mode.h"
#include "core/src/sync_engine/web_tree.h"

namespace sarvo::core::sync {

enum class Action {
  nothing,           // the path gets no entry in the new base (a base entry is dropped)
  keep,              // the base entry goes on unchanged (none when there is none)
  record,            // in step: the entry from the web node and the local item, nothing sent
  download,          // the web file replaces the local one, which must still be as scanned
  download_missing,  // fetched now with nothing expected here: a web folder, or an item gone here
  queue_download,    // a new web file, for the transfer phase
  upload_new,        // sent as a new web item: a folder now, a file queued
  replace_on_web,    // the local file replaces the web file's contents
  restore,           // the web version wins over a local change (download_only)
  conflict,          // both changed: the local version kept aside as a conflicted copy, the web's fetched
  keep_both_on_web,  // both changed in a backup: the local version goes up beside the web's
  trash_on_web,      // gone here: the web item goes to the web trash
  remove_here,       // gone on the web: the local item goes too
};

// What the decision needs beyond the three items and the mode. The first group
// the pass knows for every path; the costly ones it works out only where
// costly_facts says the decision reads them (false otherwise).
struct PlanFlags {
  bool web_changed = false;      // web_changed(base, web's node)
  bool guard = false;            // many items vanished here: nothing trashed, nothing new sent (sync)
  bool web_guard = false;        // many items vanished on the web: nothing removed here
  bool restore_missing = false;  // the user asked for the items missing here back
  bool upload_new_only = false;  // backup_only: a web-deleted item goes up again only when changed
  bool uploads_paused = false;   // storage full: nothing more is sent in this pass
  // Costly facts.
  bool adopted = false;         // two files met for the first time are one (AdoptionChecks)
  bool same_version = false;    // changed on both sides, yet the same version on both
  bool folder_changed = false;  // a local folder whose web copy is gone holds changes of its own
};

// Which costly facts plan_action reads for these items.
struct CostlyFacts {
  bool adopted = false;
  bool same_version = false;
  bool folder_changed = false;
};

// Whether the local item differs from what the base entry recorded (time or
// size); without a base entry, whether there is a local item.
[[nodiscard]] bool local_changed(const BaseEntry* base, const LocalItem* local);

// Any of the three may be absent (null). When both items are present they
// are of one kind: a file on one side and a folder on the other is settled
// before (resolve_type_clash).
[[nodiscard]] CostlyFacts costly_facts(const BaseEntry* base, const LocalItem* local, const WebItem* web,
                                       SyncMode mode, bool web_changed);
[[nodiscard]] Action plan_action(const BaseEntry* base, const LocalItem* local, const WebItem* web,
                                 SyncMode mode, const PlanFlags& flags);

}  // namespace sarvo::core::sync
