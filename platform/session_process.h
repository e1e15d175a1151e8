// Starting a program of our own that must outlive the one that starts it: the
// window starts the background service this way. The child runs in a session
// of its own, so closing the starter's terminal or ending its process group
// leaves it alone, and it inherits no descriptor (all are close-on-exec).
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace sarvo::platform {

// Starts `program` with no arguments in a new session, its standard streams
// on /dev/null,
// default signal dispositions and an empty signal mask; returns at once. The
// child is reaped in the background if it ends while this process runs.
// Error: it could not be started.
[[nodiscard]] std::expected<void, std::error_code> start_in_own_session(
    const std::filesystem::path& program);

}  // namespace sarvo::platform
