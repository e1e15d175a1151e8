/*
 * Moves a path to the desktop's trash through GIO and turns a GError into a TrashFailure, copying
 * its message before freeing it.
 */
#include "platform/trash.h"

#include <gio/gio.h>

namespace sarvo::platform {

std::expected<void, TrashFailure> move_to_trash(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // A C string ends at the first NUL, so a longer path would otherwise name a different file.
  if (text.empty() || text.find('\0') != std::string::npos)
    return std::unexpected(TrashFailure{G_IO_ERROR_INVALID_ARGUMENT, false, "not a usable path"});
  GFile* file = g_file_new_for_path(text.c_str());
  GError* error = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return {};
  TrashFailure failure;
  if (error != nullptr) {
    if (error->domain == G_IO_ERROR) {
      failure.code = error->code;
      failure.name_too_long = error->code == G_IO_ERROR_FILENAME_TOO_LONG;
    } else {
      // Other domains number their codes differently.
      failure.code = G_IO_ERROR_FAILED;
    }
    failure.detail = error->message != nullptr ? error->message : "";
    g_error_free(error);
  }
  return std::unexpected(std::move(failure));
}

}  // namespace sarvo::platform
