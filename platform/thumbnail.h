// Thumbnails of local files for uploads: a small JPEG picture of the file's
// content. Safe from any thread; calls share nothing but their turn at large
// pictures that must be decoded at full size (PNG, TIFF, ...: one at a time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace sarvo::platform {

// The file's picture as JPEG (quality 80): the desktop's cached thumbnail
// ($XDG_CACHE_HOME/thumbnails, x-large first, then large, then normal) when its
// Thumb::URI and Thumb::MTime (and Thumb::Size, when given) match the file, else
// the decoded image itself, turned the way its EXIF orientation says. At most
// 400x400, never enlarged, aspect kept, transparent areas composed over white.
// None when there is no real picture (no file-type icons), for images above 64
// megapixels or 256 MiB, and on any failure.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> file_thumbnail(const std::filesystem::path& file);

}  // namespace sarvo::platform
