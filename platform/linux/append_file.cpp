/*
 * Each call opens, appends and closes by itself, keeping no descriptor or other state between
 * calls.
 */
#include "platform/append_file.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace sarvo::platform {

std::expected<void, std::error_code> append_to_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  ssize_t n = 0;
  do {
    // EINTR means no byte was written, so repeating cannot duplicate the record.
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  // close may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(std::error_code(saved, std::system_category()));
  // The rest is not sent: another writer's record could land before a second append. The part
  // written stays in the file.
  if (static_cast<std::size_t>(n) != bytes.size()) {
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  }
  return {};
}

}  // namespace sarvo::platform
