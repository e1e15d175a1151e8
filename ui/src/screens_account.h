// The account screen: the signed-in address with plan and storage use, start
// at sign-in, "Sign out", the versions of window and service and the log.
// Drawn by the frame loop inside the central column; window's thread only.
#pragma once

#include "ui/src/app_state.h"

namespace sarvo::ui {

void draw_account_screen(AppState& app);

}  // namespace sarvo::ui
