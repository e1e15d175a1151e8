// The console device itself (not the standard streams): reading a password with
// echo switched off. Used by the console program's sign-in.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace sarvo::platform {

// Writes `prompt` to the terminal, reads one line from it with echo off and
// returns it without its line ending. The terminal's settings are restored on
// every path, also when a signal ends the process during the read. Fails with
// the system's error text when there is no terminal to open, or when the input
// ends before anything was typed.
[[nodiscard]] std::expected<std::string, std::string> read_password(std::string_view prompt);

}  // namespace sarvo::platform
