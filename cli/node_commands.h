// The single-node commands of `sarvo` (mkdir, upload, download, rename, rm) and
// the depth-first node search behind download and rename. Each prints its one
// result line on standard output; a failure is returned to the main flow.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "cli/cli.h"
#include "core/src/api.h"
#include "core/src/session.h"

namespace sarvo::cli {

// The node with `wanted_id` below `folder_id`, depth first in the server's
// order, each child's own id checked before its insides; one listing per
// folder entered. None when there is no such node; a listing's error ends the
// search, and so does a folder met again inside itself (the answer-shape error
// "the folder tree has a cycle"). Works without recursion, however deep.
[[nodiscard]] std::expected<std::optional<core::Node>, core::ApiError> find_node(
    const core::UserSession& session, std::string_view folder_id, std::string_view wanted_id);

[[nodiscard]] std::expected<void, CliError> run_mkdir(const Cli& cli, const core::UserSession& session);
[[nodiscard]] std::expected<void, CliError> run_upload(const Cli& cli, const core::UserSession& session);
// The destination, when it is there, must be a plain file (never a link, a
// folder, a device or a pipe); the part file beside it is made afresh, never
// through a link. Prints the size of the file written.
[[nodiscard]] std::expected<void, CliError> run_download(const Cli& cli, const core::UserSession& session);
// An empty new name, ".", ".." or a name holding "/" is refused before
// anything is sent: no device could give the node such a name, so every one
// would lose it from its view of the drive or rename it on its own.
[[nodiscard]] std::expected<void, CliError> run_rename(const Cli& cli, const core::UserSession& session);
// No lookup first: the server's answer alone decides.
[[nodiscard]] std::expected<void, CliError> run_rm(const Cli& cli, const core::UserSession& session);

}  // namespace sarvo::cli
