#include "platform/process.h"

#include <system_error>

#include <unistd.h>

namespace sarvo::platform {

std::optional<std::filesystem::path> program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty() || !path.is_absolute()) return std::nullopt;
  return path;
}

void start_own_session() {
  // Fails only for a group leader (EPERM), which keeps its session as it is.
  (void)::setsid();
}

}  // namespace sarvo::platform
