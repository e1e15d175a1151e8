// The desktop's folder picker, for the window's "Browse...". Window's thread
// only: the dialog runs its own loop until the user answers, so the caller's
// window does not repaint meanwhile.
#pragma once

#include <optional>
#include <string>

namespace sarvo::platform {

// The folder the user picked, as an absolute path. None when the user
// cancelled, the dialog could not be shown, or the path is not UTF-8.
[[nodiscard]] std::optional<std::string> pick_folder(const std::string& title,
                                                     const std::string& start_folder);

}  // namespace sarvo::platform
