#include "platform/notify.h"

#include <mutex>

#include <libnotify/notify.h>

#include "platform/linux/session_bus.h"

namespace sarvo::platform {
namespace {

// libnotify is not made for calls from several threads, and a runner that was
// stopped may still be showing its last notices while the next one starts.
std::mutex g_notify_mu;

bool ensure_init() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    // Taken first so that libnotify shares a connection whose loss does not end the process.
    if (GDBusConnection* bus = session_bus_ref(nullptr)) g_object_unref(bus);
    ready = notify_init("Sarvo");
  });
  return ready;
}

}  // namespace

bool notification_body_markup() {
  std::lock_guard lock(g_notify_mu);
  if (!ensure_init()) return false;
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c != nullptr; c = c->next)
    if (c->data != nullptr && std::string_view(static_cast<const char*>(c->data)) == "body-markup")
      markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

std::expected<void, std::string> show_notification(std::string_view summary, std::string_view body) {
  std::lock_guard lock(g_notify_mu);
  if (!ensure_init()) return std::unexpected(std::string("the notification library did not start"));
  const std::string s(summary), b(body);
  NotifyNotification* n = notify_notification_new(s.c_str(), b.c_str(), nullptr);
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (shown) return {};
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return std::unexpected(std::move(text));
}

}  // namespace sarvo::platform
