// Renames and moves, carried across as moves: a move made on the web is
// repeated in the local folder by renaming, a move made locally is repeated on
// the web by changing the node's parent and, for a new name, its sealed
// metadata. Called by the sync pass between the local scan and the guard;
// afterwards the base, the local scan and the web tree all describe the moved
// items at their new paths. Works on the pass's maps only; saves nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/session.h"
#include "core/src/sync_engine/local_scan.h"
#include "core/src/sync_engine/state.h"
#include "core/src/sync_engine/types.h"
#include "core/src/sync_engine/web_tree.h"

namespace sarvo::core::sync {

// Relative paths that the plan leaves as they are in this pass, with
// everything below them.
using ProblemPaths = std::vector<std::string>;

// The path equals the prefix or lies below it.
[[nodiscard]] bool is_same_or_below(std::string_view path, std::string_view prefix);
[[nodiscard]] bool is_below_any(std::string_view path, const ProblemPaths& prefixes);

// The path with `old_prefix` replaced by `new_prefix` when the path equals the
// old prefix or lies below it; none otherwise.
[[nodiscard]] std::optional<std::string> rebase_path(std::string_view path, std::string_view old_prefix,
                                                     std::string_view new_prefix);
// Moves every entry at or below `old_prefix` to its rebased key, replacing an
// entry already there.
void rebase_entries(PathMap<BaseEntry>& map, std::string_view old_prefix,
                    std::string_view new_prefix);
void rebase_entries(LocalScan& map, std::string_view old_prefix, std::string_view new_prefix);
void rebase_entries(WebTree& map, std::string_view old_prefix, std::string_view new_prefix);

// The text before the last "/" ("" when there is none).
[[nodiscard]] std::string parent_path(std::string_view path);
// The text after the last "/" (the whole path when there is none).
[[nodiscard]] std::string last_segment(std::string_view path);

// The web folder for a relative folder path: none for the top folder, the web
// tree's folder there, or, for a local folder the web lacks, a folder created
// on the web (with its parents), added to the base and the web tree. Fails
// with State "{path}: not a folder here" when neither side has a folder there
// (or the web has a file), with Session when a creation fails.
[[nodiscard]] std::expected<std::optional<std::string>, SyncError> web_folder_for(
    const UserSession& session, BaseState& base, WebTree& web, const LocalScan& local,
    std::string_view folder);

// Repeats web moves locally in up to three sweeps, so that chains (B→C, then
// A→B) settle. A move whose target is taken, or whose rename fails, is skipped
// without a record. Nothing in backup_only mode or with an empty base.
void apply_web_moves(const UserSession& session, const SyncFolder& folder, BaseState& base,
                     const WebTree& web, LocalScan& local, SyncReport& report);

// Repeats local moves on the web: vanished folders matched to new folders by
// the share of their contents found there, vanished files to new files by size
// and time; ties are refused. A move the server refuses adds both paths to the
// problem paths. Items at or below a problem path are never taken as moved.
// Nothing in download_only mode.
void apply_local_moves(const UserSession& session, SyncMode mode, BaseState& base, WebTree& web,
                       LocalScan& local, SyncReport& report, ProblemPaths& problem_paths);

}  // namespace sarvo::core::sync
