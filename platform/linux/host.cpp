#include "platform/host.h"

#include <unistd.h>

#include <array>
#include <climits>

namespace sarvo::platform {

std::optional<std::string> host_name() {
  std::array<char, HOST_NAME_MAX + 2> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  buffer.back() = '\0';  // a truncated name need not be terminated
  std::string name(buffer.data());
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace sarvo::platform
