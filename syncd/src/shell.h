// The service's desktop helpers: the functions it hands into the sync core
// (shell_thumbnail as the session's Thumbnailer; the folder's Recycler is
// the core's to_trash; free space and drive kind are platform::free_bytes and
// platform::drive_kind), starting at sign-in, the file manager's bookmark of
// the synced folder, and escaping text for notification markup. Stateless;
// safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/crypto.h"

namespace sarvo::syncd {

// Where log lines go (the service passes write_log).
using LogSink = std::function<void(std::string_view)>;

// A failed helper: message() is the text for the user or the log.
struct ShellError {
  std::string text;
  std::vector<std::string> details;  // the system's or library's own texts
  [[nodiscard]] std::string message() const { return text; }
  [[nodiscard]] std::vector<std::string> causes() const { return details; }
};

// JPEG bytes of the file's real thumbnail (never a file-type icon), at most
// 400x400; none when there is none.
[[nodiscard]] std::optional<core::Bytes> shell_thumbnail(const std::filesystem::path& path);

// Start at sign-in: writes or deletes the desktop's autostart entry that runs
// the program at this full path. Deleting an entry that is not there succeeds.
[[nodiscard]] std::expected<void, ShellError> set_autostart(const std::filesystem::path& program);
[[nodiscard]] std::expected<void, ShellError> remove_autostart();
[[nodiscard]] bool autostart_enabled();

// Bookmarks the folder now synced in the file manager, first removing the
// bookmark of the folder synced before when its text differs. Failures are
// logged as "could not add the folder to the bookmarks: {}". The folder is
// bookmarked in its resolved form (links followed) when it exists.
void pin_quick_access(const std::filesystem::path& folder,
                      const std::optional<std::filesystem::path>& previous, const LogSink& log);
// Removes the folder's bookmark; one that is not there counts as removed.
[[nodiscard]] std::expected<void, ShellError> unpin_quick_access(const std::filesystem::path& folder);

// "&" first, then "<", ">", the double quote and "'", so nothing is escaped twice.
[[nodiscard]] std::string xml_escape(std::string_view text);

}  // namespace sarvo::syncd
