/*
 * Decides whether a local and a web file at one path are the same file. first_met_pairs collects
 * the candidates, check compares the small ones on worker threads and stores each result under its
 * path, and adopt answers from those results or judges the pair on the spot. The maps have no
 * lock, so check must have returned before adopt is called.
 */
#include "core/src/sync_engine/adoption.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "core/src/api.h"
#include "core/src/download.h"
#include "core/src/sync_engine/parallel.h"
#include "platform/file_stream.h"

namespace sarvo::core::sync {
namespace {

namespace fs = std::filesystem;
using Verdict = std::expected<bool, SyncError>;

// The local file is read and compared in pieces of this size.
constexpr std::size_t kCompareBlock = 64 * 1024;

// A null flag means the work cannot be cancelled.
bool is_set(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(std::memory_order_acquire); }

// Singles out the failure that would meet the other pairs too, as they are fetched with the same
// session.
bool rejects_sign_in(const SyncError& error) {
  return error.session() != nullptr && error.api() != nullptr && is_auth_failure(*error.api());
}

// Metadata goes first: a mismatch is answered without fetching a chunk or opening the local file.
Verdict look(const UserSession& session, const fs::path& root, const AdoptionPair& pair,
             const std::atomic<bool>* cancel) {
  if (!adoptable_by_metadata(session, *pair.web, *pair.local)) return false;
  auto full = resolve_local_path(root, *pair.path);
  if (!full) return std::unexpected(std::move(full.error()));
  return same_small_content(session, *pair.web, *full, cancel);
}

}  // namespace

bool adoptable_by_metadata(const UserSession& session, const WebItem& web, const LocalItem& local) {
  auto node = web_node(web);
  if (!node) return false;  // what is done with it instead reads it again and fails there
  auto meta = node_metadata(session, node->meta);
  // With a web time of 10000, local times from 8000 to 12000 pass. The lower bound of 1 shuts out
  // a missing time, which reads as 0 and would otherwise match a local time of 1500.
  return meta && meta->size == local.size && meta->mtime >= 1 &&
         std::llabs(meta->mtime - local.mtime_ms) <= kAdoptTimeSlackMs;
}

Verdict same_small_content(const UserSession& session, const WebItem& web, const fs::path& full,
                           const std::atomic<bool>* cancel) {
  std::string chunk;
  if (web.node.chunk_count() > 0) {
    auto node = web_node(web);
    if (!node) return std::unexpected(std::move(node.error()));
    auto fetched = fetch_plain_chunk(session, *node, 0, cancel);
    if (!fetched) return std::unexpected(SyncError::from_session(std::move(fetched.error())));
    chunk = std::move(*fetched);
  }
  auto file = platform::InputFile::open(full);
  if (!file) return std::unexpected(SyncError::from_code(file.error(), full.string()));
  std::vector<std::uint8_t> block(kCompareBlock);
  std::size_t at = 0;
  for (;;) {
    auto got = file->read_full(block);
    if (!got) return std::unexpected(SyncError::from_code(got.error(), full.string()));
    // The size test comes first: it keeps memcmp inside the chunk and `at` from passing
    // chunk.size(), so the subtraction cannot wrap.
    if (*got > chunk.size() - at || std::memcmp(chunk.data() + at, block.data(), *got) != 0) return false;
    at += *got;
    // A short read is the end of the file. A file of 100000 bytes gives 65536 and then 34464; one
    // of exactly 65536 needs a second read, which gives 0.
    if (*got < block.size()) break;
  }
  // False when the file ended early and holds only the beginning of the chunk.
  return at == chunk.size();
}

std::vector<AdoptionPair> first_met_pairs(
    const PathMap<BaseEntry>& base, const LocalScan& local, const WebTree& web,
    const ProblemPaths& problem_paths, const std::function<bool(std::string_view, const LocalItem&)>& decided_now) {
  std::vector<AdoptionPair> pairs;
  for (const auto& [path, l] : local) {
    if (l.is_dir || base.contains(path)) continue;
    const auto w = web.find(path);
    if (w == web.end() || w->second.is_dir() || is_below_any(path, problem_paths) || !decided_now(path, l)) continue;
    // The pointers lead into `local` and `web`, so both must outlive the pairs and keep these
    // entries.
    pairs.push_back(AdoptionPair{&path, &w->second, &l});
  }
  return pairs;
}

void AdoptionChecks::check(const UserSession& session, const fs::path& root, const std::vector<AdoptionPair>& pairs,
                           SyncProgress* progress, const std::atomic<bool>* cancel) {
  std::vector<const AdoptionPair*> todo;
  // Larger files are left out, as adopt judges them by metadata alone.
  for (const AdoptionPair& pair : pairs)
    if (pair.web->node.chunk_count() <= 1) todo.push_back(&pair);
  if (todo.empty()) return;

  std::optional<ProgressInfo> before;
  if (progress != nullptr) {
    before = progress->info();
    begin_progress(*progress, "Comparing", static_cast<std::uint32_t>(todo.size()));
  }
  // Each slot is written by the worker that took it; failures are few and share one lock.
  enum class Found : std::uint8_t { not_looked, same, different };
  // One byte for each pair, so workers can write neighbouring slots without a lock;
  // std::vector<bool> packs its flags together and would not allow that.
  std::vector<Found> found(todo.size(), Found::not_looked);
  std::mutex failed_mu;
  std::vector<std::pair<std::size_t, SyncError>> failed;  // guarded by failed_mu
  std::atomic<bool> rejected{false};
  for_each_on_workers(todo.size(), [&](std::size_t k) {
    const AdoptionPair& pair = *todo[k];
    if (progress != nullptr) start_item(*progress, *pair.path);
    // A skipped pair still starts and finishes its item, so the progress shown covers the whole
    // total. Looks already running when `rejected` is set go on to their end.
    if (!rejected.load() && !is_set(cancel)) {
      auto verdict = look(session, root, pair, cancel);
      if (verdict) {
        found[k] = *verdict ? Found::same : Found::different;
      } else if (!verdict.error().is_cancelled()) {  // a look cut short by cancelling is no verdict
        if (rejects_sign_in(verdict.error())) rejected.store(true);
        std::lock_guard lock(failed_mu);
        failed.emplace_back(k, std::move(verdict.error()));
      }
    }
    if (progress != nullptr) finish_item(*progress);
  });
  // The workers are done, so no lock is needed from here on. A pair skipped or cut short by
  // cancelling gets no entry in either map, and adopt then looks at it itself.
  for (std::size_t k = 0; k < todo.size(); ++k)
    if (found[k] != Found::not_looked) verdicts_.insert_or_assign(*todo[k]->path, found[k] == Found::same);
  for (auto& [k, error] : failed) failures_.insert_or_assign(*todo[k]->path, std::move(error));
  if (progress != nullptr) {
    if (before) begin_progress(*progress, before->verb, before->total);
    else clear_progress(*progress);
  }
}

Verdict AdoptionChecks::adopt(const UserSession& session, std::string_view path, const WebItem& web,
                              const LocalItem& local, const fs::path& full, const std::atomic<bool>* cancel) const {
  if (web.node.chunk_count() <= 1) {
    // The stored answer is given without looking at `web` or `local` again, so they must be the
    // items check saw. A stored failure is returned as it was, without another attempt.
    if (const auto it = verdicts_.find(path); it != verdicts_.end()) return it->second;
    if (const auto it = failures_.find(path); it != failures_.end()) return std::unexpected(it->second);
  }
  if (!adoptable_by_metadata(session, web, local)) return false;
  // Equal size and time on a file of several chunks (over 8 MiB) are strong
  // evidence, and comparing would mean downloading everything a folder met
  // again holds.
  if (web.node.chunk_count() > 1) return true;
  return same_small_content(session, web, full, cancel);
}

}  // namespace sarvo::core::sync
