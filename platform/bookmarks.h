// The file manager's bookmarks (the places in its sidebar): the GTK bookmarks
// file $XDG_CONFIG_HOME/gtk-3.0/bookmarks, one "URI[ label]" per line. Lines
// that are not ours are kept byte for byte. Safe from any thread: changes made
// by this process are serialised, and each one replaces the file whole via a
// temporary file and rename, so a reader never sees half a file. A file that
// is a symbolic link stays one: the change is made to the file it leads to.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace sarvo::platform {

// Where the file lies; none when neither XDG_CONFIG_HOME nor HOME is usable.
[[nodiscard]] std::optional<std::filesystem::path> bookmarks_path();

// "file://" and the percent-encoded absolute path, as file managers write it;
// none for a path that is not absolute.
[[nodiscard]] std::optional<std::string> file_uri(const std::filesystem::path& path);

// Appends the folder's line unless a line already names it (labels ignored).
// Creates gtk-3.0/ and the file when missing.
[[nodiscard]] std::expected<void, std::error_code> add_bookmark(const std::filesystem::path& folder);

// Removes every line whose URI names the folder, whatever its label; a missing
// file or line counts as removed.
[[nodiscard]] std::expected<void, std::error_code> remove_bookmark(const std::filesystem::path& folder);

}  // namespace sarvo::platform
