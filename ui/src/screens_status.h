// The everyday screen once a folder is set up: the one status line, progress
// with the time left, the guard's two answers, Sync now and Pause, the items
// that cannot sync, the folder card and the recent activity; and the
// stop-syncing confirmation at the foot of the folder set-up. Everything shown comes from the last status
// answer and the state; every action is one request through the senders.
// The frame loop calls the draw functions inside the central column; window's
// thread only.
#pragma once

#include <chrono>
#include <optional>

#include "ui/src/app_state.h"

namespace sarvo::ui {

void draw_status_screen(AppState& app);
// At the foot of the folder set-up, only while a folder syncs: "Stop
// syncing this folder", then its confirmation, which sends unmount.
void draw_stop_syncing(AppState& app);

// "Sync now" reads "Checking..." for 2.5 s after the last sync_now.
[[nodiscard]] bool sync_now_checking(const std::optional<Clock::time_point>& last_sync_now, Clock::time_point now);

// The guard's answers and "Stop syncing": set busy and send the command.
void send_busy_command(AppState& app, const Request& request);

}  // namespace sarvo::ui
