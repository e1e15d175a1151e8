// A real Secret Service for tests: gnome-keyring-daemon with an unlocked
// login collection, started on the test's private session bus (see
// DesktopTree::inside_child). It stores its keyrings under XDG_DATA_HOME and
// ends with the bus.
#pragma once

#include <string>

#include <fmt/format.h>

#include "tests/desktop_rig.h"

namespace sarvo::testing {

// Starts the daemon and waits until it owns its bus name; false when it did not.
inline bool start_keyring() {
  if (run("printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1", 20) != 0)
    return false;
  return run("gdbus wait --session --timeout 15 org.freedesktop.secrets", 20) == 0;
}

// Locks the default collection through the service's own Lock call (no prompt).
inline bool lock_keyring() {
  return run("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
             "--method org.freedesktop.Secret.Service.Lock "
             "\"['/org/freedesktop/secrets/aliases/default']\" >/dev/null",
             20) == 0;
}

// Ends the daemon that owns the bus name (the bus itself stays).
inline bool stop_keyring() {
  return run("pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
             "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets "
             "| sed -E 's/.*uint32 ([0-9]+).*/\\1/') && [ -n \"$pid\" ] && kill \"$pid\" && "
             "for i in $(seq 50); do kill -0 \"$pid\" 2>/dev/null || exit 0; sleep 0.1; done; exit 1",
             20) == 0;
}

}  // namespace sarvo::testing
