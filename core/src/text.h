// Unicode text helpers shared by the core: NFKC, full lower-casing, white-space
// trimming and UTF-8 validation. All take and give UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sarvo::core {

[[nodiscard]] bool is_valid_utf8(std::string_view text);
// The offset of the first byte that starts no well-formed sequence (overlong
// forms, surrogates and values above U+10FFFF are not well-formed), or
// std::string_view::npos when the whole text is valid.
[[nodiscard]] std::size_t first_invalid_utf8(std::string_view text);
// Invalid sequences become U+FFFD, so the result is always valid UTF-8.
[[nodiscard]] std::string to_valid_utf8(std::string_view text);
// Unicode Normalization Form KC (ICU).
[[nodiscard]] std::string nfkc(std::string_view text);
// Full Unicode lower-casing (one character may become several, e.g. U+0130).
// Invalid UTF-8 is first made valid with to_valid_utf8.
[[nodiscard]] std::string to_lower_full(std::string_view text);
// Removes Unicode white space (White_Space property, CR and LF included) at both ends.
[[nodiscard]] std::string trim_unicode_ws(std::string_view text);
// The text without the Unicode white space at its end only.
[[nodiscard]] std::string_view trim_trailing_unicode_ws(std::string_view text);

}  // namespace sarvo::core
