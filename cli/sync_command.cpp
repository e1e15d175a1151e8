/*
 * Runs one sync pass over a local folder and turns its report into console lines and a success or
 * failure. The folder is checked and locked first, then the state files are vetted, and only then
 * does the pass start. The report is printed in full before the outcome is decided, so a failing
 * run still shows its counts and warnings.
 */
#include "cli/sync_command.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/src/account_seq.h"
#include "core/src/folder_lock.h"
#include "core/src/paths.h"
#include "core/src/sync_engine/pass.h"
#include "core/src/sync_engine/recycle.h"
#include "core/src/sync_engine/state.h"
#include "platform/fs.h"
#include "platform/private_file.h"

namespace sarvo::cli {
namespace {

namespace fs = std::filesystem;
namespace sync = core::sync;

CliError sync_failure(const sync::SyncError& error) { return {error.message(), error.causes()}; }

std::expected<void, CliError> refuse_foreign(const fs::path& path) {
  auto ok = platform::check_private_file(path);
  if (ok) return {};
  return std::unexpected(CliError{
      fmt::format("refusing to use {}: it is not a plain file of this user; remove it and try again",
                  path.string()),
      {ok.error().message()}});
}

// The guard's warnings, with the options of this command that answer them.
std::string with_answers(const std::string& warning, bool guard_held) {
  // The options are added only when the guard held. The cases are told apart by phrases in the
  // warning itself, so these strings must match the engine's wording; a warning that matches
  // neither is printed without a hint.
  if (!guard_held) return warning;
  if (warning.find("synced items are no longer in your folder.") != std::string::npos)
    return warning +
           " To answer, run the sync again with --restore-missing (bring them back from the web) or "
           "--confirm-deletions (remove them from the web too).";
  if (warning.find("synced items are no longer on the web.") != std::string::npos)
    return warning + " To answer, run the sync again with --confirm-deletions (remove them here too).";
  return warning;
}

}  // namespace

fs::path cli_state_path(const fs::path& folder) {
  return core::data_dir() / "state" / fmt::format("cli-{}.json", core::folder_digest(folder));
}

std::expected<void, CliError> run_sync(const Cli& cli, const core::UserSession& session) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(cli.local_path, ec);
  core::ProtectedFolders protected_folders = core::protected_folders();
  protected_folders.drive_kind = platform::drive_kind;
  // If the absolute path cannot be worked out, the check is made on the path as typed.
  if (auto problem =
          core::check_sync_folder(ec ? cli.local_path : absolute.string(), protected_folders, true))
    return std::unexpected(CliError{std::move(*problem), {}});

  sync::SyncFolder folder;
  folder.local_path = cli.local_path;
  folder.excluded = cli.exclude;
  folder.recycle = sync::to_trash;
  // "download" and "backup" pick the one-way modes; any other value, "sync" included, gives the
  // two-way sync.
  folder.mode = cli.mode == "download" ? sync::SyncMode::download_only
                : cli.mode == "backup" ? sync::SyncMode::backup_only
                                       : sync::SyncMode::sync;
  // Named in the state file, so a file copied from another folder's is told apart.
  folder.owner = core::folder_identity(folder.local_path);

  // Taken before the state files are touched and kept in a local variable, so it is held until
  // this function returns, on the error paths too.
  auto lock = core::lock_sync_folder(folder.local_path);
  if (!lock) return std::unexpected(CliError{lock.error().message(), lock.error().causes()});

  folder.state_path = cli_state_path(folder.local_path);
  const fs::path state_folder = folder.state_path.parent_path();
  fs::create_directory(state_folder, ec);
  // This sets the mode to owner-only access, also on a folder that was there before.
  fs::permissions(state_folder, fs::perms::owner_all, ec);
  // The suffix is appended to the file name: "cli-1a.json" gives "cli-1a.json.tmp" in the same
  // folder.
  fs::path temp_state = folder.state_path;
  temp_state += ".tmp";
  for (const fs::path& path : {folder.state_path, sync::remote_cache_path(folder.state_path), temp_state})
    if (auto ok = refuse_foreign(path); !ok) return ok;

  sync::SyncOptions options;
  // The account's wipe time, as the service's runner reads it: a wiped
  // account's empty drive is then never taken for deletions made on the web.
  if (const auto seq = core::poll_account_seq(session.client)) options.wiped_at = seq->wiped_at;
  options.confirm_deletions = cli.confirm_deletions;
  options.restore_missing = cli.restore_missing;

  fmt::print("Logged in as {}. Running one sync pass...\n", session.email);
  // Pushes the line out now, since the pass may take long and a redirected output would otherwise
  // hold it back.
  std::fflush(stdout);
  sync::SyncReport report;
  auto ran = sync::sync_pass(session, folder, options);
  // A cancelled pass is not a failure: the report stays at its defaults and is printed like any
  // other. Other errors return at once, without a counts line.
  if (ran) {
    report = std::move(*ran);
  } else if (!ran.error().is_cancelled()) {
    return std::unexpected(sync_failure(ran.error()));
  }

  fmt::print("Downloaded {}, uploaded {}, removed locally {}, trashed remotely {}, conflicts {}.\n",
             report.downloaded, report.uploaded, report.removed_local, report.trashed_remote,
             report.conflicts);
  for (const std::string& error : report.errors) fmt::print("  error: {}\n", error);
  for (const sync::Problem& problem : report.problems) fmt::print("  error: {}: {}\n", problem.path, problem.text);
  for (const std::string& warning : report.warnings)
    fmt::print("  warning: {}\n", with_answers(warning, report.guard_held));

  // The first matching condition gives the message: with two errors and the guard held, the user
  // reads "2 item(s) could not be synced", while the guard's warning was already printed above.
  if (!report.errors.empty())
    return std::unexpected(CliError{
        fmt::format("{} item(s) could not be synced (see the errors above); the next run tries them again",
                    report.errors.size()),
        {}});
  if (report.session_rejected)
    return std::unexpected(CliError{"the server no longer accepts this sign-in", {}});
  if (report.guard_held)
    return std::unexpected(CliError{"nothing was deleted: answer the warning above", {}});
  return {};
}

}  // namespace sarvo::cli
