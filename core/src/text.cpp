#include "core/src/text.h"

#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>

#include "core/src/invariant.h"

namespace sarvo::core {
namespace {

// ICU takes int32_t lengths; texts this large never reach these helpers.
std::int32_t icu_length(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    fail_invariant("text helper: input larger than 2 GiB");
  }
  return static_cast<std::int32_t>(text.size());
}

// ICU's normalizer reads ill-formed UTF-8 through unchanged, so every input is
// made valid first. Valid input (the usual case, and passwords) is read in
// place: no extra copy of it is left behind in freed memory.
class ValidUtf8 {
 public:
  explicit ValidUtf8(std::string_view text) : view_(text) {
    if (!is_valid_utf8(text)) {
      repaired_ = to_valid_utf8(text);
      view_ = repaired_;
    }
  }
  [[nodiscard]] icu::StringPiece piece() const { return {view_.data(), icu_length(view_)}; }
  [[nodiscard]] std::size_t size() const { return view_.size(); }

 private:
  std::string repaired_;
  std::string_view view_;
};

}  // namespace

bool is_valid_utf8(std::string_view text) { return first_invalid_utf8(text) == std::string_view::npos; }

std::size_t first_invalid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;  // bounds of the second byte (no overlongs, surrogates, > U+10FFFF)
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (n - i < len) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  // fromUTF8 replaces each maximal ill-formed subpart with U+FFFD.
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), icu_length(text))).toUTF8String(out);
  return out;
}

std::string nfkc(std::string_view text) {
  const ValidUtf8 valid(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) {
    fail_invariant(std::string("ICU NFKC data unavailable: ") + u_errorName(status));
  }
  // Room for the usual growth up front, so the result is rarely reallocated
  // (each reallocation would leave a copy of a password behind).
  std::string out;
  out.reserve(valid.size() * 3 + 16);
  icu::StringByteSink<std::string> sink(&out);
  norm->normalizeUTF8(0, valid.piece(), sink, nullptr, status);
  if (U_FAILURE(status)) {
    fail_invariant(std::string("ICU NFKC failed: ") + u_errorName(status));
  }
  return out;
}

std::string to_lower_full(std::string_view text) {
  const ValidUtf8 valid(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid.piece());
  // The root locale gives the language-neutral full mapping (U+0130 -> i U+0307,
  // context-dependent final sigma).
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string trim_unicode_ws(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t n = icu_length(text);
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  return std::string(trim_trailing_unicode_ws(text.substr(static_cast<std::size_t>(begin))));
}

std::string_view trim_trailing_unicode_ws(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t end = icu_length(text);
  while (end > 0) {
    std::int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(s, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

}  // namespace sarvo::core
