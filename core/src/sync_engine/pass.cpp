#include "core/src/sync_engine/pass.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/src/paths.h"
#include "core/src/sync_engine/adoption.h"
#include "core/src/sync_engine/conflicts.h"
#include "core/src/sync_engine/ignore.h"
#include "core/src/sync_engine/item_transfers.h"
#include "core/src/sync_engine/parallel.h"
#include "core/src/sync_engine/plan.h"
#include "core/src/sync_engine/recycle.h"
#include "core/src/sync_engine/safe_local.h"
#include "platform/dir.h"
#include "platform/env.h"
#include "platform/memory.h"

namespace sarvo::core::sync {
namespace {

namespace fs = std::filesystem;
using Entries = PathMap<BaseEntry>;
using Clock = std::chrono::steady_clock;

// With SARVO_TIMINGS=1 in the environment, each phase of a pass prints its
// wall time on stderr ("timing: NAME SECONDS s"), for finding what is slow.
class PhaseTimes {
 public:
  PhaseTimes() : on_(platform::get_env("SARVO_TIMINGS") == "1"), start_(Clock::now()) {}
  void lap(std::string_view name) {
    if (!on_) return;
    const auto now = Clock::now();
    fmt::print(stderr, "timing: {} {:.3f} s\n", name, std::chrono::duration<double>(now - start_).count());
    start_ = now;
  }

