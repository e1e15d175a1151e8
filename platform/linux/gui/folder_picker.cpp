#include "platform/folder_picker.h"

#include <gtk/gtk.h>

namespace sarvo::platform {
namespace {

// The toolkit is set up once per process, the first time it is needed; a
// desktop without a display leaves it unusable and the picker then fails.
bool toolkit_ready() {
  static const bool ready = [] {
    // The rest of the program formats and parses numbers in the C locale;
    // the toolkit must not switch it to the user's.
    gtk_disable_setlocale();
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ready;
}

// Lets the toolkit finish what the dialog left behind (unmapping, portal
// replies) before control goes back to the caller's loop.
void settle() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace

std::optional<std::string> pick_folder(const std::string& title, const std::string& start_folder) {
  if (!toolkit_ready()) return std::nullopt;
  // No owner window: the caller's window is not a toolkit window.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Opens in the nearest folder that exists (the recent-files view it shows
  // otherwise picks no folder from a typed location).
  std::string start = start_folder;
  while (!start.empty() && start.front() == '/' && !g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
    const auto slash = start.find_last_of('/');
    start = slash == 0 ? "/" : start.substr(0, slash);
  }
  if (start.empty() || start.front() != '/') start = g_get_home_dir();
  (void)gtk_file_chooser_set_current_folder(chooser, start.c_str());
  std::optional<std::string> picked;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(chooser)) {
      if (g_utf8_validate(name, -1, nullptr)) picked = name;
      g_free(name);
    }
  }
  g_object_unref(dialog);
  settle();
  return picked;
}

}  // namespace sarvo::platform
