// Opening the synced folder, a web address or an item's place in the file
// manager from the screens. Neither waits for the program it starts nor
// reports a failure. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sarvo::ui {

// Hands a folder or an address to the desktop's default application.
void explorer_open(const std::string& path_or_address);

// What the file manager is asked to show for `relative` ("/"-separated, as
// the service reports it) in `folder`: the item, or its folder when the item
// is gone. None for a path that could leave the folder (absolute, or with a
// ".." segment) or holds a NUL.
[[nodiscard]] std::optional<std::filesystem::path> select_target(const std::filesystem::path& folder,
                                                                std::string_view relative);

// Shows select_target selected in the file manager (falling back to opening
// the folder that holds it); never opens the item itself.
void explorer_select(const std::string& folder, std::string_view relative);

}  // namespace sarvo::ui
