// Starting a program when the user signs in to the desktop: the XDG autostart
// entry $XDG_CONFIG_HOME/autostart/sarvo-syncd.desktop. Safe from any thread;
// callers serialise changes (the service does them under its own lock).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace sarvo::platform {

// Where the entry lies; none when neither XDG_CONFIG_HOME nor HOME is usable.
[[nodiscard]] std::optional<std::filesystem::path> autostart_entry_path();

// The Exec value that runs exactly this program with no arguments: the path in
// double quotes with the desktop-entry escapes, so spaces, quotes, "$", "`",
// "\" and "%" reach the program unchanged. None for a path that is not UTF-8.
[[nodiscard]] std::optional<std::string> desktop_exec_value(const std::filesystem::path& program);

// Writes the entry (via a temporary file and rename), creating the folder
// when missing. illegal_byte_sequence for a program path that is not UTF-8.
[[nodiscard]] std::expected<void, std::error_code> set_autostart(const std::filesystem::path& program);

// Deletes the entry; an entry that is not there counts as deleted.
[[nodiscard]] std::expected<void, std::error_code> remove_autostart();

// True when the entry exists and the desktop would start it: a readable
// desktop entry, not Hidden=true and not X-GNOME-Autostart-enabled=false (how
// startup settings switch one off).
[[nodiscard]] bool autostart_enabled();

}  // namespace sarvo::platform
