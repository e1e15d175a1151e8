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

// Builds the same ordered value as nlohmann::ordered_json::parse (a repeated
// key keeps its first place and takes the last value), but finds a repeated
// key through a hash index: ordered_json's own insert scans the whole object,
// which makes a state file with many entries take quadratic time.
class OrderedBuilder {
 public:
  using json = nlohmann::ordered_json;
  explicit OrderedBuilder(json& root) : root_(root) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(json::number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(json::number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(json::number_float_t v, const std::string&) { return put(v) != nullptr; }
  bool string(std::string& v) { return put(std::move(v)) != nullptr; }
  bool binary(json::binary_t& v) { return put(std::move(v)) != nullptr; }
  bool start_object(std::size_t) {
    stack_.push_back({put(json::value_t::object), {}});
    return true;
  }
  bool key(std::string& k) {
    Open& top = stack_.back();
    auto& members = static_cast<std::vector<std::pair<const std::string, json>>&>(
        top.value->get_ref<json::object_t&>());
    const auto [at, fresh] = top.index.try_emplace(k, members.size());
    if (fresh) members.emplace_back(std::move(k), nullptr);
    member_ = &members[at->second].second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back({put(json::value_t::array), {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Open {
    json* value;
    std::unordered_map<std::string, std::size_t> index;  // objects only: key → place
  };
  template <typename V>
  json* put(V&& v) {
    if (stack_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json& top = *stack_.back().value;
    if (top.is_array()) {
      auto& items = top.get_ref<json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *member_ = json(std::forward<V>(v));
    return member_;
  }
  json& root_;
  std::vector<Open> stack_;
  json* member_ = nullptr;
};

// The state file's own JSON object when it parses as one.
std::optional<nlohmann::ordered_json> read_state_object(const fs::path& path) {
  auto bytes = platform::read_file(path, kMaxStateBytes);
  if (!bytes) return std::nullopt;
  nlohmann::ordered_json value;
  OrderedBuilder builder(value);
  if (!nlohmann::ordered_json::sax_parse(*bytes, &builder) || !value.is_object()) return std::nullopt;
  return value;
}

// Reads only the top-level "folder" member of a state file, without building
// the rest: whether the file is a JSON object, and the member's text when it
// is a string (the last one, when the key is repeated).
class FolderMemberReader : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  bool object = false;
  std::optional<std::string> folder;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& v) override {
    if (depth_ == 1 && in_folder_) folder = std::move(v);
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

// A state file saved for another folder, or for no folder named, is set
// aside so that the pass starts afresh. One that does not parse is left to
// the pass, which quarantines it.
void forget_other_folders_state(const fs::path& state, const std::string& folder_key) {
  auto bytes = platform::read_file(state, kMaxStateBytes);
  if (!bytes) return;
  FolderMemberReader reader;
  if (!nlohmann::ordered_json::sax_parse(*bytes, &reader) || !reader.object) return;
  if (reader.folder == folder_key) return;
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
    start = std::chrono::steady_clock::now();
    stamp_folder(folder.state_path, folder_key);
    lap("stamp state");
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
