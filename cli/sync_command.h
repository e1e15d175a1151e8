// `sarvo sync`: one sync pass over a local folder. The folder must pass the
// same check as a folder chosen in the service; its state (and the remote
// cache beside it) is the console's own file in the data folder, one per
// folder; the folder's sync lock is held for the whole pass, so that neither
// a second run nor the service works on it at the same time.
#pragma once

#include <expected>
#include <filesystem>

#include "cli/cli.h"
#include "core/src/session.h"

namespace sarvo::cli {

// The console's state file for a folder: "cli-{folder_digest}.json" in the
// data folder's "state" folder, keyed by the folder's exact canonical path.
[[nodiscard]] std::filesystem::path cli_state_path(const std::filesystem::path& folder);

// Refuses a folder the service would refuse, or one another run is syncing;
// then prints "Logged in as {}. Running one sync pass..." and, after the
// pass, the counts line, then "  error: {}" for each error and for each item
// that could not be synced ("{path}: {text}"), then "  warning: {}" for each
// warning (the guard's naming the options that answer it). Fails after
// printing everything when an item failed or the guard held; problems the user
// must fix (a name, an unreadable folder) do not fail the command.
[[nodiscard]] std::expected<void, CliError> run_sync(const Cli& cli, const core::UserSession& session);

}  // namespace sarvo::cli
