// The service's notification-area icon and its menu, run on the main thread:
// twice a second the tick reads the status, refreshes the title, the first
// menu row and the items' states, carries out the choices that came in, and
// ends the process once a quit was asked for. Without a display (or without a
// desktop that shows such icons) the same loop runs without one, and the
// pipe server and the runner never depend on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.h"
#include "syncd/src/daemon_state.h"
#include "syncd/src/protocol.h"

namespace sarvo::syncd {

// The menu's rows by their place in it (separators included).
enum TrayEntry : std::size_t {
  kTrayStatus = 0,
  kTrayOpen = 2,
  kTrayOpenFolder = 3,
  kTrayOpenWeb = 4,
  kTraySyncNow = 6,
  kTrayPause = 7,
  kTrayAutostart = 8,
  kTrayQuit = 10,
};

inline constexpr std::string_view kTrayPauseText = "Pause syncing";
inline constexpr std::string_view kTrayResumeText = "Resume syncing";

// The menu as it is before the first tick: "Starting...", the three "Open"
// rows, "Sync now", the pause row, the start-at-sign-in check row and
// "Quit Sarvo", with three separators.
[[nodiscard]] std::vector<platform::TrayMenuEntry> tray_menu();

// What one status shows: the first row (and, with "Sarvo - " before it, the
// title), the pause row's text and which rows can be chosen.
struct TrayView {
  std::string status_line;
  std::string_view pause_label;
  bool pause_enabled = false;
  bool open_folder_enabled = false;
  bool sync_now_enabled = false;
  bool autostart_checked = false;
  bool operator==(const TrayView&) const = default;
};

[[nodiscard]] TrayView tray_view(const DaemonStatus& status, std::uint64_t now_unix);

// Builds the icon (written as a PNG in the runtime folder) and its menu, logs
// "tray icon created" (or once why no icon is shown), then runs the main loop
// with the tick every 0.5 s. Never returns; the process ends by quit_service.
[[noreturn]] void tray_main(std::shared_ptr<DaemonState> state);

// Starts the desktop window, the sibling program "sarvo-ui" in this
// program's folder, without waiting for it; a failure is logged.
void launch_ui();

// Opens a folder (an absolute path) or an http(s) address with the desktop's
// opener, without waiting; a failure, or a target of another kind, is logged.
void open_in_explorer(std::string_view target);

}  // namespace sarvo::syncd
