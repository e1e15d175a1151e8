// The service's saved folder choice and switches, kept between runs in
// settings.json in the data folder. The service loads it once at start-up,
// before any other thread runs, and saves it whole under its settings lock
// after every change.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/src/sync_engine/sync_mode.h"

namespace sarvo::syncd {

// Fields in file order.
struct Settings {
  // 0 until a file has been loaded; a loaded 0 becomes 1, other values stay.
  std::uint32_t version = 0;
  std::optional<std::string> local_path;  // the synced folder as the mount request gave it
  std::optional<core::sync::SyncMode> mode;
  std::optional<std::string> account;     // e-mail of the session that chose the folder
  std::vector<std::string> excluded;      // web folders left out of syncing
  bool enabled = false;                   // resume the saved folder after sign-in and at start
  bool paused = false;
  bool upload_new_only = false;           // backup mode: upload only new items
  bool operator==(const Settings&) const = default;
};

// Why a save failed. The service logs it as "could not save settings: {}".
struct SettingsError {
  std::filesystem::path path;
  std::error_code code;
  [[nodiscard]] std::string message() const;  // "<path>: <system text>"
  [[nodiscard]] std::vector<std::string> causes() const;
};

// <data_folder>/settings.json. Creates the data folder (0700) when missing;
// a failure to create it is ignored here and shows up in the load or save.
[[nodiscard]] std::filesystem::path settings_path(const std::filesystem::path& data_folder);

// Never fails and logs nothing:
// - no file, or something other than a file there: the default Settings, and
//   nothing is written;
// - a file that exists but cannot be read (no permission, I/O error, absurdly
//   large): kept aside as settings.json.bad, then the default Settings, so the
//   next save cannot destroy the only copy of the user's choice;
// - a file that does not read strictly (wrong type, duplicate key, unknown
//   mode, not JSON): copied to settings.json.bad, then each field read on its
//   own, an unreadable one taking its default;
// - version 0 (also when the version was missing or unreadable) becomes 1 and
//   is saved at once; a failure of that save is ignored.
[[nodiscard]] Settings load_settings(const std::filesystem::path& data_folder);

// Writes settings.json.tmp, flushes it, renames it over settings.json and
// flushes the folder, so a crash or a failure leaves the old file as it was.
[[nodiscard]] std::expected<void, SettingsError> save_settings(
    const std::filesystem::path& data_folder, const Settings& settings);

// The file's exact bytes: pretty JSON, keys in field order, two-space indent,
// excluded folders one per line, [] when none, no final line feed.
[[nodiscard]] std::string settings_json(const Settings& settings);

}  // namespace sarvo::syncd
