/*
 * Tracks how far a sync run has come and queues activity events for a reader to collect.
 * begin_progress starts a record; worker threads then call start_item, report_bytes and
 * finish_item, and fold_locked sums their transfers into that record. Transfers are keyed by
 * thread id, so each thread has at most one and must make these calls itself. Where info_mu_ and
 * transfers_mu_ are held together, info_mu_ is taken first; events have their own lock.
 */
#include "core/src/progress.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

namespace sarvo::core {
namespace {

// Indexed by the numeric value of ActivityKind, so the order must follow the enumerators. The last
// entry doubles as the answer for values out of range.
constexpr std::array<std::string_view, 8> kKindNames = {
    "downloaded", "uploaded", "removed_local", "trashed_remote", "conflict", "error", "moved", "other"};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left above a, because a + b itself could wrap around.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// One transfer's finished share in thousandths, capped at 1000; 0 for a total of 0.
std::uint32_t permille(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  __extension__ using Wide = unsigned __int128;  // done x 1000 may not fit in 64 bits
  const Wide share = static_cast<Wide>(std::min(done, total)) * 1000 / total;
  return static_cast<std::uint32_t>(share);
}

std::string_view last_segment(std::string_view relative_path) {
  const auto slash = relative_path.rfind('/');
  return slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
}

}  // namespace

std::string_view activity_kind_name(ActivityKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kKindNames.size() ? kKindNames[index] : kKindNames.back();
}

ActivityKind activity_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<ActivityKind>(i);
  }
  return ActivityKind::other;
}

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // A time before 1970 would turn into a huge number when cast to unsigned.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::uint64_t now_unix_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

// Old transfers go first, so that a later fold does not count them in the new record.
void SyncProgress::begin_progress(std::string_view verb, std::uint32_t total) {
  {
    std::lock_guard lock(transfers_mu_);
    transfers_.clear();
  }
  const std::uint64_t since = now_unix_secs();
  ProgressInfo fresh;
  fresh.verb = std::string(verb);
  fresh.total = total;
  fresh.since = since;
  std::lock_guard lock(info_mu_);
  info_ = std::move(fresh);
}

void SyncProgress::clear_progress() {
  {
    std::lock_guard lock(transfers_mu_);
    transfers_.clear();
  }
  std::lock_guard lock(info_mu_);
  info_.reset();
}

// Each lock is released before refresh_progress, which takes both itself. The current name is
// shared, so the thread that started last sets it.
void SyncProgress::start_item(std::string_view relative_path) {
  {
    std::lock_guard lock(transfers_mu_);
    transfers_.erase(std::this_thread::get_id());
  }
  {
    std::lock_guard lock(info_mu_);
    if (info_) info_->current = std::string(last_segment(relative_path));
  }
  refresh_progress();
}

void SyncProgress::report_bytes(std::uint64_t done, std::uint64_t total) {
  {
    std::lock_guard lock(transfers_mu_);
    // Replaces the earlier figures, so done is a running total and not an increment.
    transfers_[std::this_thread::get_id()] = {done, total};
  }
  refresh_progress();
}

void SyncProgress::finish_item() {
  // Both locks span the whole step, so info() cannot show the item as finished while its share is
  // still in partial_permille.
  std::lock_guard info_lock(info_mu_);
  std::lock_guard transfers_lock(transfers_mu_);
  transfers_.erase(std::this_thread::get_id());
  if (info_) {
    info_->done += 1;
    fold_locked();
  }
}

void SyncProgress::refresh_progress() {
  std::lock_guard info_lock(info_mu_);
  std::lock_guard transfers_lock(transfers_mu_);
  if (info_) fold_locked();
}

// The caller must hold both locks and have checked that info_ is set.
void SyncProgress::fold_locked() {
  ProgressInfo& info = *info_;
  if (transfers_.empty()) {
    info.current_bytes_done.reset();
    info.current_bytes_total.reset();
    info.active = 0;
    info.partial_permille = 0;
    return;
  }
  std::uint64_t done_sum = 0;
  std::uint64_t total_sum = 0;
  std::uint32_t share_sum = 0;
  for (const auto& [thread, bytes] : transfers_) {
    done_sum = saturating_add(done_sum, bytes.first);
    total_sum = saturating_add(total_sum, bytes.second);
    // A sum, not an average: transfers at 500 and 750 give 1250, one and a quarter items.
    share_sum += permille(bytes.first, bytes.second);
  }
  info.current_bytes_done = done_sum;
  info.current_bytes_total = total_sum;
  info.active = static_cast<std::uint32_t>(transfers_.size());
  info.partial_permille = share_sum;
}

void SyncProgress::push_event(ActivityEvent event) {
  std::lock_guard lock(events_mu_);
  pending_events_.push_back(std::move(event));
}

std::vector<ActivityEvent> SyncProgress::take_events() {
  std::vector<ActivityEvent> taken;
  std::lock_guard lock(events_mu_);
  // Swapping with an empty vector keeps the lock short and hands over each event once.
  taken.swap(pending_events_);
  return taken;
}

std::optional<ProgressInfo> SyncProgress::info() const {
  std::lock_guard lock(info_mu_);
  return info_;
}

}  // namespace sarvo::core
