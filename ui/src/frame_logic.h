// The part of each frame that does not draw: applying the answers of the
// worker threads and the once-a-second status poll; and the test trace's view
// of the state. GUI thread; runs without a window.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/src/app_state.h"

namespace sarvo::ui {

// Drains the channel (clearing busy before each message, applying them in
// arrival order), then polls status when the screen polls, nothing is busy
// and more than 1 s has passed since last_poll.
void frame_tick(AppState& state, Clock::time_point now);

// What the test trace (SARVO_UI_TRACE=1) reports of the state: the screen,
// banner, busy flag and status snapshot.
struct TraceView {
  Screen screen = Screen::SignInScreen;
  std::string title;
  std::optional<std::string> banner;
  bool busy = false;
  DaemonStatus snapshot;
};
[[nodiscard]] TraceView trace_view(const AppState& state);
// One line (no line feed) for each part that differs from `before`, all of
// them when there is none: "screen N TITLE", "banner TEXT" / "banner none",
// "busy 0|1", "status JSON".
[[nodiscard]] std::vector<std::string> trace_lines(const std::optional<TraceView>& before,
                                                   const TraceView& now);

}  // namespace sarvo::ui
