/*
 * Finds base folders from the environment: the variable's own absolute value wins, then a folder
 * under an absolute HOME, else none.
 */
#include "platform/xdg.h"

#include <string_view>

#include "platform/env.h"

namespace sarvo::platform {
namespace {

// Relative values are ignored, as the base-directory rules say.
std::optional<std::filesystem::path> base_dir(std::string_view variable, std::string_view under_home) {
  // With XDG_CACHE_HOME set to "cache" and HOME to "/home/u", the result is /home/u/.cache.
  if (auto v = get_env(variable); v && !v->empty() && v->front() == '/') return std::filesystem::path(*v);
  if (auto home = get_env("HOME"); home && !home->empty() && home->front() == '/')
    return std::filesystem::path(*home) / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> xdg_config_home() { return base_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> xdg_cache_home() { return base_dir("XDG_CACHE_HOME", ".cache"); }

}  // namespace sarvo::platform
