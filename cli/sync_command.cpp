#include "cli/sync_command.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/paths.h"
#include "core/src/sync_engine/pass.h"
#include "core/src/sync_engine/state.h"
#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/private_file.h"

namespace sarvo::cli {
namespace {

namespace fs = std::filesystem;
namespace sync = core::sync;

constexpr std::uint64_t kMaxStateBytes = 1ull << 30;

CliError sync_failure(const sync::SyncError& error) { return {error.message(), error.causes()}; }

std::expected<void, CliError> refuse_foreign(const fs::path& path) {
  auto ok = platform::check_private_file(path);
  if (ok) return {};
  return std::unexpected(CliError{
      fmt::format("refusing to use {}: it is not a plain file of this user; remove it and try again",
                  path.string()),
      {ok.error().message()}});
}

// The state file's own JSON object when it parses as one.
std::optional<nlohmann::ordered_json> read_state_object(const fs::path& path) {
  auto bytes = platform::read_file(path, kMaxStateBytes);
  if (!bytes) return std::nullopt;
  auto value = nlohmann::ordered_json::parse(*bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A state file saved for another folder, or for no folder named, is set
// aside so that the pass starts afresh. One that does not parse is left to
// the pass, which quarantines it.
void forget_other_folders_state(const fs::path& state, const std::string& folder_key) {
  auto saved = read_state_object(state);
  if (!saved) return;
  const auto owner = saved->find(kStateFolderMember);
  if (owner != saved->end() && owner->is_string() && owner->get<std::string>() == folder_key) return;
  std::error_code ec;
  fs::remove(state, ec);
}

// Names the folder in the file the pass saved; without it the next run
// starts afresh, so a failure here loses nothing.
void stamp_folder(const fs::path& state, const std::string& folder_key) {
  auto saved = read_state_object(state);
  if (!saved) return;
  (*saved)[std::string(kStateFolderMember)] = folder_key;
  const std::string text = saved->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  fs::path temp = state;
  temp += ".tmp";
  (void)platform::write_file_atomically(state, text, temp);
}

}  // namespace

fs::path cli_state_path() { return platform::temp_dir() / kCliStateFileName; }

std::expected<void, CliError> run_sync(const Cli& cli, const core::UserSession& session) {
  sync::SyncFolder folder;
  folder.local_path = cli.local_path;
  folder.state_path = cli_state_path();
  folder.excluded = cli.exclude;
  folder.mode = cli.mode == "download" ? sync::SyncMode::download_only
                : cli.mode == "backup" ? sync::SyncMode::backup_only
                                       : sync::SyncMode::sync;

  fs::path temp_state = folder.state_path;
  temp_state += ".tmp";
  for (const fs::path& path : {folder.state_path, sync::remote_cache_path(folder.state_path), temp_state})
    if (auto ok = refuse_foreign(path); !ok) return ok;

  std::error_code ec;
  const fs::path absolute = fs::absolute(folder.local_path, ec);
  const std::string folder_key = core::canonical_path(ec ? folder.local_path : absolute).string();
  forget_other_folders_state(folder.state_path, folder_key);

  fmt::print("Logged in as {}. Running one sync pass...\n", session.email);
  std::fflush(stdout);
  sync::SyncReport report;
  auto ran = sync::sync_pass(session, folder, sync::SyncOptions{});
  if (ran) {
    report = std::move(*ran);
    stamp_folder(folder.state_path, folder_key);
  } else if (!ran.error().is_cancelled()) {
    return std::unexpected(sync_failure(ran.error()));
  }

  fmt::print("Downloaded {}, uploaded {}, removed locally {}, trashed remotely {}, conflicts {}.\n",
             report.downloaded, report.uploaded, report.removed_local, report.trashed_remote,
             report.conflicts);
  for (const std::string& error : report.errors) fmt::print("  error: {}\n", error);
  for (const sync::Problem& problem : report.problems) fmt::print("  error: {}: {}\n", problem.path, problem.text);
  for (const std::string& warning : report.warnings) fmt::print("  warning: {}\n", warning);
  return {};
}

}  // namespace sarvo::cli
