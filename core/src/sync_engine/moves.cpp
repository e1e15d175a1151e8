#include "core/src/sync_engine/moves.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/crypto.h"
#include "core/src/sync_engine/safe_local.h"
#include "platform/dir.h"

namespace sarvo::core::sync {
namespace {

// A chain loses one link per sweep, from its free end. With A to B, B to C and C to D, the first
// sweep renames just C, because B and C are still taken, the second renames B and the third A. Two
// items that swapped names stay put, since each occupies the other's target.
constexpr int kWebMoveSweeps = 3;
constexpr std::int64_t kSameTimeMs = 2000;

// Matching entries are first taken out, then put back under their new keys. Inserting inside the
// loop could rehash the table and invalidate the iterator, and with "a" rebased to "a/b" a
// reinserted entry could be met and rebased again.
template <class Map>
void rebase_map(Map& map, std::string_view old_prefix, std::string_view new_prefix) {
  std::vector<std::pair<std::string, typename Map::mapped_type>> moved;
  for (auto it = map.begin(); it != map.end();) {
    if (auto to = rebase_path(it->first, old_prefix, new_prefix)) {
      moved.emplace_back(std::move(*to), std::move(it->second));
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [key, value] : moved) map.insert_or_assign(std::move(key), std::move(value));
}

bool by_path_order(const std::string& a, const std::string& b) { return path_order(a, b); }

struct Move {
  std::string from;
  std::string to;
};

// The node's metadata opened as a JSON object (null counts as an empty one).
std::expected<nlohmann::json, SyncError> opened_meta(const UserSession& session, const Node& node) {
  auto plain = open_b64(session.master_key, node.meta);
  if (!plain) return std::unexpected(SyncError::from_session(SessionError::from_crypto(plain.error())));
  auto meta = read_opened_meta(*plain, true);
  wipe(*plain);
  if (!meta) return std::unexpected(SyncError::from_session(SessionError::from_crypto(std::move(meta.error()))));
  if (meta->is_null()) *meta = nlohmann::json::object();
  if (!meta->is_object())
    return std::unexpected(SyncError::from_session(SessionError::from_crypto(
        CryptoError::bad_meta(fmt::format("expected an object, found {}", meta->type_name())))));
  return std::move(*meta);
}

// The new sealed metadata for a node renamed to `name`: every other member
// kept, members in byte order.
std::expected<std::string, SyncError> renamed_meta(const UserSession& session, const Node& node,
                                                   std::string_view name) {
  auto meta = opened_meta(session, node);
  if (!meta) return std::unexpected(std::move(meta.error()));
  (*meta)["name"] = std::string(name);
  return seal_b64(session.master_key, json_compact(*meta));
}

// The node's v2 signature as it would read under another name; none when its
// metadata does not open to an object.
std::optional<std::string> signature_named(const UserSession& session, const Node& node, std::string_view name) {
  auto meta = opened_meta(session, node);
  if (!meta) return std::nullopt;
  (*meta)["name"] = std::string(name);
  meta->erase("taken");
  return v2_signature_of_opened(json_compact(*meta), node);
}

// Whether a moved file node is still the version its base entry recorded. A
// v2 entry must match the node's signature as it is (only the folder
// changed) or as it reads under `old_name` (a rename): any other change,
// however close in size and time, is an edit this side does not hold. An
// older entry has no such signature: the node's size and time must still
// match the local copy's.
bool same_file_version(const UserSession& session, const BaseEntry& entry, const Node& node,
                       std::string_view signature_now, std::string_view old_name) {
  if (entry.remote_sig.starts_with("v2:"))
    return signature_now == entry.remote_sig || signature_named(session, node, old_name) == entry.remote_sig;
  auto meta = node_metadata(session, node.meta);
  return meta && meta->size == entry.local_size && meta->mtime > 0 &&
         std::llabs(meta->mtime - entry.local_mtime_ms) <= kSameTimeMs;
}

// After a web move: the entry takes the node's signature when the node is the
// version the entry recorded; otherwise it stays as it was, so that the plan
// sees the web file as changed and downloads it (or keeps both, when the
// local copy changed too).
void adopt_moved_node(const UserSession& session, BaseEntry& entry, const WebItem& item,
                      std::string_view old_path) {
  // An item that does not read keeps the entry as it was: the plan then reads it again.
  auto signature = item_signature(session, item);
  if (!signature) return;
  if (!item.is_dir()) {
    auto node = web_node(item);
    if (!node || !same_file_version(session, entry, *node, *signature, last_segment(old_path))) return;
  }
  entry.remote_sig = std::move(*signature);
  entry.remote_seq = item.node.seq();
}

// One sweep of web moves; false when it found none.
bool web_move_sweep(const UserSession& session, const SyncFolder& folder, BaseState& base,
                    const WebTree& web, LocalScan& local, SyncReport& report) {
  // Only entries whose node is not at their path any more can have moved; the
  // index of the whole tree by id is made only when there are some.
  std::vector<const std::pair<const PathKey, BaseEntry>*> elsewhere;
  for (const auto& kv : base.entries) {
    const auto here = web.find(kv.first);
    if (here == web.end() || here->second.node.id() != kv.second.node_id) elsewhere.push_back(&kv);
  }
  if (elsewhere.empty()) return false;
  std::unordered_map<std::string, std::string> path_of_id;
  for (const auto& [path, item] : web) path_of_id.emplace(item.node.id(), path);

  std::vector<Move> moves;
  for (const auto* kv : elsewhere) {
    const auto& [p, entry] = *kv;
    const auto there = path_of_id.find(entry.node_id.str());
    if (there == path_of_id.end()) continue;
    const std::string& w = there->second;
    const auto l = local.find(p);
    if (l == local.end()) continue;
    if (web.at(w).is_dir() != entry.is_dir || l->second.is_dir != entry.is_dir) continue;
    if (local.contains(w) || base.entries.contains(w)) continue;
    if (is_same_or_below(w, p)) continue;
    moves.push_back({p.str(), w});
  }
  if (moves.empty()) return false;
  std::sort(moves.begin(), moves.end(), [](const Move& a, const Move& b) { return path_order(a.from, b.from); });

  std::vector<std::string> done;
  for (const Move& m : moves) {
    if (std::any_of(done.begin(), done.end(), [&](const std::string& d) { return is_same_or_below(m.from, d); }))
      continue;
    // Earlier moves of this sweep may have taken the target or the source.
    if (!local.contains(m.from) || local.contains(m.to) || base.entries.contains(m.to)) continue;
    if (auto renamed = rename_unlinked(folder.local_path, m.from, m.to); !renamed) continue;

    rebase_entries(base.entries, m.from, m.to);
    rebase_entries(local, m.from, m.to);
    if (auto entry = base.entries.find(m.to); entry != base.entries.end())
      adopt_moved_node(session, entry->second, web.at(m.to), m.from);
    record_event(report, ActivityKind::moved, m.to,
                 fmt::format("Renamed or moved on the web (was {})", m.from));
    done.push_back(m.from);
  }
  return !done.empty();
}

// Base entries strictly below a folder: (suffix beginning with "/", is folder).
std::vector<std::pair<std::string, bool>> descendants(const BaseState& base, std::string_view folder) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& [key, entry] : base.entries) {
    const std::string_view path = key;
    if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/')
      out.emplace_back(path.substr(folder.size()), entry.is_dir);
  }
  return out;
}

bool below_any_of(std::string_view path, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return is_same_or_below(path, p); });
}