 private:
  bool on_;
  Clock::time_point start_;
};

std::atomic<std::uint64_t> g_pass_counter{0};

struct SettleEntry {
  std::int64_t mtime_ms = 0;
  std::uint64_t size = 0;
  std::uint64_t pass_id = 0;
  Clock::time_point first_seen;
  Clock::time_point last_change;
};
std::mutex g_settle_mu;
std::unordered_map<std::string, SettleEntry> g_settle;  // guarded by g_settle_mu

// The settle registry's key of a path of the folder.
std::string settle_key(const fs::path& root, std::string_view path) {
  std::string key = root.string();
  key += '|';
  key += path;
  return key;
}

std::size_t depth_of(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// A PathKey finds by its stored hash; a text is hashed for the look-up.
template <class Map, class Key>
const typename Map::mapped_type* find_in(const Map& map, const Key& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// What the plan decided for one path.
struct Outcome {
  // `later`: a new web folder, made with the others of its depth (Pass::make_new_folders).
  enum class Kind { nothing, keep, entry, error, later };
  Kind kind = Kind::nothing;
  BaseEntry entry;
  SyncError error;

  static Outcome nothing() { return {}; }
  static Outcome keep() { return {Kind::keep, {}, {}}; }
  static Outcome with(BaseEntry entry) { return {Kind::entry, std::move(entry), {}}; }
  static Outcome failed(SyncError error) { return {Kind::error, {}, std::move(error)}; }
  static Outcome later() { return {Kind::later, {}, {}}; }
};

// A new local folder whose web folder is made once the plan leaves its depth.
struct NewFolder {
  const PathKey* path;  // the plan's own key
  const BaseEntry* base;
  fs::path full;
  std::int64_t mtime_ms = 0;
};

class Pass {
 public:
  Pass(const UserSession& session, const SyncFolder& folder, const SyncOptions& options,
       std::shared_ptr<SyncProgress> progress)
      : session_(session),
        folder_(folder),
        options_(options),
        progress_(std::move(progress)),
        cancel_(options.cancel.get()) {}

  std::expected<SyncReport, SyncError> run();

 private:
  // The phases of run, in order.
  std::expected<bool, SyncError> check_folder();
  std::expected<void, SyncError> load_views(bool new_wipe);
  void carry_moves();
  bool plan();
  void transfer(bool plan_completed);
  void add_guard_warnings();
  std::expected<SyncReport, SyncError> save();

  [[nodiscard]] bool cancelled() const { return cancel_ != nullptr && cancel_->load(std::memory_order_acquire); }
  std::uint32_t clean_excluded();
  void remove_old_part_files();
  // A path of the plan: the key of one of the three maps.
  struct PlanStep {
    const PathKey* path;
  };
  [[nodiscard]] std::vector<PlanStep> plan_order() const;
  void prepare_new_base();
  void checkpoint(const std::vector<PlanStep>& paths, std::size_t from);
  bool visit(const PathKey& path);
  [[nodiscard]] bool still_settling(const PathKey& path, const BaseEntry* base, const LocalItem* local) const;
  [[nodiscard]] Clock::time_point settle_now() const {
    return options_.settle_clock ? options_.settle_clock() : Clock::now();
  }
  void keep_base(const PathKey& path, const BaseEntry* base);
  void put_entry(const PathKey& path, const BaseEntry* base, BaseEntry entry);
  Outcome decide(const PathKey& path, const BaseEntry* base, const LocalItem* local, const WebItem* web);
  std::expected<PlanFlags, SyncError> plan_flags(const PathKey& path, const BaseEntry* base,
                                                 const LocalItem* local, const WebItem* web,
                                                 const fs::path& full) const;
  Outcome carry_out(Action action, const PathKey& path, const BaseEntry* base, const LocalItem* local,
                    const WebItem* web, const fs::path& full, bool web_changed);
  Outcome download_now(const PathKey& path, const WebItem& web, std::optional<ExpectedLocal> expected);
  Outcome upload_new(const PathKey& path, const LocalItem& local, const fs::path& full);
  Outcome replace_on_web(const PathKey& path, const WebItem& web, const fs::path& full);
  Outcome restore(const PathKey& path, const LocalItem& local, const WebItem& web);
  std::optional<SyncError> keep_local_version(const PathKey& path, const fs::path& full);
  Outcome conflict(const PathKey& path, const WebItem& web, const fs::path& full);
  Outcome keep_both_on_web(const PathKey& path, const fs::path& full);
  Outcome trash_on_web(const PathKey& path, const WebItem& web);
  Outcome remove_here(const PathKey& path, const LocalItem& local);
  // `same_sig`, when given, is the node's signature already worked out (the
  // base's, which web_changed found equal), so that it is not derived again.
  Outcome record(const WebItem& web, const LocalItem& local, const ShortText* same_sig = nullptr) const;
  [[nodiscard]] bool same_version(const WebItem& web, const LocalItem& local) const;
  [[nodiscard]] bool web_has_news_below(std::string_view folder) const;
  [[nodiscard]] bool holds_unsynced_items(const PathKey& path, const fs::path& full) const;
  void remove_emptied_folders();
  bool make_new_folders();
  bool apply(const PathKey& path, const BaseEntry* base, Outcome outcome);

  const UserSession& session_;
  const SyncFolder& folder_;
  const SyncOptions& options_;
  std::shared_ptr<SyncProgress> progress_;
  const std::atomic<bool>* cancel_;
  PhaseTimes times_;

  std::vector<std::string> excluded_;  // the folder's own list and the data folder inside it
  std::uint32_t removed_excluded_ = 0; // local files of excluded folders deleted
  BaseState base_;                     // as loaded, then as the moves left it
  WebTree web_;
  LocalScan local_;
  ScanOutput scan_;
  SyncReport report_;
  ProblemPaths problems_;
  std::uint64_t total_ = 0;               // base entries once the moves are carried
  std::uint64_t missing_here_ = 0;        // of them, gone here
  std::uint64_t missing_on_web_ = 0;      // of them, gone from the web
  bool guard_ = false;      // many items vanished here: nothing trashed, nothing new sent
  bool web_guard_ = false;  // many items vanished on the web: nothing removed here
  std::uint64_t pass_id_ = 0;
  WebFolderIds web_folder_ids_;
  BaseState new_base_;
  std::vector<TransferJob> jobs_;
  std::vector<PathKey> clashes_;
  std::vector<PathKey> emptied_folders_;  // removed at the end when nothing is left in them
  std::vector<NewFolder> new_folders_;        // all of one depth, in plan order
  std::optional<NewFolder> next_new_folder_;  // upload_new's folder, until apply queues it
  AdoptionChecks adoptions_;
};

std::expected<SyncReport, SyncError> Pass::run() {
  auto new_wipe = check_folder();
  if (!new_wipe) return std::unexpected(std::move(new_wipe.error()));
  if (auto loaded = load_views(*new_wipe); !loaded) return std::unexpected(std::move(loaded.error()));
  carry_moves();
  const bool completed = plan();
  transfer(completed);
  add_guard_warnings();
  return save();
}

// The data folder is never synced; the base is loaded; a folder that is
// missing or cannot be listed is never taken for an empty one. True when the
// account was wiped since the base was saved (its entries are then dropped).
std::expected<bool, SyncError> Pass::check_folder() {
  const fs::path& root = folder_.local_path;
  const fs::path data = data_dir();
  if (relative_path(root, data))
    return std::unexpected(SyncError::state(fmt::format(
        "{} is (inside) Sarvo's own data folder, which is never synced. Choose another folder.",
        root.string())));
  excluded_ = folder_.excluded;
  if (auto inside = relative_path(data, root); inside && !inside->empty()) excluded_.push_back(*inside);

  auto loaded = load_base_state(folder_.state_path, session_.email, session_.client.base_url);
  if (!loaded) return std::unexpected(SyncError::from_state(loaded.error()));
  base_ = std::move(*loaded);
  times_.lap("load state");

  if (!platform::entry_info(root, false)) {
    if (!base_.entries.empty())
      return std::unexpected(SyncError::state(fmt::format(
          "{} is missing (moved, renamed, or on a drive that is not connected). Syncing waits until "
          "it is back; choose the folder again in Sarvo if you moved it.",
          root.string())));
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(SyncError::from_code(ec, root.string()));
  }
  if (!platform::list_dir(root, true))
    return std::unexpected(SyncError::state(
        fmt::format("{} is not accessible right now (unplugged drive? permissions?) -- skipped this "
                    "sync pass rather than treat it as an empty folder",
                    root.string())));

  if (options_.wiped_at && *options_.wiped_at != base_.remote_epoch) {
    base_.entries.clear();
    base_.remote_epoch = *options_.wiped_at;
    return true;
  }
  return false;
}

// The excluded folders cleaned up, then the web tree and the local scan.
std::expected<void, SyncError> Pass::load_views(bool new_wipe) {
  const fs::path& root = folder_.local_path;
  removed_excluded_ = folder_.excluded.empty() ? 0 : clean_excluded();
  const auto rules = load_ignore_rules(root);
  times_.lap("checks");

  auto tree = load_web_tree(session_, folder_.state_path, !options_.full_listing && !new_wipe, excluded_,
                            rules, cancel_, PathKeys(base_.entries));
  if (!tree) return std::unexpected(std::move(tree.error()));
  web_ = std::move(*tree);
  times_.lap("web tree");

  // Sized once for about as many items as the other two hold: grown step by
  // step, its earlier bucket lists would be left behind as holes.
  local_.reserve(std::max(base_.entries.size(), web_.size()));
  // Each path the web tree or the base holds keeps the one key they share.
  if (auto scanned = scan_local(root, "", excluded_, rules, local_, scan_, cancel_, PathKeys(web_, base_.entries));
      !scanned)
    return std::unexpected(std::move(scanned.error()));
  add_case_twin_problems(web_, local_, base_.entries, scan_);
  scan_.part_files = unfinished_part_files(session_, root, scan_.part_files, web_, local_, base_.entries);
  remove_old_part_files();
  times_.lap("scan");
  return {};
}

// The report starts with the scan's problems; renames and moves are carried
// across before anything else; then the guards are weighed.
void Pass::carry_moves() {
  report_.removed_local = removed_excluded_;
  report_.progress = options_.progress;
  report_.problems = std::move(scan_.problems);
  for (const Problem& problem : report_.problems) problems_.push_back(problem.path);

  apply_web_moves(session_, folder_, base_, web_, local_, report_);
  apply_local_moves(session_, folder_.mode, base_, web_, local_, report_, problems_);

  total_ = base_.entries.size();
  missing_here_ = missing_count(base_.entries, local_, problems_);
  missing_on_web_ = web_missing_count(base_.entries, web_, problems_);
  guard_ = guard_trips(missing_here_, total_) && !options_.confirm_deletions && !options_.restore_missing;
  web_guard_ = guard_trips(missing_on_web_, total_) && !options_.confirm_deletions;
}

// Every path decided in path order, the new folders made a depth at a time.
// False when the plan stopped early (cancelled, a rejected sign-in).
bool Pass::plan() {
  const fs::path& root = folder_.local_path;
  const std::vector<PlanStep> paths = plan_order();
  adoptions_.check(session_, root,
                   first_met_pairs(base_.entries, local_, web_, problems_,
                                   [&](std::string_view path, const LocalItem& local) {
                                     return !options_.settle_time ||
                                            settle_would_pass(settle_key(root, path), local.mtime_ms, local.size,
                                                              *options_.settle_time, settle_now());
                                   }),
                   progress_.get(), cancel_);
  times_.lap("comparing");
  prepare_new_base();

  bool completed = true;
  auto last_checkpoint = Clock::now();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (cancelled()) {
      report_.stopped = true;
      completed = false;
      break;
    }
    // What is below a new folder needs its web folder; it follows once its depth is done.
    if (!new_folders_.empty() && depth_of(*paths[i].path) != depth_of(*new_folders_.front().path) &&
        !make_new_folders()) {
      completed = false;
      break;
    }
    if (Clock::now() - last_checkpoint >= checkpoint_interval()) {
      if (!make_new_folders()) {
        completed = false;
        break;
      }
      checkpoint(paths, i);
      last_checkpoint = Clock::now();
    }
    if (!visit(*paths[i].path)) {
      completed = false;
      break;
    }
  }
  if (completed) completed = make_new_folders();
  // Folders not made are decided again next time, with what was left undecided.
  new_folders_.clear();

  if (options_.settle_time) prune_settle_registry(root.string() + "|", pass_id_);
  return completed;
}

void Pass::prepare_new_base() {
  web_folder_ids_ = web_folder_ids(web_);
  pass_id_ = g_pass_counter.fetch_add(1) + 1;
  new_base_.version = 1;
  new_base_.account = session_.email;
  new_base_.server = base_.server;
  new_base_.remote_epoch = base_.remote_epoch;
  new_base_.folder = folder_.owner;
  new_base_.entries.reserve(base_.entries.size());
}

// After a whole plan the queued files go across; after a plan that stopped
// early nothing does, and whatever it did not decide is decided again next time.
void Pass::transfer(bool plan_completed) {
  if (plan_completed) {
    remove_emptied_folders();
    times_.lap("plan");
    if (!jobs_.empty())
      run_transfers(session_, folder_, options_, std::move(jobs_), web_, web_folder_ids_, new_base_, report_,
                    progress_.get(), cancel_);
  } else {
    for (const auto& [path, entry] : base_.entries) new_base_.entries.try_emplace(path, entry);
  }
  times_.lap("transfers");
}

void Pass::add_guard_warnings() {
  if (guard_) {
    report_.warnings.push_back(fmt::format(
        "{} of {} synced items are no longer in your folder. Nothing has been removed from the web "
        "and nothing new has been uploaded. Restore them, or confirm you removed them on purpose.",
        missing_here_, total_));
    report_.guard_held = true;
  }
  if (web_guard_) {
    report_.warnings.push_back(fmt::format(
        "{} of {} synced items are no longer on the web. Nothing has been removed from this "
        "computer. Restore them on the web, or confirm you removed them on purpose.",
        missing_on_web_, total_));
    report_.guard_held = true;
  }
}

std::expected<SyncReport, SyncError> Pass::save() {
  // Only the new base is left to write: the rest goes first, so that its text
  // is never held beside them.
  web_ = {};
  local_ = {};
  web_folder_ids_ = {};
  base_.entries = {};
  platform::release_free_memory();
  if (auto saved = save_base_state(folder_.state_path, new_base_); !saved)
    return std::unexpected(SyncError::from_state(saved.error()));
  times_.lap("save");
  return std::move(report_);
}

// Entries below excluded folders leave the base; their unchanged local files
// are deleted for good and the folders that end up empty go too. What the
// user changed or added there stays, with the folders holding it.
std::uint32_t Pass::clean_excluded() {
  std::vector<std::pair<std::string, BaseEntry>> removed;
  for (auto it = base_.entries.begin(); it != base_.entries.end();) {
    if (is_excluded(folder_.excluded, it->first)) {
      removed.emplace_back(it->first, std::move(it->second));
      it = base_.entries.erase(it);
    } else {
      ++it;
    }
  }
  if (folder_.mode == SyncMode::backup_only) return 0;

  std::uint32_t count = 0;
  std::vector<std::string> folders;
  for (const auto& [path, entry] : removed) {
    if (entry.is_dir) {
      folders.push_back(path);
      continue;
    }
    // Deleted for good, not recycled: the web still holds it.
    auto gone = remove_file_if_unchanged(folder_.local_path, path, entry.local_mtime_ms, entry.local_size, {});
    if (gone && gone->kind == RemoveOutcome::Kind::removed) ++count;
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return depth_of(a) > depth_of(b); });
  for (const std::string& path : folders) (void)remove_empty_folder(folder_.local_path, path);
  return count;
}

void Pass::remove_old_part_files() {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto max_age = std::chrono::duration_cast<std::chrono::milliseconds>(kPartFileMaxAge).count();
  for (const fs::path& part : scan_.part_files) {
    const auto info = platform::entry_info(part, false);
    if (!info || info->mtime_ms > now_ms || now_ms - info->mtime_ms <= max_age) continue;
    std::error_code ec;
    fs::remove(part, ec);
  }
}

// Every path of the base, the scan and the web tree once, in path order. The
// entries point at the maps' own keys, which stay in place through the plan:
// the scan and the web tree are not changed by it, and a base entry leaves the
// base (by its node, key and all) only once its own path has been visited.
std::vector<Pass::PlanStep> Pass::plan_order() const {
  const auto each_path = [&](auto&& take) {
    for (const auto& [path, entry] : base_.entries) take(path);
    for (const auto& [path, item] : local_)
      if (!base_.entries.contains(path)) take(path);
    for (const auto& [path, item] : web_)
      if (!base_.entries.contains(path) && !local_.contains(path)) take(path);
  };
  // Fewer "/" first, then byte order (path_order): the paths are counted by
  // depth, put in their depth's place, and each depth sorted on its own, so
  // that a step holds no depth of its own and the list is made at its size once.
  std::vector<std::size_t> starts;  // by depth: where its paths begin
  each_path([&](const PathKey& path) {
    const std::size_t depth = depth_of(path);
    if (depth >= starts.size()) starts.resize(depth + 1, 0);
    ++starts[depth];
  });
  std::size_t total = 0;
  for (std::size_t& start : starts) total += std::exchange(start, total);
  starts.push_back(total);
  std::vector<PlanStep> steps(total);
  std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
  each_path([&](const PathKey& path) { steps[next[depth_of(path)]++] = {&path}; });
  for (std::size_t depth = 0; depth + 1 < starts.size(); ++depth)
    std::sort(steps.begin() + static_cast<std::ptrdiff_t>(starts[depth]),
              steps.begin() + static_cast<std::ptrdiff_t>(starts[depth + 1]),
              [](const PlanStep& a, const PlanStep& b) { return *a.path < *b.path; });
  return steps;
}

void Pass::checkpoint(const std::vector<PlanStep>& paths, std::size_t from) {
  BaseState state = new_base_;
  for (std::size_t i = from; i < paths.size(); ++i)
    if (const BaseEntry* entry = find_in(base_.entries, *paths[i].path))
      state.entries.try_emplace(*paths[i].path, *entry);
  // A folder gone from the web is still here until the plan's end: without
  // its entry, a pass after a stop in between would send it up again, empty.
  for (const PathKey& path : emptied_folders_)
    if (const BaseEntry* entry = find_in(base_.entries, path)) state.entries.try_emplace(path, *entry);
  (void)save_base_state(folder_.state_path, state);
}

// The base entry of a visited path goes on into the new base as it is. Its
// node moves across, so the two are never held at once.
void Pass::keep_base(const PathKey& path, const BaseEntry* base) {
  if (base == nullptr) return;
  auto node = base_.entries.extract(path);
  if (node.empty()) {
    new_base_.entries.insert_or_assign(path, *base);
    return;
  }
  const auto put = new_base_.entries.insert(std::move(node));
  if (!put.inserted) put.position->second = std::move(put.node.mapped());
}

// The visited path's entry in the new base, in the base entry's node when it has one.
void Pass::put_entry(const PathKey& path, const BaseEntry* base, BaseEntry entry) {
  if (base != nullptr) {
    if (auto node = base_.entries.extract(path); !node.empty()) {
      BaseEntry& kept = node.mapped();
      // Mostly only the numbers change: the texts already there stay rather
      // than be allocated again.
      if (kept.node_id == entry.node_id && kept.remote_sig == entry.remote_sig) {
        kept.is_dir = entry.is_dir;
        kept.remote_seq = entry.remote_seq;
        kept.local_mtime_ms = entry.local_mtime_ms;
        kept.local_size = entry.local_size;
      } else {
        kept = std::move(entry);
      }
      const auto put = new_base_.entries.insert(std::move(node));
      if (!put.inserted) put.position->second = std::move(put.node.mapped());
      return;
    }
  }
  new_base_.entries.insert_or_assign(path, std::move(entry));
}

// One path of the plan; false stops the plan.
bool Pass::visit(const PathKey& path) {
  const BaseEntry* base = find_in(base_.entries, path);
  if (is_below_any(path, problems_)) {
    keep_base(path, base);
    return true;
  }
  const LocalItem* local = find_in(local_, path);
  // Below a file/folder clash only the web side counts for the rest of the pass.
  if (std::any_of(clashes_.begin(), clashes_.end(),
                  [&](const PathKey& clash) {
                    return path.size() > clash.size() && is_same_or_below(path, clash);
                  })) {
    base = nullptr;
    local = nullptr;
  }
  const WebItem* web = find_in(web_, path);

  if (still_settling(path, base, local)) {
    keep_base(path, base);
    ++report_.busy;
    return true;
  }

  if (local != nullptr && web != nullptr && local->is_dir != web->is_dir()) {
    auto settled = resolve_type_clash(session_, folder_, options_.free_space, path, *web, local->is_dir, report_);
    if (!settled) return apply(path, base, Outcome::failed(std::move(settled.error())));
    clashes_.push_back(path);
    return apply(path, base, *settled ? Outcome::with(std::move(**settled)) : Outcome::nothing());
  }
  return apply(path, base, decide(path, base, local, web));
}

// A new or changed local file is not sent before it stopped changing (with a
// settle time only). Asking the settle registry also tells it the file was seen.
bool Pass::still_settling(const PathKey& path, const BaseEntry* base, const LocalItem* local) const {
  if (!options_.settle_time || local == nullptr || local->is_dir || !local_changed(base, local)) return false;
  return !settle_ready(settle_key(folder_.local_path, path), local->mtime_ms, local->size,
                       *options_.settle_time, pass_id_, settle_now());
}

Outcome Pass::decide(const PathKey& path, const BaseEntry* base, const LocalItem* local, const WebItem* web) {
  auto full = resolve_local_path(folder_.local_path, path);
  if (!full) return Outcome::failed(std::move(full.error()));
  auto flags = plan_flags(path, base, local, web, *full);
  if (!flags) return Outcome::failed(std::move(flags.error()));
  return carry_out(plan_action(base, local, web, folder_.mode, *flags), path, base, local, web, *full,
                   flags->web_changed);
}

// The facts plan_action reads, the costly ones only where it reads them. The
// error is a failed look at two files met for the first time.
std::expected<PlanFlags, SyncError> Pass::plan_flags(const PathKey& path, const BaseEntry* base,
                                                     const LocalItem* local, const WebItem* web,
                                                     const fs::path& full) const {
  PlanFlags flags;
  flags.web_changed = item_changed(session_, base, web);
  flags.guard = guard_;
  flags.web_guard = web_guard_;
  flags.restore_missing = options_.restore_missing;
  flags.upload_new_only = folder_.upload_new_only;
  flags.uploads_paused = report_.uploads_paused;
  const CostlyFacts costly = costly_facts(base, local, web, folder_.mode, flags.web_changed);
  if (costly.adopted) {
    auto adopted = adoptions_.adopt(session_, path, *web, *local, full, cancel_);
    if (!adopted) return std::unexpected(std::move(adopted.error()));
    flags.adopted = *adopted;
  }
  // The time must match to the millisecond here (what a pass sends or
  // fetches does), since a new save of the same size soon after is a real change.
  if (costly.same_version) flags.same_version = same_version(*web, *local);
  // A folder's own time also moves when a pass that ended before the folder's
  // turn removed what was in it: its time counts only while it holds what no
  // pass removes.
  if (costly.folder_changed)
    flags.folder_changed = folder_has_changes(path, base_.entries, local_) ||
                           (local_changed(base, local) && holds_unsynced_items(path, full));
  return flags;
}

Outcome Pass::carry_out(Action action, const PathKey& path, const BaseEntry* base, const LocalItem* local,
                        const WebItem* web, const fs::path& full, bool web_changed) {
  switch (action) {
    case Action::nothing:
      return Outcome::nothing();
    case Action::keep:
      return Outcome::keep();
    case Action::record: {
      // A v2 signature found unchanged is the node's own: recording it needs no second derivation.
      const ShortText* same_sig =
          base != nullptr && !web_changed && base->remote_sig.starts_with("v2:") ? &base->remote_sig : nullptr;
      return record(*web, *local, same_sig);
    }
    case Action::download:
      return download_now(path, *web, ExpectedLocal{local->size, local->mtime_ms});
    case Action::download_missing:
      return download_now(path, *web, std::nullopt);
    case Action::queue_download:
      jobs_.push_back(TransferJob::download(path));
      return Outcome::nothing();
    case Action::upload_new:
      return upload_new(path, *local, full);
    case Action::replace_on_web:
      return replace_on_web(path, *web, full);
    case Action::restore:
      return restore(path, *local, *web);
    case Action::conflict:
      return conflict(path, *web, full);
    case Action::keep_both_on_web:
      return keep_both_on_web(path, full);
    case Action::trash_on_web:
      return trash_on_web(path, *web);
    case Action::remove_here:
      return remove_here(path, *local);
  }
  return Outcome::keep();
}

// Downloads now and counts it; the records of a file, and a kept copy, go to the report.
Outcome Pass::download_now(const PathKey& path, const WebItem& web, std::optional<ExpectedLocal> expected) {
  auto done = download_file(session_, folder_, options_.free_space, path, web, cancel_, expected);
  if (!done) return Outcome::failed(std::move(done.error()));
  ++report_.downloaded;
  if (!web.is_dir()) record_event(report_, ActivityKind::downloaded, path);
  return Outcome::with(record_download(report_, path, std::move(*done)));
}

Outcome Pass::upload_new(const PathKey& path, const LocalItem& local, const fs::path& full) {
  if (local.is_dir) {
    next_new_folder_ = NewFolder{&path, nullptr, full, local.mtime_ms};
    return Outcome::later();
  }
  // A file found changed by remove_here comes here too: while uploads are
  // paused it waits for a later pass.
  if (!report_.uploads_paused) jobs_.push_back(TransferJob::upload(path, local.mtime_ms, local.size));
  return Outcome::nothing();
}

Outcome Pass::replace_on_web(const PathKey& path, const WebItem& web, const fs::path& full) {
  auto node = web_node(web);
  if (!node) return Outcome::failed(std::move(node.error()));
  auto sent = replace_file(session_, web.node.parent_id(), *node, full, cancel_);
  if (!sent) return Outcome::failed(std::move(sent.error()));
  ++report_.uploaded;
  record_event(report_, ActivityKind::uploaded, path);
  return Outcome::with(std::move(*sent));
}

// The web version wins over a local change; with a recycler the user's
// version goes to the trash first, or stays beside as a conflicted copy where
// the trash refuses it.
Outcome Pass::restore(const PathKey& path, const LocalItem& local, const WebItem& web) {
  if (!folder_.recycle) return download_now(path, web, ExpectedLocal{local.size, local.mtime_ms});
  auto put_away = recycle_or_keep_aside(folder_.local_path, path, folder_.recycle);
  if (!put_away) return Outcome::failed(std::move(put_away.error()));
  if (*put_away) {
    ++report_.conflicts;
    record_event(report_, ActivityKind::conflict, path,
                 fmt::format("The trash refused your version; it is kept as {}", (*put_away)->relative_path));
  }
  return download_now(path, web, std::nullopt);
}

// Counts and records the conflict, then renames the local version to its
// conflicted-copy name and sends it up as a new web file beside the web's.
std::optional<SyncError> Pass::keep_local_version(const PathKey& path, const fs::path& full) {
  ++report_.conflicts;
  record_event(report_, ActivityKind::conflict, path);
  auto kept = keep_both(session_, folder_.local_path, path, full, web_folder_ids_);
  if (!kept) return std::move(kept.error());
  return std::nullopt;
}

Outcome Pass::conflict(const PathKey& path, const WebItem& web, const fs::path& full) {
  // The local version is renamed only once the web one is known to read.
  if (auto node = web_node(web); !node) return Outcome::failed(std::move(node.error()));
  if (auto failed = keep_local_version(path, full)) return Outcome::failed(std::move(*failed));
  auto done = download_file(session_, folder_, options_.free_space, path, web, cancel_, std::nullopt);
  if (!done) return Outcome::failed(std::move(done.error()));
  return Outcome::with(record_download(report_, path, std::move(*done)));
}

// Both changed in a backup: the local version goes up beside the web's, which
// stays under the item's own name (this mode never fetches it). The path is
// then a web-only item here.
Outcome Pass::keep_both_on_web(const PathKey& path, const fs::path& full) {
  if (auto failed = keep_local_version(path, full)) return Outcome::failed(std::move(*failed));
  return Outcome::nothing();
}

// A web folder goes to the trash only when nothing below it on the web is new
// or changed since the last pass: trashing it would take another device's new
// work with it. Its unchanged known items are then trashed one by one.
Outcome Pass::trash_on_web(const PathKey& path, const WebItem& web) {
  if (web.is_dir() && web_has_news_below(path)) return Outcome::nothing();
  if (auto trashed = trash_nodes(session_.client, web.node.id()); !trashed)
    return Outcome::failed(SyncError::from_api(std::move(trashed.error())));
  ++report_.trashed_remote;
  if (!web.is_dir()) record_event(report_, ActivityKind::trashed_remote, path);
  return Outcome::nothing();
}

bool Pass::web_has_news_below(std::string_view folder) const {
  std::string prefix(folder);
  prefix += '/';
  for (const auto& [path, item] : web_) {
    if (!path.starts_with(prefix)) continue;
    const BaseEntry* entry = find_in(base_.entries, path);
    if (entry == nullptr || entry->node_id != item.node.id() || item_changed(session_, entry, &item)) return true;
  }
  return false;
}

// The web copy is gone: the local item goes too, but only what the pass knows.
// A file must still be as the scan saw it (a later edit is a local change);
// a folder is removed at the end of the plan, and only when nothing is left
// in it (ignored files, never-synced names, links and new items stay).
Outcome Pass::remove_here(const PathKey& path, const LocalItem& local) {
  if (local.is_dir) {
    emptied_folders_.push_back(path);
    return Outcome::nothing();
  }
  auto removed = remove_file_if_unchanged(folder_.local_path, path, local.mtime_ms, local.size, folder_.recycle);
  if (!removed) return Outcome::failed(std::move(removed.error()));
  switch (removed->kind) {
    case RemoveOutcome::Kind::gone:
      return Outcome::nothing();
    case RemoveOutcome::Kind::changed:
      // Saved since the scan: a local change, never a removal.
      if (folder_.mode == SyncMode::sync && removed->now.kind == platform::EntryKind::file) {
        auto full = resolve_local_path(folder_.local_path, path);
        if (!full) return Outcome::failed(std::move(full.error()));
        return upload_new(path, LocalItem{removed->now.mtime_ms, removed->now.size, false}, *full);
      }
      return Outcome::keep();
    case RemoveOutcome::Kind::removed:
      break;
  }
  ++report_.removed_local;
  record_event(report_, ActivityKind::removed_local, path);
  return Outcome::nothing();
}

// Whether the local folder holds anything the scan left out (ignored and
// never-synced names, links, unreadable entries): such a folder stays.
bool Pass::holds_unsynced_items(const PathKey& path, const fs::path& full) const {
  auto listing = platform::list_dir(full, false);
  if (!listing || listing->read_error) return true;
  return std::any_of(listing->entries.begin(), listing->entries.end(),
                     [&](const platform::DirEntry& entry) { return !local_.contains(join_relative(path, entry.name)); });
}

void Pass::remove_emptied_folders() {
  std::stable_sort(emptied_folders_.begin(), emptied_folders_.end(),
                   [](const PathKey& a, const PathKey& b) { return depth_of(a) > depth_of(b); });
  for (const PathKey& path : emptied_folders_) {
    auto removed = remove_empty_folder(folder_.local_path, path);
    if (removed && *removed) ++report_.removed_local;
  }
}

Outcome Pass::record(const WebItem& web, const LocalItem& local, const ShortText* same_sig) const {
  if (same_sig != nullptr)
    return Outcome::with(BaseEntry{web.node.id(), web.is_dir(), web.node.seq(), *same_sig, local.mtime_ms, local.size});
  auto signature = item_signature(session_, web);
  if (!signature) return Outcome::failed(std::move(signature.error()));
  return Outcome::with(
      BaseEntry{web.node.id(), web.is_dir(), web.node.seq(), std::move(*signature), local.mtime_ms, local.size});
}

bool Pass::same_version(const WebItem& web, const LocalItem& local) const {
  auto node = web_node(web);
  if (!node) return false;  // what is done with it instead reads it again and fails there
  auto meta = node_metadata(session_, node->meta);
  return meta && meta->size == local.size && meta->mtime >= 1 && meta->mtime == local.mtime_ms;
}

// Makes the queued web folders, those under a known web folder side by side
// (one depth at a time, so no two make the same parent) and the rest one after
// another, and records each in plan order. False stops the plan.
bool Pass::make_new_folders() {
  if (new_folders_.empty()) return true;
  const auto parent_known = [&](const NewFolder& f) {
    const std::string_view path = *f.path;
    const auto last = path.rfind('/');
    return last == std::string_view::npos || web_folder_ids_.contains(std::string(path.substr(0, last)));
  };
  std::vector<std::size_t> together;
  std::vector<std::size_t> in_turn;
  for (std::size_t i = 0; i < new_folders_.size(); ++i)
    (parent_known(new_folders_[i]) ? together : in_turn).push_back(i);

  std::vector<Outcome> outcomes(new_folders_.size());
  const auto make = [&](std::size_t i) {
    if (cancelled()) {
      outcomes[i] = Outcome::failed(SyncError::cancelled());
      return;
    }
    const NewFolder& f = new_folders_[i];
    auto made = upload_new_item(session_, *f.path, f.full, f.mtime_ms, true, web_folder_ids_, cancel_);
    outcomes[i] = made ? Outcome::with(std::move(*made)) : Outcome::failed(std::move(made.error()));
  };
  for_each_on_workers(together.size(), [&](std::size_t k) { make(together[k]); });
  for (const std::size_t i : in_turn) make(i);

  bool go_on = true;
  for (std::size_t i = 0; i < new_folders_.size(); ++i) {
    if (outcomes[i].kind == Outcome::Kind::entry) ++report_.uploaded;
    // Every folder made is recorded, even after one that stops the plan.
    if (!apply(*new_folders_[i].path, new_folders_[i].base, std::move(outcomes[i]))) go_on = false;
  }
  new_folders_.clear();
  return go_on;
}

bool Pass::apply(const PathKey& path, const BaseEntry* base, Outcome outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::nothing:
      return true;
    case Outcome::Kind::keep:
      keep_base(path, base);
      return true;
    case Outcome::Kind::entry:
      if (outcome.entry.is_dir) web_folder_ids_.insert_or_assign(path.str(), outcome.entry.node_id);
      put_entry(path, base, std::move(outcome.entry));
      return true;
    case Outcome::Kind::later:
      next_new_folder_->base = base;
      new_folders_.push_back(std::move(*next_new_folder_));
      next_new_folder_.reset();
      return true;
    case Outcome::Kind::error: {
      bool go_on = false;
      if (outcome.error.is_cancelled()) report_.stopped = true;
      else go_on = !user_message(report_, path, outcome.error);
      keep_base(path, base);
      return go_on;
    }
  }
  return true;
}

}  // namespace

