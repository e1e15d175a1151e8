#include "platform/linux/session_bus.h"

#include "platform/session_bus.h"

namespace sarvo::platform {

GDBusConnection* session_bus_ref(GError** error) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

bool hold_session_bus() {
  // GLib keeps the shared connection only while someone holds it: were this
  // reference dropped, the next library to ask would make a new one that ends
  // the process when the bus goes.
  static GDBusConnection* const held = session_bus_ref(nullptr);
  return held != nullptr && !g_dbus_connection_is_closed(held);
}

}  // namespace sarvo::platform
