#include "platform/launch.h"

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/session_bus.h"

extern char** environ;

namespace sarvo::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kShowItemsTimeoutMs = 10'000;

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// Starts the program (found on PATH unless the name holds a "/") with exactly
// these arguments. The child gets default signal dispositions and an empty
// mask, whatever this process ignores or blocks (a service ignores SIGPIPE).
std::expected<void, std::error_code> spawn_detached(const std::vector<std::string>& argv, bool new_session = false) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int e = posix_spawnattr_init(&attr); e != 0) return std::unexpected(errno_code(e));
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  const int e = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (e != 0) return std::unexpected(errno_code(e));
  // Nobody waits for the program, but it must not stay behind as a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

fs::path absolute_of(const fs::path& path) {
  // If the current folder cannot be read the path comes back unchanged; open_in_desktop then
  // refuses it when it is relative.
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  return ec ? path : out;
}

// True when a file manager took the request.
bool ask_file_manager(const fs::path& item) {
  gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
  if (uri == nullptr) return false;
  GError* error = nullptr;
  GDBusConnection* bus = session_bus_ref(&error);
  bool ok = false;
  if (bus != nullptr) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    // The call consumes the floating variant from g_variant_new, and with it the builder's
    // contents, so neither is freed here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
    if (reply != nullptr) {
      ok = true;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  if (error != nullptr) g_error_free(error);
  g_free(uri);
  return ok;
}

}  // namespace

std::expected<void, std::error_code> open_in_desktop(const fs::path& path) {
  const fs::path absolute = absolute_of(path);
  // An embedded NUL would cut the argument short at c_str(), and a relative path could be read as
  // an option or a URL.
  if (absolute.native().find('\0') != std::string::npos || !absolute.is_absolute())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return spawn_detached({"xdg-open", absolute.native()});
}

std::expected<void, std::error_code> open_web_address(std::string_view address) {
  const bool web = address.starts_with("https://") || address.starts_with("http://");
  if (!web || address.find('\0') != std::string_view::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return spawn_detached({"xdg-open", std::string(address)});
}

void show_in_file_manager(const fs::path& item, std::function<void(std::string_view)> on_failure) {
  // The path is made absolute before the thread starts, so a later change of the current folder
  // cannot alter it. Both the D-Bus wait, up to 10 seconds, and on_failure run on that thread, not
  // the caller's.
  std::thread([item = absolute_of(item), on_failure = std::move(on_failure)] {
    if (ask_file_manager(item)) return;
    auto opened = open_in_desktop(item.parent_path());
    if (!opened && on_failure)
      on_failure("could not start xdg-open: " + opened.error().message());
  }).detach();
}

std::expected<void, std::error_code> open_address_in_desktop(std::string_view address) {
  const bool web = address.starts_with("https://") || address.starts_with("http://");
  if (!web || address.find('\0') != std::string_view::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return spawn_detached({"xdg-open", std::string(address)});
}

std::expected<void, std::error_code> start_program(const fs::path& program) {
  if (!program.is_absolute() || program.native().find('\0') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return spawn_detached({program.native()}, true);
}

}  // namespace sarvo::platform
