#include "syncd/src/shell.h"

#include <fmt/format.h>

#include "platform/autostart.h"
#include "platform/bookmarks.h"
#include "platform/fs.h"
#include "platform/thumbnail.h"

namespace sarvo::syncd {
namespace {

namespace fs = std::filesystem;

ShellError file_error(const std::optional<fs::path>& file, const std::error_code& ec) {
  const std::string where = file ? file->string() : std::string("(no home folder)");
  return ShellError{fmt::format("{}: {}", where, ec.message()), {ec.message()}};
}

// Falls back to the path as given when it cannot be resolved, so a folder that is gone can still
// be unpinned.
fs::path resolved(const fs::path& folder) { return platform::real_path(folder).value_or(folder); }

}  // namespace

std::optional<core::Bytes> shell_thumbnail(const fs::path& path) { return platform::file_thumbnail(path); }

std::expected<void, ShellError> set_autostart(const fs::path& program) {
  if (auto done = platform::set_autostart(program); !done)
    return std::unexpected(file_error(platform::autostart_entry_path(), done.error()));
  return {};
}

std::expected<void, ShellError> remove_autostart() {
  if (auto done = platform::remove_autostart(); !done)
    return std::unexpected(file_error(platform::autostart_entry_path(), done.error()));
  return {};
}

bool autostart_enabled() { return platform::autostart_enabled(); }

void pin_quick_access(const fs::path& folder, const std::optional<fs::path>& previous,
                      const LogSink& log) {
  // Removal comes before adding: if both paths lead to the same folder, one of them through a
  // link, the reverse order would delete the new bookmark. A failed removal does not stop the
  // adding.
  if (previous && previous->native() != folder.native()) (void)unpin_quick_access(*previous);
  if (auto added = platform::add_bookmark(resolved(folder)); !added && log)
    log(fmt::format("could not add the folder to the bookmarks: {}",
                    file_error(platform::bookmarks_path(), added.error()).message()));
}

std::expected<void, ShellError> unpin_quick_access(const fs::path& folder) {
  if (auto removed = platform::remove_bookmark(resolved(folder)); !removed)
    return std::unexpected(file_error(platform::bookmarks_path(), removed.error()));
  return {};
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an inserted entity is not looked at again: a<b&c
  // becomes a&lt;b&amp;c. Working by bytes is fine for UTF-8, whose multi-byte characters contain
  // no ASCII bytes.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace sarvo::syncd
