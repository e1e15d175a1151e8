// The program sarvo-ui: single instance, starting the service, the window and
// its frame loop. The GUI thread owns the AppState; frame_tick is the part of
// each frame that does not draw, so it can be run without a window.
#pragma once

#include "ui/src/app_state.h"

namespace sarvo::ui {

// The entry point: the process's exit code (0, or 1 after "Error: ..." on
// stderr when the window cannot be shown).
[[nodiscard]] int window_main();

// Makes sure a service answers `status`, starting sarvo-syncd from the
// program's folder in a session of its own when it does not, then probing up
// to 50 times 200 ms apart. Blocks; failures are left to the next request.
void ensure_service();

// Drains the channel (clearing busy before each message, applying them in
// arrival order), then polls status when the screen polls, nothing is busy
// and more than 1 s has passed since last_poll.
void frame_tick(AppState& state, Clock::time_point now);

}  // namespace sarvo::ui
