// How a synced folder is kept in step; shared by the pass, the service's
// settings and the pipe protocol. Written as these names, held as 0, 1, 2.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sarvo::core::sync {

enum class SyncMode : std::uint8_t { sync = 0, download_only = 1, backup_only = 2 };

[[nodiscard]] constexpr std::string_view sync_mode_name(SyncMode mode) {
  switch (mode) {
    case SyncMode::sync: return "sync";
    case SyncMode::download_only: return "download_only";
    case SyncMode::backup_only: return "backup_only";
  }
  return "sync";
}

[[nodiscard]] constexpr std::optional<SyncMode> sync_mode_from_name(std::string_view name) {
  if (name == "sync") return SyncMode::sync;
  if (name == "download_only") return SyncMode::download_only;
  if (name == "backup_only") return SyncMode::backup_only;
  return std::nullopt;
}

}  // namespace sarvo::core::sync
