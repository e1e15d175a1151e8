// The texts the status and account screens compute from the status snapshot:
// times, sizes, shortened paths, the one-line status with its colour, the
// progress bar's fill and the detail line under it. Pure functions of their
// arguments (the clock is passed in); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "syncd/src/protocol.h"
#include "ui/src/theme.h"

namespace sarvo::ui {

// "just now" below 10 s, then "{} s ago", "{} min ago", "{} h ago", "{} d ago"
// (whole units, remainder dropped).
[[nodiscard]] std::string relative_time(std::uint64_t seconds);

// "0 B", "512 B", then KB..TB with 2, 1 or 0 decimals below 10, below 100 and
// from 100 on ("1.50 GB", "12.3 KB", "1048576 TB").
[[nodiscard]] std::string format_size(std::uint64_t bytes);

// The text whole when it has at most n characters (Unicode scalar values),
// else its first n - (n-3)/2 - 3 characters, "..." and its last (n-3)/2.
[[nodiscard]] std::string ellipsize_middle(std::string_view text, std::size_t n);

// The estimate of the time left in a phase that began at `since` (Unix
// seconds): none until more than 7 s have passed and more than 4 items are
// done, or once all are; else "less than a minute left" or "about {} min left".
[[nodiscard]] std::optional<std::string> time_left(const syncd::ProgressInfo& progress, std::uint64_t now_unix);

struct StatusLine {
  std::string text;
  Rgb colour;
  bool operator==(const StatusLine& o) const {
    return text == o.text && colour.r == o.colour.r && colour.g == o.colour.g && colour.b == o.colour.b;
  }
};
// The first matching answer of: paused with a folder, no runner, syncing with
// counts, syncing, needs attention, storage full, over the limit, offline,
// an error, then up to date or the number of files that cannot sync.
[[nodiscard]] StatusLine status_line(const syncd::DaemonStatus& status);

// True when the progress block is shown: progress present, a runner, not
// paused, syncing.
[[nodiscard]] bool shows_progress(const syncd::DaemonStatus& status);
// (done + partial_permille/1000) / total, at most 1; 0 for a total of 0.
[[nodiscard]] float progress_fraction(const syncd::ProgressInfo& progress);
// The line under the bar: the current file or "{} files at once", the bytes
// of the current file, the time left; empty when there is none of them.
[[nodiscard]] std::string progress_detail(const syncd::ProgressInfo& progress, std::uint64_t now_unix);

// The two answers to the mass-deletion guard are offered only while the
// service holds the guard and the user has not paused.
[[nodiscard]] bool shows_guard_answers(const syncd::DaemonStatus& status);

// "Downloaded", "Uploaded", "Removed here", ... in kind order.
[[nodiscard]] std::string_view kind_label(syncd::ActivityKind kind);
// "Two-way sync", "Download only", "Back up this folder".
[[nodiscard]] std::string_view mode_name(syncd::SyncMode mode);
// Items removed here, moved to the web trash or failed have nothing to show.
[[nodiscard]] bool activity_can_show(syncd::ActivityKind kind);

// The folder card's grey line: the mode name, then "  ·  {} folder{} not
// synced" when folders are left out and the mode downloads.
[[nodiscard]] std::string folder_mode_line(syncd::SyncMode mode, std::size_t excluded_count);
// "{} plan  ·  {} of {} used" (an absent figure counts as 0).
[[nodiscard]] std::string plan_line(const syncd::DaemonStatus& status);

}  // namespace sarvo::ui
