// The running process's environment: reading and setting variables, and the
// system's temporary folder. Reading is safe from any thread as long as no
// thread sets or unsets variables at the same time (tests and start-up only).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sarvo::platform {

// The value's bytes exactly as the system holds them: possibly empty and
// possibly not valid UTF-8 (callers that need text check it). None when the
// variable is unset or the name is unusable (empty, or holds "=" or NUL).
[[nodiscard]] std::optional<std::string> get_env(std::string_view name);

// Both return false for an unusable name or a value holding NUL.
bool set_env(std::string_view name, std::string_view value);
bool unset_env(std::string_view name);

// $TMPDIR when set and not empty, else /tmp.
[[nodiscard]] std::filesystem::path temp_dir();

}  // namespace sarvo::platform
