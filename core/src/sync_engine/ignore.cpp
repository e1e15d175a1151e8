#include "core/src/sync_engine/ignore.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "core/src/text.h"
#include "platform/atomic_file.h"

namespace sarvo::core::sync {
namespace {

// Splits UTF-8 into scalar values; ill-formed sequences (which the text helpers
// never hand back) become U+FFFD.
std::u32string to_scalars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace

std::vector<std::string_view> split_ignore_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
    }
    lines.push_back(line);
  }
  return lines;
}

std::vector<IgnoreRule> parse_ignore_rules(std::string_view text) {
  std::vector<IgnoreRule> rules;
  if (!is_valid_utf8(text)) return rules;
  for (const std::string_view line : split_ignore_lines(text)) {
    const std::string trimmed = trim_unicode_ws(line);
    // No escapes: "#" only starts a comment as the first character. A
    // byte-order mark is not white space, so it stays part of the first line.
    if (trimmed.empty() || trimmed.front() == '#') continue;

    std::string_view rest = trimmed;
    IgnoreRule rule;
    rule.dir_only = rest.back() == '/';
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const bool anchored = !rest.empty() && rest.front() == '/';
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) continue;
    rule.has_slash = anchored || rest.find('/') != std::string_view::npos;
    rule.pattern = to_scalars(to_lower_full(rest));
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::vector<IgnoreRule> load_ignore_rules(const std::filesystem::path& folder) {
  auto text = platform::read_file(folder / kIgnoreFileName, kMaxIgnoreFileBytes);
  if (!text) return {};
  return parse_ignore_rules(*text);
}

bool pattern_matches(std::u32string_view pattern, std::u32string_view target) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = kNone;  // pattern position of the last "*" seen
  std::size_t star_t = 0;    // target position that "*" currently stops at
  while (t < target.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      star_t = t;
    } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == target[t])) {
      ++p;
      ++t;
    } else if (star != kNone) {
      // Only the last "*" is ever widened: any earlier one would just move
      // the same remaining pattern to a later start, which this one covers.
      p = star + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

bool is_ignored(const std::vector<IgnoreRule>& rules, std::string_view relative_path,
                bool is_folder) {
  if (rules.empty()) return false;
  const std::u32string path = to_scalars(to_lower_full(relative_path));
  const std::size_t slash = path.rfind(U'/');
  const std::u32string_view whole = path;
  const std::u32string_view name = slash == std::u32string::npos ? whole : whole.substr(slash + 1);
  for (const IgnoreRule& rule : rules) {
    if (rule.dir_only && !is_folder) continue;
    if (pattern_matches(rule.pattern, rule.has_slash ? whole : name)) return true;
  }
  return false;
}

bool is_builtin_ignored(std::string_view name) {
  return name == "Thumbs.db" || name == "desktop.ini" || name == kIgnoreFileName ||
         name.starts_with("~$") || name.ends_with(".tmp") || name.ends_with(".sarvo-part") ||
         name.starts_with(".~lock.");
}

}  // namespace sarvo::core::sync
