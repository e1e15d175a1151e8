// `sarvo sync`: one sync pass over a local folder, with the client's single
// state file in the temporary folder. The file records the folder it belongs
// to; run on another folder, the pass starts afresh instead of applying one
// folder's saved entries to another.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "cli/cli.h"
#include "core/src/session.h"

namespace sarvo::cli {

inline constexpr std::string_view kCliStateFileName = "sarvo-cli-sync-state.json";
// The member of the state file naming the folder (its full canonical path);
// other readers ignore it.
inline constexpr std::string_view kStateFolderMember = "folder";

// The state file: kCliStateFileName in the temporary folder.
[[nodiscard]] std::filesystem::path cli_state_path();

// Prints "Logged in as {}. Running one sync pass..." and, after the pass, the
// counts line, then "  error: {}" for each error and for each item that could
// not be synced ("{path}: {text}"), then "  warning: {}" for each warning.
// Errors and warnings inside the pass still succeed; a pass that could not
// run fails with its error, and so does a state file (or its cache) that is
// not this user's own plain file.
[[nodiscard]] std::expected<void, CliError> run_sync(const Cli& cli, const core::UserSession& session);

}  // namespace sarvo::cli
