/*
 * Puts an icon with a menu into the desktop's notification area through an app indicator and
 * collects what the user picks there. create writes the picture to a file, builds one GTK widget
 * per menu entry and hands the menu and the file's path to the indicator. A click runs
 * on_activate, which appends to the choices list in Impl; take_choices empties that list, so the
 * caller polls and is not called back. No lock guards this state, so the calls belong on the
 * thread that runs the GTK main loop.
 */
#include "platform/tray.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <utility>

#include "platform/linux/session_bus.h"

namespace sarvo::platform {

namespace fs = std::filesystem;

namespace {

// Bounds the blocking call in query_host, and with it how long create can stall there; no answer
// in time counts as no host.
constexpr int kHostQueryTimeoutMs = 3000;

// A separator keeps handler 0 and check false, and the setters use these two to skip entries that
// a call does not fit.
struct EntryHandle {
  GtkWidget* widget = nullptr;
  gulong handler = 0;
  bool check = false;
};

}  // namespace

// Stays at one heap address when the TrayIcon is moved, which matters because each ActivateData
// holds a raw pointer to it.
struct TrayIcon::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<EntryHandle> entries;
  std::vector<TrayChoice> choices;
  bool host = false;
};

namespace {

struct ActivateData {
  TrayIcon::Impl* impl;
  std::size_t entry;
};

void on_activate(GtkMenuItem* item, gpointer data) {
  const auto* d = static_cast<ActivateData*>(data);
  // GTK flips the tick before it runs connected handlers, so this is the state after the click; a
  // plain item reports false.
  const bool checked =
      GTK_IS_CHECK_MENU_ITEM(item) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != FALSE;
  d->impl->choices.push_back({d->entry, checked});
}

void free_activate_data(gpointer data, GClosure*) { delete static_cast<ActivateData*>(data); }

// Whether a notification-area host is there to show the icon: the watcher's
// name is owned and it says a host is registered.
bool query_host() {
  GError* error = nullptr;
  GDBusConnection* bus = session_bus_ref(&error);
  if (error != nullptr) g_error_free(error);
  if (bus == nullptr) return false;
  // Without auto-start, a watcher that is not running gives a null reply instead of being
  // launched. A failed call ends as false.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kHostQueryTimeoutMs, nullptr, nullptr);
  bool host = false;
  if (reply != nullptr) {
    GVariant* value = nullptr;
    // The reply is a tuple around a variant; unpacking yields the inner value with a reference of
    // its own, so both are released.
    g_variant_get(reply, "(v)", &value);
    host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return host;
}

// Written beside its final name and renamed over it, so the desktop never
// reads half a picture.
std::expected<void, TrayError> write_icon(const TraySetup& setup) {
  const auto bad = [](std::string detail) { return std::unexpected(TrayError{TrayError::Kind::IconFile, std::move(detail)}); };
  if (!setup.icon_file.is_absolute()) return bad("the icon path is not absolute");
  // The sign test comes first because a negative int would turn into a huge size_t, and the casts
  // keep the product from overflowing int. A 22 x 22 picture needs exactly 22 * 22 * 4 = 1936
  // bytes.
  if (setup.width <= 0 || setup.height <= 0 ||
      setup.rgba.size() != static_cast<std::size_t>(setup.width) * static_cast<std::size_t>(setup.height) * 4)
    return bad("the icon picture has the wrong size");
  // The pixbuf borrows the setup's bytes and never frees them, so it must be released before the
  // setup goes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(setup.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, setup.width,
                                               setup.height, setup.width * 4, nullptr, nullptr);
  if (pixbuf == nullptr) return bad("the icon picture could not be made");
  // Appending to the whole name keeps the file in the same folder, so the rename stays within one
  // file system: tray.png is first written as tray.png.new.
  const fs::path temp = fs::path(setup.icon_file).concat(".new");
  std::error_code ec;
  fs::remove(temp, ec);
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, temp.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (saved == FALSE) {
    std::string detail = error != nullptr ? error->message : "the icon could not be saved";
    if (error != nullptr) g_error_free(error);
    fs::remove(temp, ec);
    return bad(std::move(detail));
  }
  fs::rename(temp, setup.icon_file, ec);
  if (ec) {
    fs::remove(temp, ec);
    return bad(ec.message());
  }
  return {};
}

}  // namespace

