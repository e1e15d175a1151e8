// The user's base folders for configuration and caches, as the desktop's
// programs find them. Read from the environment on every call.
#pragma once

#include <filesystem>
#include <optional>

namespace sarvo::platform {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; none when
// neither is usable.
[[nodiscard]] std::optional<std::filesystem::path> xdg_config_home();
// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache; none when
// neither is usable.
[[nodiscard]] std::optional<std::filesystem::path> xdg_cache_home();

}  // namespace sarvo::platform
