// The files-to-leave-out screen: the presets as tick cards, the user's own
// rules, a tester for a typed name, and Save, which replaces ".sarvoignore" in
// the synced folder and asks the service for a pass. The frame loop calls it
// inside the central column. Window's thread.
#pragma once

#include <filesystem>
#include <optional>

namespace sarvo::ui {

struct AppState;

void leave_out_screen(AppState& state);

// The folder whose ignore file the screen edits: the one being synced, else
// the saved one; none without either (never the folder typed on the set-up
// screen, which may not be synced at all).
[[nodiscard]] std::optional<std::filesystem::path> leave_out_folder(const AppState& state);

// The Save button: writes (or deletes) the file, then shows the status screen
// and sends sync_now; a failure goes to the banner and the screen stays.
void save_ignore_rules(AppState& state);

}  // namespace sarvo::ui
