// The system's own secure random generator.
#pragma once

#include <cstdint>
#include <span>

namespace sarvo::platform {

// Fills `out` from the kernel's generator (waiting only until it has been
// seeded, once after boot). False when the call failed (a system without it):
// then `out` must be drawn from elsewhere.
[[nodiscard]] bool system_random(std::span<std::uint8_t> out);

}  // namespace sarvo::platform
