// The screens before the folder and status screens: the brand column beside
// them, the sign-in form, the two-step code form and the "service not running"
// screen, plus open_log, which shows the service's newest log file. The frame
// loop calls the draw functions inside the left panel and the central column it
// has laid out; they only edit AppState and call the request senders. Window's
// thread only.
#pragma once

#include <filesystem>

namespace sarvo::ui {

struct AppState;

// The brand column's contents (the caller gives the 240 px panel and its fill).
void draw_brand_column();

// Screen bodies, drawn under the title the frame loop shows.
void draw_sign_in_screen(AppState& app);
void draw_two_step_screen(AppState& app);
void draw_not_running_screen(AppState& app);

// Overwrites and empties the password (and the code) and what the toolkit kept
// of their edit buffers. The frame loop calls it every frame: it acts once the
// window is on neither sign-in screen, so the password lives only as long as the
// sign-in does.
void keep_password_to_sign_in(AppState& app);

// The log file open_log shows: the greatest syncd-*.log in `data_folder`, else
// syncd.log there (which may not exist). A folder that cannot be listed counts
// as empty.
[[nodiscard]] std::filesystem::path log_to_open(const std::filesystem::path& data_folder);

// Opens log_to_open(the data folder) with the desktop's default application,
// without waiting; failures are ignored.
void open_log();

}  // namespace sarvo::ui
