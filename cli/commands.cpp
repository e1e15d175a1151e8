// The commands `sarvo` runs after sign-in.
#include <cstdio>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/node_commands.h"
#include "cli/sync_command.h"

namespace sarvo::cli {

// Reading the names needs the session's keys, so a complete listing shows that decryption works as
// well as the login. The first node whose metadata cannot be read ends the command with an error,
// and the lines printed before it remain.
std::expected<void, CliError> run_login(const core::UserSession& session) {
  fmt::print("Logged in as {}\n", session.email);
  auto children = core::list_children(session.client, "root");
  if (!children) return std::unexpected(cli_error(children.error()));
  fmt::print("{} item(s) in My files:\n", children->size());
  for (const core::Node& child : *children) {
    auto meta = core::node_metadata(session, child.meta);
    if (!meta) return std::unexpected(cli_error(meta.error()));
    // "dir " is padded to the width of "file" so that the names line up.
    fmt::print("  [{}] {}  ({} bytes, id={})\n", child.type == "folder" ? "dir " : "file", meta->name,
               meta->size, child.id);
  }
  return {};
}

std::expected<void, CliError> run_command(const Cli& cli,
                                          const std::shared_ptr<core::UserSession>& session) {
  // There is no default case, so a compiler can warn when a new command is missing here. Help only
  // leaves the switch, since cli_main answers it before signing in.
  switch (cli.command) {
    case Command::Login: return run_login(*session);
    case Command::Mkdir: return run_mkdir(cli, *session);
    case Command::Upload: return run_upload(cli, *session);
    case Command::Download: return run_download(cli, *session);
    case Command::Rename: return run_rename(cli, *session);
    case Command::Rm: return run_rm(cli, *session);
    case Command::Sync: return run_sync(cli, *session);
    case Command::Help: break;
  }
  return std::unexpected(CliError{"not built yet", {}});
}

}  // namespace sarvo::cli
