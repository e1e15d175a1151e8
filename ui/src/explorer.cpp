/*
 * Passes folders, web addresses and item locations to the desktop, and judges by its text whether
 * an item's path could leave its folder before building the full path.
 */
#include "ui/src/explorer.h"

#include <system_error>

#include "platform/launch.h"

namespace sarvo::ui {

namespace fs = std::filesystem;

void explorer_open(const std::string& path_or_address) {
  const std::string_view text = path_or_address;
  if (text.starts_with("https://") || text.starts_with("http://")) {
    (void)platform::open_web_address(text);
  } else {
    (void)platform::open_in_desktop(path_or_address);
  }
}

std::optional<fs::path> select_target(const fs::path& folder, std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos)
    return std::nullopt;
  // Whole segments are compared, so "a/.." is refused at its second segment while "..b" passes.
  // The last segment ends at the text's size.
  for (std::size_t at = 0; at <= relative.size();) {
    const std::size_t end = std::min(relative.find('/', at), relative.size());
    if (relative.substr(at, end - at) == "..") return std::nullopt;
    at = end + 1;
  }
  fs::path item = folder / fs::path(std::string(relative));
  // symlink_status does not follow a link, so a link whose target is gone still counts as the
  // item.
  std::error_code ec;
  (void)fs::symlink_status(item, ec);
  if (!ec) return item;
  return item.parent_path();
}

void explorer_select(const std::string& folder, std::string_view relative) {
  if (auto target = select_target(folder, relative)) platform::show_in_file_manager(*target);
}

}  // namespace sarvo::ui
