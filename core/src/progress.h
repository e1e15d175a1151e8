// Progress and activity records: the one object through which a sync pass tells
// its watcher how far the current phase has got and what happened to each item.
// Shared by the pass, its transfer workers, the session and the service's reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sarvo::core {

struct ProgressInfo {
  std::string verb;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  std::optional<std::string> current;
  std::optional<std::uint64_t> current_bytes_done;
  std::optional<std::uint64_t> current_bytes_total;
  std::uint32_t active = 0;
  std::uint32_t partial_permille = 0;
  std::uint64_t since = 0;
  bool operator==(const ProgressInfo&) const = default;
};

enum class ActivityKind : std::uint8_t {
  downloaded = 0, uploaded, removed_local, trashed_remote, conflict, error, moved, other
};
[[nodiscard]] std::string_view activity_kind_name(ActivityKind kind);
// Unknown names read as `other`.
[[nodiscard]] ActivityKind activity_kind_from_name(std::string_view name);

struct ActivityEvent {
  std::uint64_t at = 0;
  ActivityKind kind = ActivityKind::other;
  std::string path;
  std::optional<std::string> detail;
  bool operator==(const ActivityEvent&) const = default;
};

// Whole seconds since 1970 (UTC), truncated; 0 for a clock before 1970.
[[nodiscard]] std::uint64_t now_unix_secs();
// The same rule applied to a given clock reading.
[[nodiscard]] std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when);

// Lock order: info_mu_ before transfers_mu_; events_mu_ is always taken alone.
class SyncProgress {
 public:
  void begin_progress(std::string_view verb, std::uint32_t total);
  void clear_progress();
  void start_item(std::string_view relative_path);   // calling thread's transfer
  void report_bytes(std::uint64_t done, std::uint64_t total);  // calling thread's transfer
  void finish_item();                                 // calling thread's transfer
  void refresh_progress();

  void push_event(ActivityEvent event);
  [[nodiscard]] std::vector<ActivityEvent> take_events();  // leaves the list empty
  [[nodiscard]] std::optional<ProgressInfo> info() const;  // a copy

 private:
  void fold_locked();  // needs info_mu_ and transfers_mu_

  mutable std::mutex events_mu_;
  std::vector<ActivityEvent> pending_events_;  // guarded by events_mu_
  mutable std::mutex info_mu_;
  std::optional<ProgressInfo> info_;  // guarded by info_mu_
  std::mutex transfers_mu_;
  std::map<std::thread::id, std::pair<std::uint64_t, std::uint64_t>> transfers_;  // guarded by transfers_mu_
};

// Free-function spellings of the operations, as the rest of the core calls them.
inline void begin_progress(SyncProgress& p, std::string_view verb, std::uint32_t total) { p.begin_progress(verb, total); }
inline void clear_progress(SyncProgress& p) { p.clear_progress(); }
inline void start_item(SyncProgress& p, std::string_view path) { p.start_item(path); }
inline void report_bytes(SyncProgress& p, std::uint64_t done, std::uint64_t total) { p.report_bytes(done, total); }
inline void finish_item(SyncProgress& p) { p.finish_item(); }
inline void refresh_progress(SyncProgress& p) { p.refresh_progress(); }

}  // namespace sarvo::core
