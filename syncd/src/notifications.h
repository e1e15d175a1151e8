// Desktop notifications of the sync runner: the six notices, when each is due
// after a pass, the per-runner throttle that keeps a notice from repeating
// within its interval, and showing one. Runner thread only; a new runner
// starts with a new, empty throttle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "syncd/src/shell.h"

namespace sarvo::syncd {

struct Toast {
  std::string key;  // "locked", "errors", "problems", "storage", "guard", "signed_out"
  std::uint64_t interval_secs = 0;
  std::string title;
  std::string body;
  bool operator==(const Toast&) const = default;
};

// Key -> monotonic time the key last showed.
class ToastThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ToastThrottle(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

 private:
  friend bool notify_throttle(ToastThrottle& throttle, std::string_view key, std::uint64_t interval_secs);
  Clock clock_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_;
};

// True when the key may show now, and then records now for it (before the
// notice is tried, so a notice that fails to show also counts). False, with
// nothing changed, while fewer than interval_secs whole seconds have passed.
[[nodiscard]] bool notify_throttle(ToastThrottle& throttle, std::string_view key, std::uint64_t interval_secs);

// The first n Unicode scalar values of the text (invalid UTF-8 is first made
// valid), or the whole text when shorter; no ellipsis.
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t n);

[[nodiscard]] Toast locked_toast();
// The first 160 characters of the error, "something went wrong" when none.
[[nodiscard]] Toast errors_toast(std::optional<std::string_view> error_text);
[[nodiscard]] Toast problems_toast(std::size_t problem_count);
[[nodiscard]] Toast storage_toast();
[[nodiscard]] Toast guard_toast();
// The server's message when it sent one (not empty), else the standard text.
[[nodiscard]] Toast signed_out_toast(std::optional<std::string_view> server_message);

// What the runner knows after one pass.
struct PassOutcome {
  bool completed = false;  // the pass returned its report
  std::span<const std::string> problem_paths{};         // this pass's problem list
  std::span<const std::string> previous_problem_paths{};  // the list before it
  bool uploads_paused = false;
  bool guard_held = false;  // the mass-deletion guard kept deletions back in this pass
  bool had_errors = false;  // the pass failed, or its report holds errors
  std::optional<std::string_view> error_text{};  // the failed pass's error, else the report's first
  std::uint32_t failures = 0;             // failed passes in a row, counting this one
};

// The notices due after a pass, in the order they are offered: "problems"
// (a completed pass with a problem path that was not in the previous list),
// then "storage" (uploads paused) or "guard" (the guard held), then "errors"
// (two or more failures in a row).
[[nodiscard]] std::vector<Toast> toasts_after_pass(const PassOutcome& outcome);

// Shows the notice: the summary as plain text, the body escaped only when the
// server renders markup. A failure is logged as "could not show a
// notification: {}" and nothing else happens.
void show_toast(std::string_view title, std::string_view body, const LogSink& log);

// Shows the toast when its throttle allows. True when it was tried.
bool offer_toast(ToastThrottle& throttle, const Toast& toast, const LogSink& log);

}  // namespace sarvo::syncd
