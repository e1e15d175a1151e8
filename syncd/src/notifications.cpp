/*
 * Builds the notices, decides which are due after a pass, and shows them no more often than their
 * intervals allow. The toast functions only fill in a key, an interval and texts;
 * toasts_after_pass picks among them from the pass's outcome without looking at the throttle.
 * offer_toast then asks the throttle by key and, if allowed, hands the texts to the desktop. The
 * times kept in the throttle are the only state carried from one call to the next.
 */
#include "syncd/src/notifications.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/src/text.h"
#include "platform/notify.h"

namespace sarvo::syncd {
namespace {

constexpr std::size_t kErrorChars = 160;

}  // namespace

// Compares whole elapsed seconds: for 1,800, a gap of 1,799.9 floors to 1,799 and is refused. A
// refusal keeps the old time, so repeated attempts do not lengthen the wait.
bool notify_throttle(ToastThrottle& throttle, std::string_view key, std::uint64_t interval_secs) {
  const auto now = throttle.clock_();
  if (auto it = throttle.last_.find(key); it != throttle.last_.end()) {
    const auto whole_secs = std::chrono::floor<std::chrono::seconds>(now - it->second).count();
    // The sign is tested first because a negative count cast to unsigned would be huge and pass.
    if (whole_secs < 0 || static_cast<std::uint64_t>(whole_secs) < interval_secs) return false;
    it->second = now;
    return true;
  }
  throttle.last_.emplace(std::string(key), now);
  return true;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  const std::string valid = core::to_valid_utf8(text);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // Each scalar value starts at a byte that is not a continuation byte.
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) != 0x80) {
      // Cuts where character n + 1 starts, so no character is split: n = 1 on "éa" returns both
      // bytes of "é".
      if (chars == n) return valid.substr(0, i);
      ++chars;
    }
  }
  return valid;
}

Toast locked_toast() {
  return {"locked", 86'400, "Sarvo: sync paused",
          "Your account is over its storage limit, so syncing is paused and nothing on this computer "
          "will change. Free up space on the web or choose a plan, and syncing resumes by itself."};
}

Toast errors_toast(std::optional<std::string_view> error_text) {
  return {"errors", 1'800, "Sarvo: sync problem",
          error_text ? truncate_chars(*error_text, kErrorChars) : std::string("something went wrong")};
}

Toast problems_toast(std::size_t problem_count) {
  return {"problems", 86'400,
          problem_count == 1 ? std::string("Sarvo: 1 file can't sync")
                             : fmt::format("Sarvo: {} files can't sync", problem_count),
          "Open Sarvo to see which ones and why. Everything else is up to date."};
}

Toast storage_toast() {
  return {"storage", 21'600, "Sarvo: storage full",
          "Uploads are paused. Free up space or upgrade your plan; downloads carry on."};
}

Toast guard_toast() {
  return {"guard", 3'600, "Sarvo needs your attention",
          "A lot of files disappeared from your folder at once, so nothing was removed from your web "
          "drive. Open Sarvo to restore them or confirm you removed them."};
}

Toast signed_out_toast(std::optional<std::string_view> server_message) {
  return {"signed_out", 3'600, "Sarvo: sign in again",
          server_message && !server_message->empty()
              ? std::string(*server_message)
              : std::string("Your session ended, so syncing has stopped. Open Sarvo and sign in again.")};
}

std::vector<Toast> toasts_after_pass(const PassOutcome& o) {
  std::vector<Toast> due;
  if (o.completed) {
    // Compares paths, not counts: a list going from a, b to b is silent, one going from a to b is
    // not.
    const bool new_path = std::ranges::any_of(o.problem_paths, [&](const std::string& p) {
      return std::ranges::find(o.previous_problem_paths, p) == o.previous_problem_paths.end();
    });
    if (new_path) due.push_back(problems_toast(o.problem_paths.size()));
    // With uploads paused and the guard held together, only the storage notice is offered.
    if (o.uploads_paused) due.push_back(storage_toast());
    else if (o.guard_held) due.push_back(guard_toast());
  }
  // Outside the completed branch, so a pass that returned no report can still raise this one.
  if (o.had_errors && o.failures >= 2) {
    due.push_back(errors_toast(o.error_text));
  }
  return due;
}

void show_toast(std::string_view title, std::string_view body, const LogSink& log) {
  // D-Bus carries UTF-8 only; a stray byte from a file name must not cost the notice.
  const std::string summary = core::to_valid_utf8(title);
  std::string text = core::to_valid_utf8(body);
  // A server without markup would show the escapes literally, as &amp; for an ampersand.
  if (platform::notification_body_markup()) text = xml_escape(text);
  if (auto shown = platform::show_notification(summary, text); !shown && log)
    log(fmt::format("could not show a notification: {}", shown.error()));
}

bool offer_toast(ToastThrottle& throttle, const Toast& toast, const LogSink& log) {
  if (!notify_throttle(throttle, toast.key, toast.interval_secs)) return false;
  show_toast(toast.title, toast.body, log);
  return true;
}

}  // namespace sarvo::syncd
