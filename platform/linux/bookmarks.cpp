#include "platform/bookmarks.h"

#include <mutex>
#include <string_view>
#include <vector>

#include <glib.h>

#include "platform/atomic_file.h"
#include "platform/xdg.h"

namespace sarvo::platform {
namespace {

namespace fs = std::filesystem;

// 4 MiB, handed to read_file as its limit. An error other than a missing file ends the edit before
// anything is written.
constexpr std::uint64_t kMaxFileBytes = 4 << 20;

// Pin and unpin run on short-lived threads that may overlap; a read-modify-
// write of one of them must not interleave with another's.
std::mutex& file_mutex() {
  static std::mutex mu;
  return mu;
}

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/a//" becomes "/a", while "/" keeps its only character.
  return path;
}

// The local path a line's URI names; none for a line that is not a file URI.
std::optional<std::string> line_path(std::string_view line) {
  // A label may follow the URI after a space; spaces inside the URI are percent-encoded. With no
  // space, find gives npos and the whole line is taken.
  const std::string uri(line.substr(0, line.find(' ')));
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
  // A file URI naming another host is not a folder on this computer.
  const bool local = host == nullptr || std::string_view(host) == "localhost";
  std::optional<std::string> out;
  if (path != nullptr && local) out = without_trailing_slash(path);
  g_free(host);
  g_free(path);
  return out;
}

// The file cut at its line feeds, plus whether the last line had one, so that join can rebuild the
// text byte for byte.
struct Lines {
  std::vector<std::string> lines;
  bool final_newline = true;
};

// "a\nb" gives two lines and final_newline false, "a\n" one line and true. Empty text gives no
// lines and leaves final_newline true.
Lines split(const std::string& text) {
  Lines out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.lines.push_back(text.substr(start));
      out.final_newline = false;
      break;
    }
    out.lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join(const Lines& l) {
  std::string out;
  for (std::size_t i = 0; i < l.lines.size(); ++i) {
    out += l.lines[i];
    if (i + 1 < l.lines.size() || l.final_newline) out += '\n';
  }
  return out;
}

// The file the path ends at once links are followed: dotfile managers keep the
// bookmarks as a link into their own folder, and replacing the link with a
// file of ours would cut it off from there. ELOOP for a chain that never ends.
std::expected<fs::path, std::error_code> link_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return path;
    const fs::path to = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(ec);
    path = to.is_absolute() ? to : (path.parent_path() / to).lexically_normal();
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

template <typename Edit>
std::expected<void, std::error_code> edit_file(Edit edit) {
  auto path = bookmarks_path();
  if (!path) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::lock_guard lock(file_mutex());
  const auto file = link_target(*path);
  if (!file) return std::unexpected(file.error());
  std::string text;
  if (auto read = read_file(*file, kMaxFileBytes)) {
    text = std::move(*read);
  } else if (read.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(read.error());
  }
  Lines lines = split(text);
  if (!edit(lines)) return {};
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (ec) return std::unexpected(ec);
  fs::path temp = *file;
  temp += ".sarvo.tmp";
  return write_file_atomically(*file, join(lines), temp);
}

}  // namespace

std::optional<fs::path> bookmarks_path() {
  auto config = xdg_config_home();
  if (!config) return std::nullopt;
  return *config / "gtk-3.0" / "bookmarks";
}

std::optional<std::string> file_uri(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::string out = uri;
  g_free(uri);
  return out;
}

std::expected<void, std::error_code> add_bookmark(const fs::path& folder) {
  // GLib makes file URIs from absolute paths only, so a relative folder ends here as an invalid
  // argument.
  auto uri = file_uri(folder);
  if (!uri) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // The comparison ignores trailing slashes, labels and differences in percent-encoding, so a
  // folder already listed in another spelling is not added twice.
  const std::string want = without_trailing_slash(folder.native());
  return edit_file([&](Lines& l) {
    for (const auto& line : l.lines)
      if (line_path(line) == want) return false;
    l.final_newline = true;  // a last line without its line feed gets one before ours
    l.lines.push_back(*uri);
    return true;
  });
}

std::expected<void, std::error_code> remove_bookmark(const fs::path& folder) {
  // line_path yields absolute paths, so a relative folder could never match; it is refused instead
  // of reported as removed.
  if (!folder.is_absolute()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const std::string want = without_trailing_slash(folder.native());
  return edit_file([&](Lines& l) {
    const auto before = l.lines.size();
    // Removes duplicates of the folder too. Lines without a local path give nullopt, which never
    // equals want, so they stay.
    std::erase_if(l.lines, [&](const std::string& line) { return line_path(line) == want; });
    return l.lines.size() != before;
  });
}

}  // namespace sarvo::platform
