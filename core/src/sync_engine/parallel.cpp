#include "core/src/sync_engine/parallel.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/src/invariant.h"
#include "core/src/sync_engine/conflicts.h"
#include "core/src/sync_engine/local_scan.h"

namespace sarvo::core::sync {
namespace {

std::atomic<std::int64_t> g_checkpoint_ms{60'000};

// Unbounded, many senders, one receiver. receive() gives nothing once every
// sender has gone and the queue is empty. A result does not wake the receiver:
// it looks every millisecond, since waking a sleeping thread costs a sender
// more than the work it hands over when files are small.
class ResultChannel {
 public:
  explicit ResultChannel(std::size_t senders) : senders_(senders) {}

  void send(TransferResult result) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(result));
  }
  void sender_done() {
    {
      std::lock_guard lock(mu_);
      --senders_;
    }
    ready_.notify_one();
  }
  [[nodiscard]] std::optional<TransferResult> receive() {
    std::unique_lock lock(mu_);
    const auto ready = [&] { return !queue_.empty() || senders_ == 0; };
    while (!ready_.wait_for(lock, std::chrono::milliseconds(1), ready)) {
    }
    if (queue_.empty()) return std::nullopt;
    TransferResult result = std::move(queue_.front());
    queue_.pop_front();
    return result;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<TransferResult> queue_;  // guarded by mu_
  std::size_t senders_;               // guarded by mu_
};

// What the workers share for one phase; everything else they only read.
struct Phase {
  const UserSession& session;
  const SyncFolder& folder;
  const SyncOptions& options;
  const std::vector<TransferJob>& jobs;
  const WebTree& web;
  const WebFolderIds& known;
  SyncProgress* progress;
  const std::atomic<bool>* cancel;
  ResultChannel& channel;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> rejected{false};
  std::atomic<bool> storage_full{false};
  WebFolderMaker folders{session};  // the pass's missing web folders, each looked for once
};

bool is_set(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

bool is_auth_error(const SyncError& error) {
  return error.api() != nullptr && is_auth_failure(*error.api());
}

bool worth_reading_ahead(const TransferJob& job) {
  return job.kind == TransferJob::Kind::upload && !job.is_dir && job.local_size <= kReadAheadMax;
}

TransferOutcome run_job(Phase& phase, const TransferJob& job, std::optional<ReadAhead> ahead) {
  if (phase.rejected.load() || is_set(phase.cancel)) return TransferSkipped{};
  if (job.kind == TransferJob::Kind::upload) {
    if (phase.storage_full.load()) return TransferSkipped{};
    auto local = resolve_local_path(phase.folder.local_path, job.relative_path);
    if (!local) return std::move(local.error());
    auto entry = upload_new_item(phase.session, job.relative_path, *local, job.local_mtime_ms,
                                 job.is_dir, phase.known, phase.cancel, std::move(ahead), &phase.folders);
    if (!entry) return std::move(entry.error());
    return DownloadOutcome{std::move(*entry), std::nullopt};
  }
  const auto item = phase.web.find(job.relative_path);
  if (item == phase.web.end())
    return SyncError::state(fmt::format("{}: no longer on the web", job.relative_path.view()));
  auto outcome = download_file(phase.session, phase.folder, phase.options.free_space, job.relative_path,
                               item->second, phase.cancel, std::nullopt);
  if (!outcome) return std::move(outcome.error());
  return std::move(*outcome);
}

// Reads the small files of the upload jobs just past the ones the workers have
// taken, on a thread of its own, so that a worker's file is mostly read before
// its turn and the worker only makes its requests. It takes no job itself and
// makes no requests; a job it has not read yet is read by its worker as ever.
class ReadAheadPool {
 public:
  explicit ReadAheadPool(const Phase& phase) : phase_(phase), thread_([this] { run(); }) {}
  ReadAheadPool(const ReadAheadPool&) = delete;
  ReadAheadPool& operator=(const ReadAheadPool&) = delete;
  ~ReadAheadPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    read_.notify_all();
  }

  // For the worker that has just taken job `index`.
  [[nodiscard]] std::optional<ReadAhead> take(std::size_t index) {
    std::unique_lock lock(mu_);
    read_.wait(lock, [&] { return reading_ != index; });
    const auto it = ready_.find(index);
    if (it == ready_.end()) return std::nullopt;
    std::optional<ReadAhead> ahead = std::move(it->second);
    ready_.erase(it);
    return ahead;
  }

 private:
  // How far past the taken jobs files are read: enough that four workers do
  // not catch up between two looks, little enough to bound the memory held.
  static constexpr std::size_t kDepth = 16;

  void run() {
    std::size_t frontier = 0;  // every job before it was read or passed over
    std::unique_lock lock(mu_);
    while (!stop_) {
      const std::size_t taken = phase_.next.load();
      frontier = std::max(frontier, taken);
      if (frontier >= phase_.jobs.size() || phase_.rejected.load() || is_set(phase_.cancel)) return;
      if (frontier >= taken + kDepth) {
        // Far enough ahead: look again shortly rather than have every worker wake this thread.
        read_.wait_for(lock, std::chrono::milliseconds(1));
        continue;
      }
      const std::size_t index = frontier++;
      const TransferJob& job = phase_.jobs[index];
      if (!worth_reading_ahead(job)) continue;
      reading_ = index;  // set under the lock after `taken` was read, so no worker has it yet
      lock.unlock();
      std::optional<ReadAhead> ahead;
      if (auto local = resolve_local_path(phase_.folder.local_path, job.relative_path))
        ahead = read_ahead_new_item(phase_.session, job.relative_path, *local, phase_.known);
      lock.lock();
      reading_ = kNone;
      // A worker that took the job meanwhile waits in take() for this.
      if (ahead) ready_.emplace(index, std::move(*ahead));
      read_.notify_all();
    }
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const Phase& phase_;
  std::mutex mu_;
  std::condition_variable read_;
  std::map<std::size_t, ReadAhead> ready_;  // guarded by mu_
  std::size_t reading_ = kNone;             // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  std::jthread thread_;                     // last: started once the rest exists, joined first
};

void worker(Phase& phase, ReadAheadPool* pool) {
  for (;;) {
    const std::size_t index = phase.next.fetch_add(1);
    if (index >= phase.jobs.size()) break;
    const TransferJob& job = phase.jobs[index];
    std::optional<ReadAhead> ahead = pool != nullptr ? pool->take(index) : std::nullopt;
    if (phase.progress != nullptr) phase.progress->start_item(job.relative_path);
    TransferOutcome outcome = run_job(phase, job, std::move(ahead));
    if (const auto* error = std::get_if<SyncError>(&outcome)) {
      if (is_auth_error(*error)) phase.rejected.store(true);
      else if (is_quota_exceeded(*error)) phase.storage_full.store(true);
    }
    if (phase.progress != nullptr) phase.progress->finish_item();
    phase.channel.send(TransferResult{index, std::move(outcome)});
  }
  phase.channel.sender_done();
}

const char* phase_verb(const std::vector<TransferJob>& jobs) {
  const auto uploads = static_cast<std::size_t>(std::count_if(
      jobs.begin(), jobs.end(), [](const TransferJob& j) { return j.kind == TransferJob::Kind::upload; }));
  if (uploads == jobs.size()) return "Uploading";
  if (uploads == 0) return "Downloading";
  return "Syncing";
}

}  // namespace

TransferJob TransferJob::upload(PathKey relative_path, std::int64_t local_mtime_ms,
                                std::uint64_t local_size, bool is_dir) {
  return TransferJob{Kind::upload, std::move(relative_path), local_mtime_ms, local_size, is_dir};
}

TransferJob TransferJob::download(PathKey relative_path) {
  return TransferJob{Kind::download, std::move(relative_path), 0, 0, false};
}

std::chrono::milliseconds checkpoint_interval() {
  return std::chrono::milliseconds(g_checkpoint_ms.load());
}

void set_checkpoint_interval_for_tests(std::chrono::milliseconds interval) {
  g_checkpoint_ms.store(interval.count());
}

void run_transfers(const UserSession& session, const SyncFolder& folder, const SyncOptions& options,
                   std::vector<TransferJob> jobs, const WebTree& web, const WebFolderIds& known,
                   BaseState& base, SyncReport& report, SyncProgress* progress,
                   const std::atomic<bool>* cancel) {
  if (jobs.empty()) return;
  if (progress != nullptr)
    progress->begin_progress(phase_verb(jobs), static_cast<std::uint32_t>(jobs.size()));

  const std::size_t workers = std::min(jobs.size(), kMaxTransferWorkers);
  ResultChannel channel(workers);
  Phase phase{session, folder, options, jobs, web, known, progress, cancel, channel};
  phase.storage_full.store(report.uploads_paused);

  const auto interval = checkpoint_interval();
  auto last_checkpoint = std::chrono::steady_clock::now();
  {
    // Declared before the workers, so that it outlives them.
    std::optional<ReadAheadPool> pool;
    if (std::any_of(phase.jobs.begin(), phase.jobs.end(), worth_reading_ahead)) {
      try {
        pool.emplace(phase);
      } catch (const std::system_error&) {
        // Reading ahead only saves time: without its thread every worker reads its own files.
      }
    }
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        threads.emplace_back([&phase, &pool] { worker(phase, pool ? &*pool : nullptr); });
      } catch (const std::exception& e) {
        // A phase whose workers cannot all start would wait for them forever.
        fail_invariant(fmt::format("internal error: cannot start a transfer worker: {}", e.what()));
      }
    }

