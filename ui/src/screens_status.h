// The everyday screen once a folder is set up: the one status line, progress
// with the time left, the guard's two answers, Sync now and Pause, the items
// that cannot sync, the folder card and the recent activity. Everything shown comes from the last status
// answer and the state; every action is one request through the senders.
// The frame loop calls the draw functions inside the central column; window's
// thread only.
#pragma once

#include <chrono>
#include <optional>

#include "ui/src/app_state.h"

namespace sarvo::ui {

void draw_status_screen(AppState& app);

// "Sync now" reads "Checking..." for 2.5 s after the last sync_now.
[[nodiscard]] bool sync_now_checking(const std::optional<Clock::time_point>& last_sync_now, Clock::time_point now);

// The guard's answers: set busy and send the command.
void send_busy_command(AppState& app, const Request& request);

}  // namespace sarvo::ui
