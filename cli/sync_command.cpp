#include "cli/sync_command.h"

#include <chrono>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/paths.h"
#include "core/src/sync_engine/pass.h"
#include "core/src/sync_engine/state.h"
#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/file_stream.h"
#include "platform/private_file.h"

namespace sarvo::cli {
namespace {

namespace fs = std::filesystem;
namespace sync = core::sync;

constexpr std::uint64_t kMaxStateBytes = 1ull << 30;
constexpr std::size_t kStateHeadBytes = 64 * 1024;

CliError sync_failure(const sync::SyncError& error) { return {error.message(), error.causes()}; }

std::expected<void, CliError> refuse_foreign(const fs::path& path) {
  auto ok = platform::check_private_file(path);
  if (ok) return {};
  return std::unexpected(CliError{
      fmt::format("refusing to use {}: it is not a plain file of this user; remove it and try again",
                  path.string()),
      {ok.error().message()}});
}

// Reads only the top-level "folder" member of a state file, without building
// the rest: whether the file is a JSON object, and the member's text when it
// is a string (the last one, when the key is repeated).
class FolderMemberReader : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  bool object = false;
  std::optional<std::string> folder;
  bool stop_at_folder = false;  // end the reading at the first top-level "folder" string
  bool stopped = false;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& v) override {
    if (depth_ == 1 && in_folder_) {
      folder = std::move(v);
      if (stop_at_folder && object) {
        stopped = true;
        return false;
      }
    }
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      in_folder_ = k == kStateFolderMember;
      if (in_folder_) folder.reset();
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    if (depth_ == 1) in_folder_ = false;
    return true;
  }
  bool open(bool is_object) {
    if (depth_ == 0) object = is_object;
    value();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool in_folder_ = false;
};

// The file names its folder in its first lines, before the entries: when that
// name is this folder's, the file is kept without reading (or checking) the
// rest, which the pass reads and checks anyway.
bool names_folder_in_head(const fs::path& state, const std::string& folder_key) {
  auto file = platform::InputFile::open(state);
  if (!file) return false;
  std::string head(kStateHeadBytes, '\0');
  auto read = file->read_full({reinterpret_cast<std::uint8_t*>(head.data()), head.size()});
  if (!read) return false;
  head.resize(*read);
  FolderMemberReader reader;
  reader.stop_at_folder = true;
  (void)nlohmann::ordered_json::sax_parse(head, &reader);
  return reader.stopped && reader.folder == folder_key;
}

// A state file saved for another folder, or for no folder named, is set
// aside so that the pass starts afresh. One that does not parse is left to
// the pass, which quarantines it.
void forget_other_folders_state(const fs::path& state, const std::string& folder_key) {
  if (names_folder_in_head(state, folder_key)) return;
  auto bytes = platform::read_file(state, kMaxStateBytes);
  if (!bytes) return;
  FolderMemberReader reader;
  if (!nlohmann::ordered_json::sax_parse(*bytes, &reader) || !reader.object) return;
  if (reader.folder == folder_key) return;
  std::error_code ec;
  fs::remove(state, ec);
}

}  // namespace

fs::path cli_state_path() { return platform::temp_dir() / kCliStateFileName; }

std::expected<void, CliError> run_sync(const Cli& cli, const core::UserSession& session) {
  sync::SyncFolder folder;
  folder.local_path = cli.local_path;
  folder.state_path = cli_state_path();
  folder.excluded = cli.exclude;
  // The one state file names the folder it belongs to (every save, checkpoints
  // included), so it is never applied to another folder.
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
  folder.owner = folder_key;
  // SARVO_TIMINGS=1: the state file's steps here print their times beside the pass's own.
  const bool timings = platform::get_env("SARVO_TIMINGS") == "1";
  auto start = std::chrono::steady_clock::now();
  const auto lap = [&](std::string_view name) {
    if (!timings) return;
    const auto now = std::chrono::steady_clock::now();
    fmt::print(stderr, "timing: {} {:.3f} s\n", name, std::chrono::duration<double>(now - start).count());
    start = now;
  };
  forget_other_folders_state(folder.state_path, folder_key);
  lap("state owner");

  fmt::print("Logged in as {}. Running one sync pass...\n", session.email);
  std::fflush(stdout);
  sync::SyncReport report;
  start = std::chrono::steady_clock::now();
  auto ran = sync::sync_pass(session, folder, sync::SyncOptions{});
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
  for (const std::string& warning : report.warnings) fmt::print("  warning: {}\n", warning);
  return {};
}

}  // namespace sarvo::cli