std::expected<SyncReport, SyncError> sync_pass(const UserSession& session, const SyncFolder& folder,
                                               const SyncOptions& options,
                                               std::shared_ptr<SyncProgress> progress) {
  Pass pass(session, folder, options, std::move(progress));
  return pass.run();
}

bool folder_has_changes(std::string_view folder, const Entries& base, const LocalScan& local) {
  for (const auto& [path, item] : local) {
    if (path.size() <= folder.size() || !is_same_or_below(path, folder)) continue;
    const auto entry = base.find(path);
    if (entry == base.end()) return true;
    if (!item.is_dir && (item.mtime_ms != entry->second.local_mtime_ms || item.size != entry->second.local_size))
      return true;
  }
  return false;
}

std::uint64_t missing_count(const Entries& base, const LocalScan& local, const ProblemPaths& problem_paths) {
  std::uint64_t n = 0;
  for (const auto& [path, entry] : base)
    if (!local.contains(path) && !is_below_any(path, problem_paths)) ++n;
  return n;
}

std::uint64_t web_missing_count(const Entries& base, const WebTree& web, const ProblemPaths& problem_paths) {
  std::uint64_t n = 0;
  for (const auto& [path, entry] : base)
    if (!web.contains(path) && !is_below_any(path, problem_paths)) ++n;
  return n;
}

