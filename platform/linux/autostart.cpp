/*
 * Switches starting at login on and off by writing, deleting and reading one desktop entry in the
 * user's autostart folder. The public operations take its path from autostart_entry_path, so they
 * agree on the file, and no state is kept in memory: each answer comes from the disk.
 * set_autostart passes the program's path through desktop_exec_value before writing, while
 * autostart_enabled judges the entry by its flags alone and does not compare its Exec line with a
 * program.
 */
#include "platform/autostart.h"

#include "platform/atomic_file.h"
#include "platform/xdg.h"

#include <glib.h>

namespace sarvo::platform {
namespace {

namespace fs = std::filesystem;

// 1 MiB; read_file refuses a larger entry, which then counts as not enabled.
constexpr std::uint64_t kMaxEntryBytes = 1 << 20;
constexpr const char* kGroup = "Desktop Entry";

std::error_code no_home() { return std::make_error_code(std::errc::no_such_file_or_directory); }

}  // namespace

std::optional<fs::path> autostart_entry_path() {
  auto config = xdg_config_home();
  if (!config) return std::nullopt;
  return *config / "autostart" / "sarvo-syncd.desktop";
}

// None when the path is not UTF-8. Example: /opt/a$b gets one backslash before the $ in the first
// pass and two in the result, "/opt/a\\$b", with the quotes part of the value.
std::optional<std::string> desktop_exec_value(const fs::path& program) {
  const std::string& text = program.native();
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  // First the quoting rule of Exec, then the escapes of a key-file string on
  // top of it, which is why one backslash of the path becomes four.
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A single % would begin a field code in Exec, so /opt/50% is written as /opt/50%%.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::expected<void, std::error_code> set_autostart(const fs::path& program) {
  auto entry = autostart_entry_path();
  if (!entry) return std::unexpected(no_home());
  auto exec = desktop_exec_value(program);
  if (!exec) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  std::error_code ec;
  fs::create_directories(entry->parent_path(), ec);
  if (ec) return std::unexpected(ec);
  const std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Sarvo\n"
      "Exec=" + *exec + "\n"
      "Terminal=false\n";
  // The temporary file sits beside the entry, so the final rename stays within one folder.
  fs::path temp = *entry;
  temp += ".tmp";
  return write_file_atomically(*entry, text, temp);
}

std::expected<void, std::error_code> remove_autostart() {
  auto entry = autostart_entry_path();
  // With no configuration folder there is no entry to remove, which counts as success.
  if (!entry) return {};
  std::error_code ec;
  fs::remove(*entry, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
  return {};
}

bool autostart_enabled() {
  auto entry = autostart_entry_path();
  if (!entry) return false;
  auto text = read_file(*entry, kMaxEntryBytes);
  if (!text) return false;
  // The desktop skips an entry it cannot read, one marked hidden (how an entry
  // of the system's is switched off) and one its startup settings turned off.
  GKeyFile* file = g_key_file_new();
  bool enabled = g_key_file_load_from_data(file, text->data(), text->size(), G_KEY_FILE_NONE, nullptr);
  // True only when the key exists, parses as a boolean and equals `value`. A missing or malformed
  // key therefore never switches the entry off.
  const auto is = [&](const char* key, bool value) {
    GError* error = nullptr;
    const bool got = g_key_file_get_boolean(file, kGroup, key, &error) != FALSE;
    const bool found = error == nullptr;
    if (error != nullptr) g_error_free(error);
    return found && got == value;
  };
  enabled = enabled && g_key_file_has_group(file, kGroup) && !is("Hidden", true) &&
            !is("X-GNOME-Autostart-enabled", false);
  g_key_file_free(file);
  return enabled;
}

}  // namespace sarvo::platform
