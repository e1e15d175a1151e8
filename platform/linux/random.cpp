/*
 * Fills a buffer by calling getrandom repeatedly, since one call may return fewer bytes than asked
 * or be interrupted by a signal.
 */
#include "platform/random.h"

#include <cerrno>

#include <sys/random.h>

namespace sarvo::platform {

bool system_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else return false;
  }
  return true;
}

}  // namespace sarvo::platform
