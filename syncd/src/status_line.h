// The one-line summary of the service's state that the notification-area
// icon shows as its first menu row and in its title: "{email} - {state}" with
// the age of the last check. Pure, so it is tested with a given time.
#pragma once

#include <cstdint>
#include <string>

#include "syncd/src/protocol.h"

namespace sarvo::syncd {

// How long ago a moment `secs` seconds back was: "just now" up to 9 s, then
// "{} s ago", "{} min ago", "{} h ago", "{} d ago", rounded down.
[[nodiscard]] std::string age_text(std::uint64_t secs);

// "Not signed in" (or "Signed out - open Sarvo to sign in again" after the
// sign-in ended), "{email} - paused", or "{email} - {state word}" with
// ", checked {age}" when the status has a last check; `now_unix` is the
// current Unix time.
[[nodiscard]] std::string tray_status_line(const DaemonStatus& status, std::uint64_t now_unix);

}  // namespace sarvo::syncd
