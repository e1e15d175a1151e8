// Appending whole records to a file that several threads and processes may
// append to at once (the service's daily log).
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace sarvo::platform {

// Opens the file for appending (created with mode 0600 when missing,
// close-on-exec), writes the bytes with a single write and closes it again.
// A regular file opened for appending takes each such write whole, so records
// of concurrent writers never mix. A short write is an error.
[[nodiscard]] std::expected<void, std::error_code> append_to_file(const std::filesystem::path& path,
                                                                  std::string_view bytes);

}  // namespace sarvo::platform
