/*
 * Finds the running program's absolute path from the /proc/self/exe link, or returns nothing if
 * that fails.
 */
#include "platform/process.h"

#include <system_error>

namespace sarvo::platform {

std::optional<std::filesystem::path> program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty() || !path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace sarvo::platform
