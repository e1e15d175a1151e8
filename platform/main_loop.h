// The main thread's event loop (the desktop's own, so a notification-area
// icon can live in it when there is one; it runs the same without a display).
// The service hands it its tick.
#pragma once

#include <chrono>
#include <functional>

namespace sarvo::platform {

// Runs the calling thread's event loop, calling on_tick every `tick` (the
// first one right away); never returns. The process ends from inside a tick.
[[noreturn]] void run_main_loop(std::chrono::milliseconds tick, std::function<void()> on_tick);

}  // namespace sarvo::platform