// Folder moves: each vanished folder to the one new folder that holds most of
// its saved contents (at least half), or, when it was empty, to the one new
// empty folder beside it.
std::vector<Move> match_folders(const BaseState& base, const LocalScan& local,
                                const std::vector<std::string>& vanished_folders,
                                const std::vector<std::string>& new_folders,
                                std::vector<std::string>& matched, std::vector<std::string>& claimed) {
  // Relies on both lists being in path order, so that a parent is tried before its subfolders.
  // Once a pair is fixed, what lies below its old or new folder takes no further part.
  std::vector<Move> moves;
  for (const std::string& p : vanished_folders) {
    if (below_any_of(p, matched)) continue;
    const auto inside = descendants(base, p);
    const std::size_t n = inside.size();
    const std::string p_parent = parent_path(p);
    if (n == 0) {
      // The count includes p itself, so 1 means that no other folder vanished from this parent.
      const auto siblings = std::count_if(vanished_folders.begin(), vanished_folders.end(),
                                          [&](const std::string& v) { return parent_path(v) == p_parent; });
      if (siblings != 1) continue;
    }
    std::size_t best = 0;
    bool tie = false;
    const std::string* winner = nullptr;
    for (const std::string& t : new_folders) {
      if (below_any_of(t, claimed)) continue;
      std::size_t score = 0;
      if (n > 0) {
        // Kind and relative position are compared, not size or time, so files edited after the
        // move still count.
        for (const auto& [suffix, is_dir] : inside) {
          const auto found = local.find(t + suffix);
          if (found != local.end() && found->second.is_dir == is_dir) ++score;
        }
      } else {
        const std::string prefix = t + "/";
        const bool empty = std::none_of(local.begin(), local.end(),
                                        [&](const auto& kv) { return kv.first.starts_with(prefix); });
        score = empty && parent_path(t) == p_parent ? 1 : 0;
      }
      // A better score clears an earlier tie: 2, 2 and 3 leave the third candidate as winner,
      // while 3 and 3 leave no match.
      if (score > best) {
        best = score;
        winner = &t;
        tie = false;
      } else if (score == best && score > 0) {
        tie = true;
      }
    }
    // With 5 saved items a score of 2 fails (4 < 5) and 3 passes; with 4 items, exactly half is
    // enough.
    if (winner == nullptr || tie || (n > 0 && 2 * best < n)) continue;
    claimed.push_back(*winner);
    matched.push_back(p);
    moves.push_back({p, *winner});
  }
  return moves;
}

