/*
 * Turns the service's snapshot into short display texts and a few yes-or-no answers for the
 * screens. Times, sizes and character counts are the building blocks; status_line picks the
 * headline, and progress_detail joins file name, byte counts and time_left into one line. Lengths
 * are counted in characters rather than bytes, so shortening does not split a UTF-8 sequence. The
 * user's pause and the sync run's own paused state are separate inputs and lead to different
 * answers.
 */
#include "ui/src/format.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/src/text.h"

namespace sarvo::ui {
namespace {

using syncd::ActivityKind;
using syncd::SyncStatus;

// Byte offsets where each scalar value of valid UTF-8 starts.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  // Bytes of the form 10xxxxxx continue a character, so "aé", three bytes long, gives the starts 0
  // and 1.
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

// The last `n` characters of `text`.
std::string_view last_chars(std::string_view text, const std::vector<std::size_t>& starts, std::size_t n) {
  if (n >= starts.size()) return text;
  return text.substr(starts[starts.size() - n]);
}

bool looks_offline(const std::string& note) {
  // Lower-casing first lets the words match in any case, anywhere in the note.
  const std::string lower = core::to_lower_full(note);
  for (std::string_view word : {"network error", "dns", "connection", "timed out"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string relative_time(std::uint64_t s) {
  if (s < 10) return "just now";
  if (s < 60) return fmt::format("{} s ago", s);
  // Integer division drops the remainder: 3599 s is still "59 min ago".
  if (s < 3'600) return fmt::format("{} min ago", s / 60);
  if (s < 86'400) return fmt::format("{} h ago", s / 3'600);
  return fmt::format("{} d ago", s / 86'400);
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1'024) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 4> kUnits{"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1'024;
  std::size_t unit = 0;
  // The unit stops at TB, so larger sizes only grow in number.
  while (value >= 1'024 && unit + 1 < kUnits.size()) {
    value /= 1'024;
    ++unit;
  }
  // The decimals follow the unrounded value: 1536 bytes is 1.5 and shows as "1.50 KB", 12595 bytes
  // shows as "12.3 KB".
  const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return fmt::format("{:.{}f} {}", value, decimals, kUnits[unit]);
}

std::string ellipsize_middle(std::string_view text, std::size_t n) {
  const auto starts = char_starts(text);
  // Below 3 there is no room for the dots, so the text stays whole even when it is longer than n.
  if (starts.size() <= n || n < 3) return std::string(text);
  // For n = 10 the tail gets 3 characters and the head 4, which with the dots makes 10. When n - 3
  // is odd, the head takes the extra one.
  const std::size_t tail = (n - 3) / 2;
  const std::size_t head = n - tail - 3;
  return fmt::format("{}...{}", text.substr(0, starts[head]), last_chars(text, starts, tail));
}

std::optional<std::string> time_left(const syncd::ProgressInfo& p, std::uint64_t now_unix) {
  // A clock behind the start gives 0 instead of wrapping round the unsigned subtraction.
  const std::uint64_t elapsed = now_unix > p.since ? now_unix - p.since : 0;
  // This also guarantees a nonzero divisor and a positive number of items left below.
  if (elapsed <= 7 || p.done <= 4 || p.done >= p.total) return std::nullopt;
  // The average time per finished item is applied to the rest: 60 s for 10 of 40 items is 6 s
  // each, so 180 s remain and the text is "about 3 min left".
  const double remaining = static_cast<double>(elapsed) / p.done * (p.total - p.done);
  if (remaining < 90) return "less than a minute left";
  return fmt::format("about {} min left", static_cast<long long>(std::round(remaining / 60)));
}

StatusLine status_line(const syncd::DaemonStatus& s) {
  // Tested before the runner, so a paused folder reads "Paused" even when nothing is running for
  // it.
  if (s.paused && s.saved_path) return {"Paused", colour::kMuted};
  if (!s.syncing_path) return {"Not syncing", colour::kMuted};
  // A missing status counts as idle and is judged by the problem list below.
  const SyncStatus state = s.sync_status.value_or(SyncStatus::idle);
  switch (state) {
    case SyncStatus::syncing:
      // Without a total there is nothing to count against, and the general text is used. The
      // smaller of done and total keeps the line from reading "12 of 10".
      if (s.progress && s.progress->total > 0)
        return {fmt::format("{} {} of {}", s.progress->verb, std::min(s.progress->done, s.progress->total),
                            s.progress->total),
                colour::kLightAccent};
      return {"Checking for changes", colour::kLightAccent};
    // This is the sync run's own state, not the user's pause handled above. shows_guard_answers
    // tests for the same state.
    case SyncStatus::paused: return {"Needs attention", colour::kAmber};
    case SyncStatus::storage_full: return {"Storage full", colour::kAmber};
    case SyncStatus::over_limit: return {"Over storage limit", colour::kAmber};
    case SyncStatus::error:
      // Only the note tells a lost connection from other errors; without a note the error needs
      // attention.
      if (s.note && looks_offline(*s.note)) return {"Offline - will retry", colour::kMuted};
      return {"Needs attention", colour::kBanner};
    case SyncStatus::idle: break;
  }
  if (s.problems.empty()) return {"Up to date", colour::kLightAccent};
  if (s.problems.size() == 1) return {"1 file can't sync", colour::kAmber};
  return {fmt::format("{} files can't sync", s.problems.size()), colour::kAmber};
}

bool shows_progress(const syncd::DaemonStatus& s) {
  // An absent sync_status compares unequal to syncing, so the answer is then false.
  return s.progress && s.syncing_path && !s.paused && s.sync_status == SyncStatus::syncing;
}

float progress_fraction(const syncd::ProgressInfo& p) {
  if (p.total == 0) return 0;
  // The partial share counts as a fraction of one item: 3 done and 500 permille of a total of 10
  // fill 0.35 of the bar.
  const double done = p.done + p.partial_permille / 1000.0;
  return static_cast<float>(std::min(done / p.total, 1.0));
}

std::string progress_detail(const syncd::ProgressInfo& p, std::uint64_t now_unix) {
  std::string line;
  if (p.active >= 2) {
    line = fmt::format("{} files at once", p.active);
  } else if (p.current) {
    const auto starts = char_starts(*p.current);
    // Names of up to 38 characters stay whole. Longer ones become the dots and the last 35, again
    // 38 in all, which keeps the file name's end in view.
    line = starts.size() < 39 ? *p.current : fmt::format("...{}", last_chars(*p.current, starts, 35));
  }
  if (p.current_bytes_done && p.current_bytes_total && *p.current_bytes_total != 0)
    line += fmt::format("  ({} of {})", format_size(*p.current_bytes_done), format_size(*p.current_bytes_total));
  // The dash is added only when something stands before it.
  if (auto left = time_left(p, now_unix)) line += (line.empty() ? "" : "  -  ") + *left;
  return line;
}

bool shows_guard_answers(const syncd::DaemonStatus& s) {
  return s.guard_held && !s.paused && s.sync_status == SyncStatus::paused;
}

std::string_view kind_label(ActivityKind kind) {
  switch (kind) {
    case ActivityKind::downloaded: return "Downloaded";
    case ActivityKind::uploaded: return "Uploaded";
    case ActivityKind::removed_local: return "Removed here";
    case ActivityKind::trashed_remote: return "Moved to web trash";
    case ActivityKind::conflict: return "Kept both copies";
    case ActivityKind::error: return "Problem";
    case ActivityKind::moved: return "Renamed or moved";
    case ActivityKind::other: break;
  }
  // Serves both the kind "other" and a value outside the enumeration.
  return "Changed";
}

std::string_view mode_name(syncd::SyncMode mode) {
  switch (mode) {
    case syncd::SyncMode::download_only: return "Download only";
    case syncd::SyncMode::backup_only: return "Back up this folder";
    case syncd::SyncMode::sync: break;
  }
  return "Two-way sync";
}

bool activity_can_show(ActivityKind kind) {
  return kind != ActivityKind::removed_local && kind != ActivityKind::trashed_remote && kind != ActivityKind::error;
}

std::string folder_mode_line(syncd::SyncMode mode, std::size_t excluded_count) {
  std::string line(mode_name(mode));
  // One excluded folder gives "1 folder not synced", three give "3 folders not synced".
  if (excluded_count > 0 && mode != syncd::SyncMode::backup_only)
    line += fmt::format("  ·  {} folder{} not synced", excluded_count, excluded_count == 1 ? "" : "s");
  return line;
}

std::string plan_line(const syncd::DaemonStatus& s) {
  return fmt::format("{} plan  ·  {} of {} used", s.plan_name.value_or(""), format_size(s.used_bytes.value_or(0)),
                     format_size(s.quota_bytes.value_or(0)));
}

}  // namespace sarvo::ui
