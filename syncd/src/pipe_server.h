// The service's side of the pipe: the listener thread, the handling of one
// connection and what the service does for each of the 14 commands; the
// operations the tray shares with the pipe (sync now, pause, start at
// sign-in); the status snapshot; the checks shown before a folder is synced;
// and the user texts for a failed sign-in. Slow steps (sign-in, folder
// checks, web listings) run without any DaemonState lock held.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/session.h"
#include "platform/local_socket.h"
#include "syncd/src/daemon_state.h"
#include "syncd/src/protocol.h"
#include "syncd/src/shell.h"

namespace sarvo::syncd {

inline constexpr std::string_view kServiceVersion = "0.1.1";
// Records a status carries of the runner's recent list.
inline constexpr std::size_t kStatusRecent = 12;
// The existing-file count stops past this many files, or after kFileCountTime.
inline constexpr std::uint64_t kFileCountLimit = 10'000;
inline constexpr std::chrono::seconds kFileCountTime{2};
// The listener's back-off after a failed accept (at the descriptor limit a
// queued connection would fail again at once).
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

// The listener thread's body: logs "ipc listening", then accepts forever and
// serves each connection on a detached thread of its own.
[[noreturn]] void ipc_listener(platform::LocalListener listener, std::shared_ptr<DaemonState> state);

// Serves one accepted connection: one request line, one reply, closed.
void handle_request(const std::shared_ptr<DaemonState>& state, platform::LocalSocket connection);

// The reply to one readable request, with all its effects.
[[nodiscard]] Response answer_request(const std::shared_ptr<DaemonState>& state, const Request& request);

[[nodiscard]] DaemonStatus daemon_status(DaemonState& state);

// "Syncing is paused. Resume it first." or "Nothing is syncing right now.", else
// the runner runs a full pass at once.
[[nodiscard]] std::optional<std::string> trigger_sync_now(DaemonState& state);
// Saves `paused`, tells the runner; resuming with no runner resumes the saved folder.
void apply_pause(const std::shared_ptr<DaemonState>& state, bool paused);
// Writes or removes the autostart entry for this program; `autostart` follows
// only on success.
[[nodiscard]] std::expected<void, ShellError> apply_autostart(DaemonState& state, bool enabled);

struct FolderCheckResult {
  std::optional<std::string> problem;  // the folder must not be used
  std::vector<std::string> warnings;   // the user must confirm
};
// The folder check with the drive requirement, then the warnings: another
// sync app's folder, and files already there (counted only while the folder
// has no state file in `data_folder`).
[[nodiscard]] FolderCheckResult folder_warnings(const std::filesystem::path& data_folder,
                                                std::string_view path, SyncMode mode);
// The warning when the folder's state file belongs to another account (ASCII
// case ignored); none when there is no readable state file.
[[nodiscard]] std::optional<std::string> other_account_warning(const std::filesystem::path& data_folder,
                                                               std::string_view path, std::string_view email);

// The text the window shows for a failed sign-in.
[[nodiscard]] std::string login_error_text(const core::SessionError& error);

// Stores a new folder choice (enabled, not paused) and saves the settings.
void save_mount_settings(DaemonState& state, const std::string& email, const std::string& local_path,
                         SyncMode mode, const std::vector<std::string>& excluded, bool upload_new_only);

}  // namespace sarvo::syncd
