// Picture capture time from the EXIF data in the head of a JPEG, PNG or WebP
// file. The upload pipeline calls read_capture_time to fill a picture's
// `taken` metadata; the byte-buffer form serves the file reader and the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace sarvo::core {

// Only this many leading bytes of a file are searched for EXIF data.
inline constexpr std::size_t kExifHeadBytes = 262'144;
// Only this many entries of each EXIF directory are examined.
inline constexpr std::size_t kExifMaxEntries = 300;

// Capture time in Unix milliseconds, the picture's local time taken as UTC.
// None when the file cannot be opened or read; 0 when it was read but holds no
// usable date.
[[nodiscard]] std::optional<std::int64_t> read_capture_time(const std::filesystem::path& path);

// The same search over a file's head already in memory (only the first
// kExifHeadBytes are looked at). 0 when no usable date is found; never reads
// outside `head`.
[[nodiscard]] std::int64_t capture_time_from_bytes(std::span<const std::uint8_t> head);

// An EXIF date text "YYYY:MM:DD HH:MM:SS" (further characters ignored) as Unix
// milliseconds; none unless the year is after 1970 and every field is in range.
[[nodiscard]] std::optional<std::int64_t> parse_exif_datetime(std::string_view text);

}  // namespace sarvo::core
