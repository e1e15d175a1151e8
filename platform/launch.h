// Handing a file or folder to the desktop: opening it in the user's default
// application, or showing it selected in the file manager. Both return at once
// and never wait for the program they start; children are reaped in the
// background. Arguments go to the child as an argument vector, never through
// a shell. Safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace sarvo::platform {

// Runs xdg-open (found on PATH) with the path made absolute, so that a name
// beginning with "-" cannot pass for an option. Error: it could not be started.
[[nodiscard]] std::expected<void, std::error_code> open_in_desktop(const std::filesystem::path& path);

// Runs xdg-open with a web address. Only "https://" and "http://" addresses
// are handed over (so nothing else can pass for a file or an option); others
// give invalid_argument.
[[nodiscard]] std::expected<void, std::error_code> open_web_address(std::string_view address);

// Asks the file manager over the session bus (org.freedesktop.FileManager1
// ShowItems) to show the item selected; when none answers within 10 s, opens
// the folder holding the item instead. Runs on a thread of its own;
// on_failure, when given, receives the text when even that could not start.
void show_in_file_manager(const std::filesystem::path& item,
                          std::function<void(std::string_view)> on_failure = {});

// Runs xdg-open with a web address. Only "http://" and "https://" addresses
// are handed on (never anything the opener could take for an option or a
// local file). Error: refused, or xdg-open could not be started.
[[nodiscard]] std::expected<void, std::error_code> open_address_in_desktop(std::string_view address);

// Starts the program at this absolute path with no arguments in a session of
// its own, so it outlives this process and takes no terminal or group from
// it. Error: it could not be started (a missing file is ENOENT).
[[nodiscard]] std::expected<void, std::error_code> start_program(const std::filesystem::path& program);

}  // namespace sarvo::platform
