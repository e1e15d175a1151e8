// Two files met for the first time at one path, one here and one on the web,
// are taken as one (recorded as in step, nothing transferred) only when
// nothing tells them apart: the same size, modification times at most 2 s
// apart (some file systems keep times in two-second steps), and, for a web
// file of one chunk, the same bytes. The sync pass looks at the bytes of all
// such pairs together before its plan, on several threads, and asks for each
// pair's verdict when the plan reaches it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/progress.h"
#include "core/src/session.h"
#include "core/src/sync_engine/local_scan.h"
#include "core/src/sync_engine/moves.h"
#include "core/src/sync_engine/state.h"
#include "core/src/sync_engine/types.h"
#include "core/src/sync_engine/web_tree.h"

namespace sarvo::core::sync {

// How far apart the two modification times may be.
inline constexpr std::int64_t kAdoptTimeSlackMs = 2000;

// The web file's metadata opens, its size equals the local file's, and its
// time is at least 1 and at most 2,000 ms away from the local file's.
[[nodiscard]] bool adoptable_by_metadata(const UserSession& session, const WebItem& web, const LocalItem& local);

// Whether the file at `full` holds exactly the bytes of a web file of at most
// one chunk (one of none equals an empty file). The chunk is fetched and
// opened and compared with the file as it is read; nothing is written. A
// failed fetch, or a file that cannot be read, is the error.
[[nodiscard]] std::expected<bool, SyncError> same_small_content(const UserSession& session, const WebItem& web,
                                                                const std::filesystem::path& full,
                                                                const std::atomic<bool>* cancel);

// A file here and a file on the web at one path, met for the first time. The
// pointers are the pass's own keys and items.
struct AdoptionPair {
  const PathKey* path = nullptr;
  const WebItem* web = nullptr;
  const LocalItem* local = nullptr;
};

// The pairs the plan will meet in this pass: a local file and a web file at a
// path without a base entry, not at or below a problem path, for which
// `decided_now` holds (a file still settling does not).
[[nodiscard]] std::vector<AdoptionPair> first_met_pairs(
    const PathMap<BaseEntry>& base, const LocalScan& local, const WebTree& web,
    const ProblemPaths& problem_paths, const std::function<bool(std::string_view, const LocalItem&)>& decided_now);

// The verdicts of one pass. Used from the pass's thread only.
class AdoptionChecks {
 public:
  // Looks at the pairs whose web file has at most one chunk, on up to four
  // threads. `progress` (may be null) shows them as the phase "Comparing",
  // one item each; the phase shown before comes back afterwards. Once
  // `cancel` is set or the sign-in is rejected, the pairs left are not looked
  // at.
  void check(const UserSession& session, const std::filesystem::path& root, const std::vector<AdoptionPair>& pairs,
             SyncProgress* progress, const std::atomic<bool>* cancel);

  // The verdict on a pair the plan meets: true to record it as in step,
  // false for two different files. A web file of more than one chunk is
  // judged by its metadata alone. A pair not looked at before is looked at
  // now. The error is a failed look: the pair stays undecided.
  [[nodiscard]] std::expected<bool, SyncError> adopt(const UserSession& session, std::string_view path,
                                                     const WebItem& web, const LocalItem& local,
                                                     const std::filesystem::path& full,
                                                     const std::atomic<bool>* cancel) const;

 private:
  PathMap<bool> verdicts_;       // looked at: same bytes or not
  PathMap<SyncError> failures_;  // the look failed
};

}  // namespace sarvo::core::sync
