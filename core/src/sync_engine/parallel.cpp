#include "core/src/sync_engine/parallel.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/src/sync_engine/conflicts.h"
#include "core/src/sync_engine/local_scan.h"

namespace sarvo::core::sync {
namespace {

std::atomic<std::int64_t> g_checkpoint_ms{60'000};

// Unbounded, many senders, one receiver. receive() gives nothing once every
// sender has gone and the queue is empty.
class ResultChannel {
 public:
  explicit ResultChannel(std::size_t senders) : senders_(senders) {}

  void send(TransferResult result) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(result));
    }
    ready_.notify_one();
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
    ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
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
};

bool is_set(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

bool is_auth_error(const SyncError& error) {
  if (error.kind == SyncError::Kind::Api) return is_auth_failure(error.api);
  return error.kind == SyncError::Kind::Session && error.session.kind == SessionError::Kind::Api &&
         is_auth_failure(error.session.api);
}

TransferOutcome run_job(Phase& phase, const TransferJob& job) {
  if (phase.rejected.load() || is_set(phase.cancel)) return TransferSkipped{};
  if (job.kind == TransferJob::Kind::upload) {
    if (phase.storage_full.load()) return TransferSkipped{};
    auto local = resolve_local_path(phase.folder.local_path, job.relative_path);
    if (!local) return std::move(local.error());
    auto entry = upload_new_item(phase.session, job.relative_path, *local, job.local_mtime_ms,
                                 job.is_dir, phase.known, phase.cancel);
    if (!entry) return std::move(entry.error());
    return DownloadOutcome{std::move(*entry), std::nullopt};
  }
  const auto item = phase.web.find(job.relative_path);
  if (item == phase.web.end())
    return SyncError::state(fmt::format("{}: no longer on the web", job.relative_path));
  auto outcome = download_file(phase.session, phase.folder, phase.options.free_space, job.relative_path,
                               item->second, phase.cancel, std::nullopt);
  if (!outcome) return std::move(outcome.error());
  return std::move(*outcome);
}

void worker(Phase& phase) {
  for (;;) {
    const std::size_t index = phase.next.fetch_add(1);
    if (index >= phase.jobs.size()) break;
    const TransferJob& job = phase.jobs[index];
    if (phase.progress != nullptr) phase.progress->start_item(job.relative_path);
    TransferOutcome outcome = run_job(phase, job);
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

TransferJob TransferJob::upload(std::string relative_path, std::int64_t local_mtime_ms,
                                std::uint64_t local_size, bool is_dir) {
  return TransferJob{Kind::upload, std::move(relative_path), local_mtime_ms, local_size, is_dir};
}

TransferJob TransferJob::download(std::string relative_path) {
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
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        threads.emplace_back([&phase] { worker(phase); });
      } catch (const std::exception& e) {
        // A phase whose workers cannot all start would wait for them forever.
        std::fprintf(stderr, "internal error: cannot start a transfer worker: %s\n", e.what());
        std::abort();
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

}  // namespace sarvo::core::sync