    while (auto result = channel.receive()) {
      const TransferJob& job = jobs[result->index];
      if (std::holds_alternative<TransferSkipped>(result->outcome)) {
        if (is_set(cancel)) report.stopped = true;
        continue;
      }
      if (auto* error = std::get_if<SyncError>(&result->outcome)) {
        if (error->is_cancelled()) report.stopped = true;
        else user_message(report, job.relative_path, *error);
        continue;
      }
      auto& outcome = std::get<DownloadOutcome>(result->outcome);
      const bool upload = job.kind == TransferJob::Kind::upload;
      ++(upload ? report.uploaded : report.downloaded);
      record_event(report, upload ? ActivityKind::uploaded : ActivityKind::downloaded, job.relative_path);
      base.entries[job.relative_path] = record_download(report, job.relative_path, std::move(outcome));
      const auto now = std::chrono::steady_clock::now();
      if (now - last_checkpoint >= interval) {
        (void)save_base_state(folder.state_path, base);
        last_checkpoint = now;
      }
    }
  }  // every worker has ended here
}

void for_each_on_workers(std::size_t count, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  const auto take = [&] {
    for (std::size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1)) work(k);
  };
  std::vector<std::jthread> helpers;
  const std::size_t threads = std::min(count, kMaxTransferWorkers);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(take);
    } catch (const std::system_error&) {
      break;  // the threads already started, and this one, do the rest
    }
  }
  take();
}

}  // namespace sarvo::core::sync
