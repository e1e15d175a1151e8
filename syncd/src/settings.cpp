#include "syncd/src/settings.h"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/paths.h"
#include "platform/atomic_file.h"

namespace sarvo::syncd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using core::sync::SyncMode;

// A settings file is a few hundred bytes; anything near this is not ours.
constexpr std::uint64_t kMaxFileBytes = 1 << 20;
// The parser counts the outermost object or array as depth 0, so 64 nested levels pass and the
// 65th is refused.
constexpr int kMaxLenientDepth = 64;

// Appends to the whole file name instead of replacing the extension: settings.json with ".bad"
// gives settings.json.bad. The result stays in the same folder, which a hard link and a rename
// both need.
fs::path sibling(const fs::path& file, std::string_view suffix) {
  fs::path out = file;
  out += std::string(suffix);
  return out;
}

// Accepts whole numbers from 0 to 4294967295. 4294967296, -1, 1.0 and "1" all give none.
std::optional<std::uint32_t> as_u32(const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  // "-0" reads as a signed zero.
  if (v.is_number_integer() && v.get<std::int64_t>() == 0) return 0;
  return std::nullopt;
}

// All or nothing: one entry that is not a string rejects the list. An empty array is a valid empty
// list, not a failure.
std::optional<std::vector<std::string>> as_text_list(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Every key present must hold its type; missing keys keep their defaults and
// unknown keys are skipped. Duplicates and trailing bytes are refused by the
// strict parser; a byte-order mark and NUL bytes here.
std::optional<Settings> read_strict(std::string_view text) {
  // The parser skips a byte-order mark and takes a NUL byte for the end of the
  // text; neither is part of a file this service writes.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  auto parsed = core::parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Settings s;
  for (const auto& [key, v] : parsed->items()) {
    if (key == "version") {
      auto n = as_u32(v);
      if (!n) return std::nullopt;
      s.version = *n;
    } else if (key == "local_path" || key == "account") {
      auto& field = key == "local_path" ? s.local_path : s.account;
      if (v.is_string()) field = v.get<std::string>();
      else if (!v.is_null()) return std::nullopt;
    } else if (key == "mode") {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::nullopt;
      s.mode = core::sync::sync_mode_from_name(v.get<std::string>());
      if (!s.mode) return std::nullopt;
    } else if (key == "excluded") {
      auto list = as_text_list(v);
      if (!list) return std::nullopt;
      s.excluded = std::move(*list);
    } else if (key == "enabled" || key == "paused" || key == "upload_new_only") {
      if (!v.is_boolean()) return std::nullopt;
      bool& flag = key == "enabled" ? s.enabled : key == "paused" ? s.paused : s.upload_new_only;
      flag = v.get<bool>();
    }
  }
  return s;
}

// Each field on its own; anything unreadable takes its default.
Settings read_lenient(std::string_view text) {
  Settings s;
  json value;
  // Syntax errors and the depth cap both arrive here as exceptions and give all defaults. Version
  // is then 0, so load_settings goes on to write a fresh file.
  try {
    // Bounded nesting keeps a hostile file from exhausting the stack.
    const json::parser_callback_t depth_cap = [](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start ||
           event == json::parse_event_t::array_start) &&
          depth >= kMaxLenientDepth)
        throw std::runtime_error("too deep");
      return true;
    };
    value = json::parse(text.begin(), text.end(), depth_cap);
  } catch (const std::exception&) {
    return s;
  }
  if (!value.is_object()) return s;
  auto field = [&](const char* key) -> const json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  if (auto* v = field("version")) s.version = as_u32(*v).value_or(0);
  if (auto* v = field("local_path"); v && v->is_string()) s.local_path = v->get<std::string>();
  if (auto* v = field("mode"); v && v->is_string())
    s.mode = core::sync::sync_mode_from_name(v->get<std::string>());
  if (auto* v = field("account"); v && v->is_string()) s.account = v->get<std::string>();
  // A list with one bad entry is dropped whole: ["a", 5] gives no exclusions, not just "a".
  if (auto* v = field("excluded")) s.excluded = as_text_list(*v).value_or(std::vector<std::string>{});
  if (auto* v = field("enabled"); v && v->is_boolean()) s.enabled = v->get<bool>();
  if (auto* v = field("paused"); v && v->is_boolean()) s.paused = v->get<bool>();
  if (auto* v = field("upload_new_only"); v && v->is_boolean()) s.upload_new_only = v->get<bool>();
  return s;
}