bool guard_trips(std::uint64_t missing, std::uint64_t total) {
  return missing > kGuardMinMissing && missing * 100 >= total * 50;
}

bool settle_ready(const std::string& key, std::int64_t mtime_ms, std::uint64_t size,
                  std::chrono::milliseconds settle_time, std::uint64_t pass_id, Clock::time_point now) {
  std::lock_guard lock(g_settle_mu);
  const auto it = g_settle.find(key);
  if (it == g_settle.end()) {
    g_settle.emplace(key, SettleEntry{mtime_ms, size, pass_id, now, now});
    return false;
  }
  SettleEntry& entry = it->second;
  entry.pass_id = pass_id;
  if (entry.mtime_ms == mtime_ms && entry.size == size) {
    if (now - entry.last_change >= settle_time) return true;
  } else {
    entry.mtime_ms = mtime_ms;
    entry.size = size;
    entry.last_change = now;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(now - entry.first_seen) > kSettleLongest;
}

bool settle_would_pass(const std::string& key, std::int64_t mtime_ms, std::uint64_t size,
                       std::chrono::milliseconds settle_time, Clock::time_point now) {
  std::lock_guard lock(g_settle_mu);
  const auto it = g_settle.find(key);
  if (it == g_settle.end()) return false;
  const SettleEntry& entry = it->second;
  if (entry.mtime_ms == mtime_ms && entry.size == size && now - entry.last_change >= settle_time) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - entry.first_seen) > kSettleLongest;
}

void prune_settle_registry(std::string_view prefix, std::uint64_t pass_id) {
  std::lock_guard lock(g_settle_mu);
  std::erase_if(g_settle, [&](const auto& kv) { return kv.first.starts_with(prefix) && kv.second.pass_id != pass_id; });
}

}  // namespace sarvo::core::sync
