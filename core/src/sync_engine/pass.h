// One sync pass: brings one local folder and the web drive into step once, in
// the folder's mode, and reports what it did. A three-way comparison of the
// saved base, the local scan and the web tree decides every path; moves are
// carried across first; new files are queued for the parallel transfers; the
// new base is saved at the end. Called by the service's runner and by
// `sarvo sync`; one pass at a time per folder and state file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/src/progress.h"
#include "core/src/session.h"
#include "core/src/sync_engine/local_scan.h"
#include "core/src/sync_engine/moves.h"
#include "core/src/sync_engine/state.h"
#include "core/src/sync_engine/types.h"
#include "core/src/sync_engine/web_tree.h"

namespace sarvo::core::sync {

// The guard holds above this many missing items (when at least half are missing).
inline constexpr std::uint64_t kGuardMinMissing = 4;
// Leftover part files older than this are removed.
inline constexpr std::chrono::seconds kPartFileMaxAge{600};
// A file that keeps changing is sent anyway once first seen this long ago.
inline constexpr std::chrono::seconds kSettleLongest{299};

// Runs one pass. Fails (and the report is lost) when the folder is or lies in
// the data folder, is missing while the base has entries, cannot be listed,
// when the state file cannot be read or the final save fails, when the web
// tree cannot be loaded, or when the scan is cancelled. Everything else fails
// one item only and goes into the report. `progress` (may be null) gets the
// transfer phase's progress; the options' progress object gets the records.
[[nodiscard]] std::expected<SyncReport, SyncError> sync_pass(
    const UserSession& session, const SyncFolder& folder, const SyncOptions& options,
    std::shared_ptr<SyncProgress> progress = nullptr);

// Some local item strictly below the folder has no base entry, or is a file
// whose time or size differs from its entry.
[[nodiscard]] bool folder_has_changes(std::string_view folder,
                                      const PathMap<BaseEntry>& base,
                                      const LocalScan& local);

// Base entries that the local scan lacks, not counting those at or below a
// problem path (files and folders alike).
[[nodiscard]] std::uint64_t missing_count(const PathMap<BaseEntry>& base,
                                          const LocalScan& local, const ProblemPaths& problem_paths);
// The same for the web side: base entries the web tree lacks.
[[nodiscard]] std::uint64_t web_missing_count(const PathMap<BaseEntry>& base,
                                              const WebTree& web, const ProblemPaths& problem_paths);
// Whether `missing` of `total` saved items trip a guard: more than four, and
// at least half.
[[nodiscard]] bool guard_trips(std::uint64_t missing, std::uint64_t total);

// The process-wide settle registry, keyed "{folder}|{relative path}": whether
// a new or changed file may be sent now. A file is never sent by the pass that
// first sees it; it is sent once it stayed the same for `settle_time`, or at
// the latest once first seen more than 299 whole seconds before. Thread-safe.
// `now` is a moment of the monotonic clock.
[[nodiscard]] bool settle_ready(const std::string& key, std::int64_t mtime_ms, std::uint64_t size,
                                std::chrono::milliseconds settle_time, std::uint64_t pass_id,
                                std::chrono::steady_clock::time_point now);
// What settle_ready would answer at `now`, leaving the registry as it is.
[[nodiscard]] bool settle_would_pass(const std::string& key, std::int64_t mtime_ms, std::uint64_t size,
                                     std::chrono::milliseconds settle_time,
                                     std::chrono::steady_clock::time_point now);
// Drops the entries under the prefix that the pass `pass_id` did not look at.
void prune_settle_registry(std::string_view prefix, std::uint64_t pass_id);

}  // namespace sarvo::core::sync
