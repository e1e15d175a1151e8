// The folder set-up screen ("Set up syncing" / "Folders"): the local folder
// with the desktop's picker, the mode, the tree of web folders to keep, the
// start buttons with the folder check's warnings, and the stop-syncing
// confirmation at its foot. The frame loop calls it inside the central
// column; it edits AppState and calls the request senders. Window's thread.
#pragma once

namespace sarvo::ui {

struct AppState;

void folders_screen(AppState& state);

}  // namespace sarvo::ui
