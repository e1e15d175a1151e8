// The process's shared session-bus connection (GDBus), for the platform code
// only. Unlike GLib's default, losing the bus does not end the process: the
// service keeps syncing, and later desktop calls simply fail.
#pragma once

#include <gio/gio.h>

namespace sarvo::platform {

// A new reference, or nullptr (then *error is set when error is not null).
GDBusConnection* session_bus_ref(GError** error);

}  // namespace sarvo::platform