// File moves: a vanished file and a new file with the same size and time,
// when no other vanished or new file shares them.
std::vector<Move> match_files(const BaseState& base, const LocalScan& local,
                              const std::vector<std::string>& vanished_files,
                              const std::vector<std::string>& new_files,
                              const std::vector<std::string>& matched,
                              const std::vector<std::string>& claimed) {
  using Key = std::pair<std::uint64_t, std::int64_t>;
  // Times must be equal to the millisecond here, and contents are not compared. The ordered map
  // keeps the order of the moves independent of hashing.
  std::map<Key, std::vector<std::string>> gone, added;
  for (const std::string& p : vanished_files) {
    if (below_any_of(p, matched)) continue;
    const BaseEntry& e = base.entries.at(p);
    gone[{e.local_size, e.local_mtime_ms}].push_back(p);
  }
  for (const std::string& t : new_files) {
    if (below_any_of(t, claimed)) continue;
    const LocalItem& l = local.at(t);
    added[{l.size, l.mtime_ms}].push_back(t);
  }
  std::vector<Move> moves;
  for (const auto& [key, from] : gone) {
    const auto to = added.find(key);
    // If one file vanished and two copies with its size and time appeared, picking one would be a
    // guess, so no move is made.
    if (from.size() == 1 && to != added.end() && to->second.size() == 1)
      moves.push_back({from.front(), to->second.front()});
  }
  return moves;
}

// Carries one local move to the web; false when it failed.
bool carry_local_move(const UserSession& session, BaseState& base, WebTree& web, const LocalScan& local,
                      SyncReport& report, const Move& m) {
  const auto item = web.find(m.from);
  if (item == web.end()) return true;  // gone meanwhile: nothing to carry
  auto read = web_node(item->second);
  if (!read) return false;
  const Node node = std::move(*read);

  std::optional<std::optional<std::string>> new_parent;
  const std::string to_parent = parent_path(m.to);
  if (parent_path(m.from) != to_parent) {
    auto folder_id = web_folder_for(session, base, web, local, to_parent);
    if (!folder_id) return false;
    new_parent = std::move(*folder_id);
  }
  std::optional<std::string> new_meta;
  const std::string to_name = last_segment(m.to);
  if (last_segment(m.from) != to_name) {
    auto sealed = renamed_meta(session, node, to_name);
    if (!sealed) return false;
    new_meta = std::move(*sealed);
  }
  if (!new_meta && !new_parent) return false;  // the same path: not a move
  auto moved = update_node(session.client, node.id, std::move(new_meta), std::move(new_parent));
  if (!moved) return false;

  rebase_entries(base.entries, m.from, m.to);
  rebase_entries(web, m.from, m.to);
  // The answer shows the node as it is now: an edit made elsewhere since the
  // tree was read is not this side's, so the entry then keeps its old
  // signature and the plan fetches the edit.
  if (auto entry = base.entries.find(m.to); entry != base.entries.end()) {
    std::string signature = v2_signature(session, *moved);
    const auto before = node_metadata(session, node.meta);
    if (entry->second.is_dir ||
        same_file_version(session, entry->second, *moved, signature, before ? before->name : last_segment(m.from))) {
      entry->second.remote_sig = std::move(signature);
      entry->second.remote_seq = moved->seq;
    }
  }
  if (auto at = web.find(m.to); at != web.end()) {
    at->second.node = *moved;
    at->second.has_v2_sig = false;
  }
  record_event(report, ActivityKind::moved, m.to,
               fmt::format("Renamed or moved here (was {}); renamed on the web too", m.from));
  return true;
}

}  // namespace

