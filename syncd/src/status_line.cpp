#include "syncd/src/status_line.h"

#include <fmt/format.h>

namespace sarvo::syncd {
namespace {

std::string state_word(const DaemonStatus& status) {
  if (!status.sync_status) return "not set up";
  switch (*status.sync_status) {
    case SyncStatus::idle:
      if (status.problems.empty()) return "up to date";
      if (status.problems.size() == 1) return "up to date, 1 file can't sync";
      return fmt::format("up to date, {} files can't sync", status.problems.size());
    case SyncStatus::syncing: return "Syncing";
    case SyncStatus::paused: return "needs attention";
    case SyncStatus::storage_full: return "Storage full";
    case SyncStatus::over_limit: return "Over storage limit";
    case SyncStatus::error: return "Error";
  }
  return "Error";
}

}  // namespace

std::string age_text(std::uint64_t a) {
  if (a <= 9) return "just now";
  if (a <= 59) return fmt::format("{} s ago", a);
  if (a <= 3599) return fmt::format("{} min ago", a / 60);
  if (a < 86400) return fmt::format("{} h ago", a / 3600);
  return fmt::format("{} d ago", a / 86400);
}

std::string tray_status_line(const DaemonStatus& status, std::uint64_t now_unix) {
  if (!status.logged_in_as)
    return status.signed_out_reason ? "Signed out - open Sarvo to sign in again" : "Not signed in";
  const auto& email = *status.logged_in_as;
  if (status.paused) return fmt::format("{} - paused", email);
  if (!status.last_check) return fmt::format("{} - {}", email, state_word(status));
  const auto age = now_unix > *status.last_check ? now_unix - *status.last_check : 0;
  return fmt::format("{} - {}, checked {}", email, state_word(status), age_text(age));
}

}  // namespace sarvo::syncd
