// The computer's name, for the device label a sign-in sends.
#pragma once

#include <optional>
#include <string>

namespace sarvo::platform {

// The host name, or none when it cannot be read (or is empty).
[[nodiscard]] std::optional<std::string> host_name();

}  // namespace sarvo::platform
