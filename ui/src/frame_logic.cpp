/*
 * Applies the waiting worker answers, then decides on a status poll, and separately turns two
 * views of the state into trace lines for what changed. The messages come first, so the poll
 * decision sees the screen and busy flag they leave behind.
 */
#include "ui/src/frame_logic.h"

#include <fmt/format.h>

#include "ui/src/workers.h"

namespace sarvo::ui {

using namespace std::chrono_literals;

void frame_tick(AppState& state, Clock::time_point now) {
  while (auto message = state.results->try_receive()) {
    // Cleared before the message is applied, so a busy flag set while applying it survives.
    state.busy = false;
    apply_message(state, std::move(*message));
  }
  if (screen_polls(state.screen) && !state.busy && now - state.last_poll > 1s) poll_status(state, now);
}

TraceView trace_view(const AppState& state) {
  return {state.screen, std::string(screen_title(state.screen, state.snapshot)), state.banner, state.busy,
          state.snapshot};
}

std::vector<std::string> trace_lines(const std::optional<TraceView>& before, const TraceView& now) {
  std::vector<std::string> lines;
  // The title is compared too, because the folders screen changes its title under the same number
  // once a folder is saved.
  if (!before || before->screen != now.screen || before->title != now.title) {
    lines.push_back(fmt::format("screen {} {}", static_cast<int>(now.screen), now.title));
  }
  if (!before || before->banner != now.banner) {
    lines.push_back(now.banner ? "banner " + *now.banner : "banner none");
  }
  if (!before || before->busy != now.busy) lines.push_back(fmt::format("busy {}", now.busy ? 1 : 0));
  if (!before || before->snapshot != now.snapshot) {
    lines.push_back("status " + syncd::encode_response(Response{Response::Status{now.snapshot}}));
  }
  return lines;
}

}  // namespace sarvo::ui
