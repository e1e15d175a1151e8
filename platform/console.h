// The console device itself (not the standard streams): reading a password with
// echo switched off. Used by the console program's sign-in.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace sarvo::platform {

struct ConsoleError {
  bool no_terminal = false;  // the process has no terminal to ask on
  std::string text;          // the system's error text, or what went wrong
};

// Writes `prompt` to the terminal, reads one line from it with echo off and
// returns it without its line ending. The terminal's settings are restored on
// every path, also when a signal ends the process during the read. Fails when
// there is no terminal to open (no_terminal), when reading fails (the system's
// text), or when the input ends before anything was typed.
[[nodiscard]] std::expected<std::string, ConsoleError> read_password(std::string_view prompt);

}  // namespace sarvo::platform
