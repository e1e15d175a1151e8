// Any text the strict reader accepts must be exactly what the writer produces
// for the decoded bytes, once the blanks at both ends are removed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/src/crypto.h"

namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = sarvo::core::b64_decode(text);
  if (!decoded) {
    if (decoded.error().kind != sarvo::core::CryptoError::Kind::Base64) std::abort();
    return 0;
  }
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (sarvo::core::b64_encode(*decoded) != text) {
    std::fprintf(stderr, "accepted a text that does not re-encode to itself\n");
    std::abort();
  }
  return 0;
}
