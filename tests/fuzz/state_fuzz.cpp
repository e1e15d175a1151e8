// State-file and remote-cache bytes from the fuzzer: the readers never crash,
// and whatever they accept is written and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/src/sync_engine/state.h"

using namespace sarvo::core::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto state = parse_base_state(bytes)) {
    state->version = 1;  // every save writes the current version
    const std::string text = format_base_state(*state);
    auto again = parse_base_state(text);
    if (!again || *again != *state || format_base_state(*again) != text) std::abort();
  }

  if (auto cache = parse_remote_cache(bytes)) {
    const std::string text = format_remote_cache(*cache);
    auto again = parse_remote_cache(text);
    if (!again || *again != *cache || format_remote_cache(*again) != text) std::abort();
  }
  return 0;
}
