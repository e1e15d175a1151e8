// Files kept in a folder other users can write to (the temporary folder):
// whether what is there under a name is this user's own plain file, so that
// another user cannot plant or redirect what a program reads and replaces.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace sarvo::platform {

// Succeeds when nothing is at the path, or a regular file owned by this user
// is (a link at the end is not followed). A link or anything but a regular
// file is too_many_symbolic_link_levels or invalid_argument, another user's
// file operation_not_permitted; other failures are the system's error.
[[nodiscard]] std::expected<void, std::error_code> check_private_file(const std::filesystem::path& path);

}  // namespace sarvo::platform
