// Facts about the running program itself.
#pragma once

#include <filesystem>
#include <optional>

namespace sarvo::platform {

// Full path of the running program's own file (/proc/self/exe), links
// resolved; none when it cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> program_path();

// Makes the program the leader of a session of its own, so a signal or hang-up
// meant for the program that started it (the window, a terminal's job) does
// not reach it. Does nothing when it already leads its process group.
void start_own_session();

}  // namespace sarvo::platform
