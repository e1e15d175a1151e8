// The console program `sarvo`: the command-line definition, the main flow
// (parse, sign in, run one command, print, exit code), the sign-in dialogue on
// the console and the way a failed command is printed.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/src/api_error.h"
#include "core/src/session.h"

namespace sarvo::cli {

// The server a run talks to unless --server names another one.
inline constexpr std::string_view kDefaultServer = SARVO_DEFAULT_SERVER;

// A failed command: its message and the cause chain below it, outermost first.
struct CliError {
  std::string message;
  std::vector<std::string> causes;
};
[[nodiscard]] CliError cli_error(const core::SessionError& error);
[[nodiscard]] CliError cli_error(const core::ApiError& error);

enum class Command { Login, Sync, Mkdir, Upload, Download, Rename, Rm, Help };

// The values of --mode, in order; they map onto SyncMode sync, download_only, backup_only.
inline constexpr std::string_view kSyncModeArgs[] = {"sync", "download", "backup"};

// The parsed command line.
struct Cli {
  std::string server{kDefaultServer};
  Command command = Command::Help;
  std::string local_path;
  std::string mode = "sync";
  std::vector<std::string> exclude;
  bool confirm_deletions = false;  // the guard's answers
  bool restore_missing = false;
  std::string name;
  std::optional<std::string> parent;
  std::string local_file;
  std::string node_id;
  std::string new_name;
  std::vector<std::string> help_topic;  // `help NAME`
};

// Builds the definition into `app`; parsing writes the values into `cli`.
void cli_command(CLI::App& app, Cli& cli);

// The program's main: exit code 0 on success (and for help), 1 for a failed
// command, 2 for a rejected command line or no arguments at all.
[[nodiscard]] int cli_main(int argc, char** argv);

// Signs in to `server` from SARVO_EMAIL/SARVO_PASSWORD or the console prompts,
// with the two-step prompt when the account asks for a code.
[[nodiscard]] std::expected<std::shared_ptr<core::UserSession>, CliError> cli_login(
    const std::string& server);

// Prints "{label}: " on standard output, reads one line of standard input and
// returns it with white space trimmed at both ends (empty at the end of input).
[[nodiscard]] std::expected<std::string, CliError> prompt_line(std::string_view label);

// The text printed on standard error for a failed command: "Error: {message}",
// then, when there are causes, a blank line, "Caused by:" and one line per
// cause, indented by four spaces, or numbered from 0 when there are several.
// A cause that the line above already ends with is left out.
[[nodiscard]] std::string format_error(const CliError& error);

// "Sarvo Desktop 0.1.1 ({host})", "unknown-host" when the name cannot be read.
[[nodiscard]] std::string device_label();

// The commands, run after sign-in; each prints its result lines on standard output.
[[nodiscard]] std::expected<void, CliError> run_login(const core::UserSession& session);
[[nodiscard]] std::expected<void, CliError> run_command(const Cli& cli,
                                                        const std::shared_ptr<core::UserSession>& session);

}  // namespace sarvo::cli
