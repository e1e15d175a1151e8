// The program sarvo-ui: single instance, starting the service, the window and
// its frame loop, which lays out the side column, the screen and the banner
// from the AppState every frame. GUI thread only.
#pragma once

namespace sarvo::ui {

// The entry point: the process's exit code (0, or 1 after "Error: ..." on
// stderr when the window cannot be shown). A second copy hands a raise to the
// first over the per-window socket and ends with 0.
[[nodiscard]] int window_main();

}  // namespace sarvo::ui
