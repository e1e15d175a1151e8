// The two filters that keep items out of syncing: the user's rules in the
// folder's ".sarvoignore" and the built-in never-synced names. The local scan
// and the web tree apply both; the window's rule tester uses the same matcher
// so that it gives the same answers as a pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo::core::sync {

inline constexpr std::string_view kIgnoreFileName = ".sarvoignore";
// A larger ignore file is treated like an unreadable one (no rules).
inline constexpr std::uint64_t kMaxIgnoreFileBytes = 1 << 20;

struct IgnoreRule {
  std::u32string pattern;  // without leading/trailing "/", lower-cased
  bool dir_only = false;   // the line ended with "/": folders only
  bool has_slash = false;  // matched against the whole relative path, else the name
  bool operator==(const IgnoreRule&) const = default;
};

// Reads ".sarvoignore" directly in the synced folder. Missing, unreadable, too
// large or not UTF-8: no rules. Never fails.
[[nodiscard]] std::vector<IgnoreRule> load_ignore_rules(const std::filesystem::path& folder);
// An ignore file's lines: split at "\n", a "\r" before it dropped, the text
// after the last "\n" a line when not empty. Views into `text`.
[[nodiscard]] std::vector<std::string_view> split_ignore_lines(std::string_view text);
// The rules of an ignore file's text, in file order (empty when not UTF-8).
[[nodiscard]] std::vector<IgnoreRule> parse_ignore_rules(std::string_view text);

// Whether a relative path ("/" between segments) is left out by the rules.
[[nodiscard]] bool is_ignored(const std::vector<IgnoreRule>& rules, std::string_view relative_path,
                              bool is_folder);

// Whole-target match: "*" is any run (crossing "/"), "?" exactly one
// character, anything else itself. One pass with one back-up point: linear in
// practice, at worst pattern length times target length.
[[nodiscard]] bool pattern_matches(std::u32string_view pattern, std::u32string_view target);

// The fixed never-synced names, compared byte for byte (case-sensitive).
[[nodiscard]] bool is_builtin_ignored(std::string_view name);

}  // namespace sarvo::core::sync
