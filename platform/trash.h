// Moving a local item to the user's trash (the desktop's trash can, through
// GIO), so a removal made by syncing can be undone. Never deletes for good:
// where no trash is available the item stays in place. Safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace sarvo::platform {

struct TrashFailure {
  int code = 0;                // the GIO error code (G_IO_ERROR_*): 1 not found, 15 not supported, ...
  bool name_too_long = false;  // the path or a name in it is too long to be trashed
  std::string detail;          // the library's own text
};

[[nodiscard]] std::expected<void, TrashFailure> move_to_trash(const std::filesystem::path& path);

}  // namespace sarvo::platform
