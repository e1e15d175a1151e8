// Both pipe readers on any line: they must never crash, whatever they accept
// must write back to a line that reads as the same value and writes the same
// bytes again, and their error texts must never carry bytes of the line
// (they reach the service log).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "syncd/src/protocol.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

// Error texts are built from the schema's key names, digits and punctuation.
void check_error_text(const sarvo::syncd::ReadError& e) {
  for (unsigned char c : e.message()) check(c >= 0x20 && c < 0x7F, "error text holds a byte of the line");
}

template <typename Read, typename Encode>
void round_trip(std::string_view line, Read read, Encode encode) {
  auto first = read(line);
  if (!first) return check_error_text(first.error());
  const std::string written = encode(*first);
  check(written.find('\n') == std::string::npos, "a message spans two lines");
  auto second = read(written);
  check(second.has_value(), "written message does not read back");
  check(*second == *first, "read back a different value");
  check(encode(*second) == written, "writing is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  round_trip(line, sarvo::syncd::read_request, sarvo::syncd::encode_request);
  round_trip(line, sarvo::syncd::read_response, sarvo::syncd::encode_response);
  return 0;
}