std::string TrayError::message() const {
  switch (kind) {
    case Kind::NoDisplay: return "no display to show it on";
    case Kind::IconFile: return "could not write the icon file: " + detail;
  }
  return detail;
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
TrayIcon::TrayIcon(TrayIcon&&) noexcept = default;
TrayIcon& TrayIcon::operator=(TrayIcon&&) noexcept = default;
// The icon lives until the process ends; its widgets are never torn down.
TrayIcon::~TrayIcon() = default;

// Without a display this returns before the icon file is touched. The file must exist before the
// indicator is given its path, and the menu before the indicator is made active.
std::expected<TrayIcon, TrayError> TrayIcon::create(const TraySetup& setup) {
  // The shared bus that GTK and the indicator use must not end the process
  // when it goes away, so it is made here first, with that guard.
  GDBusConnection* bus = session_bus_ref(nullptr);
  if (bus != nullptr) g_object_unref(bus);
  // Without a display GTK is not even started.
  const char* x11 = g_getenv("DISPLAY");
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display.
  const bool display = (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
  // The service's other threads already run and parse numbers: GTK must not
  // switch the process locale under them.
  if (display) gtk_disable_setlocale();
  // gtk_init_check reports failure where gtk_init would end the process.
  if (!display || gtk_init_check(nullptr, nullptr) == FALSE) return std::unexpected(TrayError{TrayError::Kind::NoDisplay, {}});
  if (auto written = write_icon(setup); !written) return std::unexpected(written.error());

  auto impl = std::make_unique<Impl>();
  impl->menu = gtk_menu_new();
  // Separators get a handle too, so an index into entries is always the index into setup.menu.
  for (std::size_t i = 0; i < setup.menu.size(); ++i) {
    const TrayMenuEntry& e = setup.menu[i];
    EntryHandle handle;
    switch (e.kind) {
      case TrayMenuEntry::Kind::Separator: handle.widget = gtk_separator_menu_item_new(); break;
      case TrayMenuEntry::Kind::Check:
        handle.widget = gtk_check_menu_item_new_with_label(e.label.c_str());
        // Set before the handler is connected, so the initial tick is not recorded as a choice.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(handle.widget), e.checked ? TRUE : FALSE);
        handle.check = true;
        break;
      case TrayMenuEntry::Kind::Item: handle.widget = gtk_menu_item_new_with_label(e.label.c_str()); break;
    }
    if (e.kind != TrayMenuEntry::Kind::Separator) {
      gtk_widget_set_sensitive(handle.widget, e.enabled ? TRUE : FALSE);
      // The closure owns the ActivateData and frees it through free_activate_data when the handler
      // goes away.
      handle.handler = g_signal_connect_data(handle.widget, "activate", G_CALLBACK(on_activate),
                                             new ActivateData{impl.get(), i}, free_activate_data, GConnectFlags{});
    }
    gtk_widget_show(handle.widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), handle.widget);
    impl->entries.push_back(handle);
  }

  impl->indicator = app_indicator_new(setup.id.c_str(), setup.icon_file.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(impl->indicator, setup.title.c_str());
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  // An index past the end means no entry answers a secondary (middle) click on the icon; a
  // separator is refused as well.
  if (setup.icon_click_entry < impl->entries.size() && impl->entries[setup.icon_click_entry].handler != 0)
    app_indicator_set_secondary_activate_target(impl->indicator, impl->entries[setup.icon_click_entry].widget);
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Asked once; host_present keeps returning this answer even if a host comes or goes later.
  impl->host = query_host();
  return TrayIcon(std::move(impl));
}

bool TrayIcon::host_present() const { return impl_->host; }

void TrayIcon::set_title(std::string_view title) {
  // A string_view need not end in NUL, which the C call requires, hence the copy.
  app_indicator_set_title(impl_->indicator, std::string(title).c_str());
}

void TrayIcon::set_label(std::size_t entry, std::string_view label) {
  // An unknown index or a separator is ignored without an error.
  if (entry >= impl_->entries.size() || impl_->entries[entry].handler == 0) return;
  gtk_menu_item_set_label(GTK_MENU_ITEM(impl_->entries[entry].widget), std::string(label).c_str());
}

void TrayIcon::set_enabled(std::size_t entry, bool enabled) {
  if (entry >= impl_->entries.size() || impl_->entries[entry].handler == 0) return;
  gtk_widget_set_sensitive(impl_->entries[entry].widget, enabled ? TRUE : FALSE);
}

void TrayIcon::set_checked(std::size_t entry, bool checked) {
  if (entry >= impl_->entries.size() || !impl_->entries[entry].check) return;
  const EntryHandle& h = impl_->entries[entry];
  // Setting the tick from code emits "activate" as a click would.
  g_signal_handler_block(h.widget, h.handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(h.widget), checked ? TRUE : FALSE);
  g_signal_handler_unblock(h.widget, h.handler);
}

bool TrayIcon::checked(std::size_t entry) const {
  if (entry >= impl_->entries.size() || !impl_->entries[entry].check) return false;
  return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(impl_->entries[entry].widget)) != FALSE;
}

// Leaves an empty list behind, so each choice is handed out once, in the order of the clicks.
std::vector<TrayChoice> TrayIcon::take_choices() { return std::exchange(impl_->choices, {}); }

}  // namespace sarvo::platform
