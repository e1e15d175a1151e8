// The program sarvo-ui: single instance, starting the service, the window and
// its frame loop. The GUI thread owns the AppState; frame_tick is the part of
// each frame that does not draw, so it can be run without a window.
#pragma once

#include <optional>
#include <string>

#include "ui/src/app_state.h"

namespace sarvo::ui {

// The entry point: the process's exit code (0, or 1 after "Error: ..." on
// stderr when the window cannot be shown). A second copy hands a raise to the
// first over the per-window socket and ends with 0.
[[nodiscard]] int window_main();

// Makes sure a service answers `status`, starting sarvo-syncd from the
// program's folder in a session of its own when nothing listens, then probing
// up to 50 times 200 ms apart. A service that is there but answers badly is
// not started again. Blocks; failures are left to the next request.
void ensure_service();

// Drains the channel (clearing busy before each message, applying them in
// arrival order), then polls status when the screen polls, nothing is busy
// and more than 1 s has passed since last_poll.
void frame_tick(AppState& state, Clock::time_point now);

// What the test trace reports of the state: the screen, banner, busy flag and
// status snapshot. trace_lines gives one line (no line feed) for each that
// differs from `before` (all of them when there is none).
struct TraceView {
  Screen screen = Screen::SignInScreen;
  std::string title;
  std::optional<std::string> banner;
  bool busy = false;
  DaemonStatus snapshot;
};
[[nodiscard]] TraceView trace_view(const AppState& state);
[[nodiscard]] std::vector<std::string> trace_lines(const std::optional<TraceView>& before,
                                                   const TraceView& now);

}  // namespace sarvo::ui
