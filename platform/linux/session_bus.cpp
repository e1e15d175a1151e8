/*
 * Fetches GIO's shared session connection synchronously, clearing its exit-on-close flag on each
 * success.
 */
#include "platform/linux/session_bus.h"

namespace sarvo::platform {

GDBusConnection* session_bus_ref(GError** error) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

}  // namespace sarvo::platform
