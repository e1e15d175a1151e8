// Facts about the running program itself.
#pragma once

#include <filesystem>
#include <optional>

namespace sarvo::platform {

// Full path of the running program's own file (/proc/self/exe), links
// resolved; none when it cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> program_path();

}  // namespace sarvo::platform
