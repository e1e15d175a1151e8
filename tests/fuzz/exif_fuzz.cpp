// Any bytes as the head of a picture file: the reader must stay inside them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/src/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)sarvo::core::capture_time_from_bytes(std::span<const std::uint8_t>(data, size));
  (void)sarvo::core::parse_exif_datetime(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
