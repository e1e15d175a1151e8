/*
 * Accepts a path that is missing or names a regular file owned by the effective user, and gives an
 * error code for anything else.
 */
#include "platform/private_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sarvo::platform {

std::expected<void, std::error_code> check_private_file(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at a symbolic link itself; stat would report on its target and the link test below
  // could not match.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (st.st_uid != ::geteuid()) return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  return {};
}

}  // namespace sarvo::platform
