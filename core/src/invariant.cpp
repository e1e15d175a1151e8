/*
 * Writes the text unformatted and flushes before aborting, since abort need not flush streams.
 */
#include "core/src/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace sarvo::core {

void fail_invariant(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace sarvo::core