// The slash test keeps "ab" from counting as below "a". An empty prefix does not stand for the
// whole tree: it matches the empty path or one that begins with "/".
bool is_same_or_below(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

bool is_below_any(std::string_view path, const ProblemPaths& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return is_same_or_below(path, p); });
}

// "a/b/c" with "a/b" replaced by "x" gives "x/c"; a path equal to the old prefix gives the new
// prefix itself.
std::optional<std::string> rebase_path(std::string_view path, std::string_view old_prefix,
                                       std::string_view new_prefix) {
  if (!is_same_or_below(path, old_prefix)) return std::nullopt;
  std::string out(new_prefix);
  out += path.substr(old_prefix.size());
  return out;
}

void rebase_entries(PathMap<BaseEntry>& map, std::string_view old_prefix,
                    std::string_view new_prefix) {
  rebase_map(map, old_prefix, new_prefix);
}
void rebase_entries(LocalScan& map, std::string_view old_prefix, std::string_view new_prefix) {
  rebase_map(map, old_prefix, new_prefix);
}
void rebase_entries(WebTree& map, std::string_view old_prefix, std::string_view new_prefix) {
  rebase_map(map, old_prefix, new_prefix);
}

std::string parent_path(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string last_segment(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::expected<std::optional<std::string>, SyncError> web_folder_for(const UserSession& session,
                                                                   BaseState& base, WebTree& web,
                                                                   const LocalScan& local,
                                                                   std::string_view folder) {
  if (folder.empty()) return std::optional<std::string>();
  const std::string key(folder);
  if (const auto at = web.find(key); at != web.end()) {
    if (at->second.is_dir()) return std::optional<std::string>(at->second.node.id());
  } else if (const auto here = local.find(key); here != local.end() && here->second.is_dir) {
    auto parent = web_folder_for(session, base, web, local, parent_path(folder));
    if (!parent) return parent;
    auto created = create_folder(session, *parent, last_segment(folder));
    if (!created) return std::unexpected(SyncError::from_session(std::move(created.error())));
    base.entries.insert_or_assign(key, BaseEntry{created->id, true, created->seq,
                                                 v2_signature(session, *created), here->second.mtime_ms, 0});
    std::string id = created->id;
    web.insert_or_assign(key, WebItem{std::move(*created)});
    return std::optional<std::string>(std::move(id));
  }
  return std::unexpected(SyncError::state(fmt::format("{}: not a folder here", folder)));
}

void apply_web_moves(const UserSession& session, const SyncFolder& folder, BaseState& base,
                     const WebTree& web, LocalScan& local, SyncReport& report) {
  if (folder.mode == SyncMode::backup_only || base.entries.empty()) return;
  for (int sweep = 0; sweep < kWebMoveSweeps; ++sweep)
    if (!web_move_sweep(session, folder, base, web, local, report)) return;
}

void apply_local_moves(const UserSession& session, SyncMode mode, BaseState& base, WebTree& web,
                       LocalScan& local, SyncReport& report, ProblemPaths& problem_paths) {
  if (mode == SyncMode::download_only) return;

  std::vector<std::string> vanished_folders, vanished_files;
  for (const auto& [p, entry] : base.entries) {
    if (local.contains(p) || is_below_any(p, problem_paths)) continue;
    const auto w = web.find(p);
    if (w == web.end() || w->second.node.id() != entry.node_id) continue;
    if (item_changed(session, &entry, &w->second)) continue;
    (entry.is_dir ? vanished_folders : vanished_files).push_back(p.str());
  }
  if (vanished_folders.empty() && vanished_files.empty()) return;
  std::vector<std::string> new_folders, new_files;
  for (const auto& [t, item] : local) {
    if (base.entries.contains(t) || web.contains(t) || is_below_any(t, problem_paths)) continue;
    (item.is_dir ? new_folders : new_files).push_back(t.str());
  }
  for (auto* list : {&vanished_folders, &vanished_files, &new_folders, &new_files})
    std::sort(list->begin(), list->end(), by_path_order);

  std::vector<std::string> matched, claimed;
  std::vector<Move> moves = match_folders(base, local, vanished_folders, new_folders, matched, claimed);
  const std::vector<Move> file_moves = match_files(base, local, vanished_files, new_files, matched, claimed);
  moves.insert(moves.end(), file_moves.begin(), file_moves.end());

  for (const Move& m : moves) {
    if (!carry_local_move(session, base, web, local, report, m)) {
      problem_paths.push_back(m.from);
      problem_paths.push_back(m.to);
    }
  }
}

}  // namespace sarvo::core::sync