// The file exists but cannot be read, so it cannot be copied either. A second
// name for the same file keeps it from being replaced by the next save.
void keep_unreadable_aside(const fs::path& file) {
  const fs::path bad = sibling(file, ".bad");
  std::error_code ec;
  // Creating a hard link fails when the name is taken, so an earlier .bad has to go first.
  fs::remove(bad, ec);
  fs::create_hard_link(file, bad, ec);
}

void copy_aside(const fs::path& file, std::string_view bytes) {
  // The temporary name here is settings.json.bad.tmp, distinct from the settings.json.tmp that
  // save_settings uses.
  const fs::path bad = sibling(file, ".bad");
  (void)platform::write_file_atomically(bad, bytes, sibling(bad, ".tmp"));
}

}  // namespace

std::string SettingsError::message() const {
  return fmt::format("{}: {}", path.string(), code.message());
}

std::vector<std::string> SettingsError::causes() const { return {code.message()}; }

fs::path settings_path(const fs::path& data_folder) {
  (void)core::ensure_data_dir(data_folder);
  return data_folder / "settings.json";
}

std::string settings_json(const Settings& s) {
  auto text = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  // The ordered type keeps insertion order; plain json would sort the keys by name.
  nlohmann::ordered_json out;
  out["version"] = s.version;
  out["local_path"] = text(s.local_path);
  out["mode"] = s.mode ? nlohmann::ordered_json(std::string(core::sync::sync_mode_name(*s.mode)))
                       : nlohmann::ordered_json(nullptr);
  out["account"] = text(s.account);
  // Set before the loop so that an empty list is written as [] and the key is still present.
  out["excluded"] = nlohmann::ordered_json::array();
  for (const auto& e : s.excluded) out["excluded"].push_back(e);
  out["enabled"] = s.enabled;
  out["paused"] = s.paused;
  out["upload_new_only"] = s.upload_new_only;
  // Non-ASCII text stays as UTF-8. Invalid UTF-8 is replaced by U+FFFD; the default handler would
  // throw instead.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Settings load_settings(const fs::path& data_folder) {
  const fs::path file = settings_path(data_folder);
  auto bytes = platform::read_file(file, kMaxFileBytes);
  if (!bytes) {
    const auto& ec = bytes.error();
    const bool absent = ec == std::errc::no_such_file_or_directory ||
                        ec == std::errc::is_a_directory || ec == std::errc::invalid_argument ||
                        ec == std::errc::not_a_directory;
    if (!absent) keep_unreadable_aside(file);
    // This return skips the version step below, so the caller gets version 0 and no file is
    // created.
    return Settings{};
  }

  Settings s;
  if (auto strict = read_strict(*bytes)) {
    s = std::move(*strict);
  } else {
    // The copy must come before the version step: a salvaged version of 0 makes that step
    // overwrite the file.
    copy_aside(file, *bytes);
    s = read_lenient(*bytes);
  }
  if (s.version == 0) {
    s.version = 1;
    (void)save_settings(data_folder, s);
  }
  return s;
}

std::expected<void, SettingsError> save_settings(const fs::path& data_folder,
                                                 const Settings& settings) {
  const fs::path file = settings_path(data_folder);
  auto written = platform::write_file_atomically(file, settings_json(settings), sibling(file, ".tmp"));
  if (!written) return std::unexpected(SettingsError{file, written.error()});
  return {};
}

}  // namespace sarvo::syncd
