/*
 * Wraps the C environment functions for string views, copying names and values to get the
 * terminating zero those functions need. Names that are empty or hold '=' or a zero byte are
 * refused before the call.
 */
#include "platform/env.h"

#include <cstdlib>

namespace sarvo::platform {
namespace {

bool usable_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  if (!usable_name(name)) return std::nullopt;
  const char* value = ::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  // Copied because a later setenv or unsetenv may invalidate the pointer.
  return std::string(value);
}

bool set_env(std::string_view name, std::string_view value) {
  if (!usable_name(name) || value.find('\0') != std::string_view::npos) return false;
  return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

bool unset_env(std::string_view name) {
  if (!usable_name(name)) return false;
  return ::unsetenv(std::string(name).c_str()) == 0;
}

std::filesystem::path temp_dir() {
  // An empty TMPDIR counts as unset.
  if (auto dir = get_env("TMPDIR"); dir && !dir->empty()) return *dir;
  return "/tmp";
}

}  // namespace sarvo::platform
