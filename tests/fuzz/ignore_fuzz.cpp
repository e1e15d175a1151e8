// Ignore-file text and paths from the fuzzer: parsing never fails or crashes,
// and the one-pass matcher agrees with the definition of the patterns.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/src/sync_engine/ignore.h"

using namespace sarvo::core::sync;

namespace {

bool reference_match(std::u32string_view p, std::u32string_view t) {
  std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(t.size() + 1, 0));
  m[p.size()][t.size()] = 1;
  for (std::size_t i = p.size(); i-- > 0;) {
    for (std::size_t j = t.size() + 1; j-- > 0;) {
      if (p[i] == U'*') m[i][j] = m[i + 1][j] || (j < t.size() && m[i][j + 1]);
      else m[i][j] = j < t.size() && (p[i] == U'?' || p[i] == t[j]) && m[i + 1][j + 1];
    }
  }
  return m[0][0] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Before the first NUL: the file; after it: a path to test.
  const std::size_t cut = input.find('\0');
  const std::string_view file = input.substr(0, cut);
  const std::string_view path = cut == std::string_view::npos ? "" : input.substr(cut + 1);

  const auto rules = parse_ignore_rules(file);
  for (std::string_view p : {std::string_view("a"), std::string_view("dir/sub/file.log"),
                             std::string_view("İstanbul/Σ.txt"), path}) {
    (void)is_ignored(rules, p, false);
    (void)is_ignored(rules, p, true);
  }
  (void)is_builtin_ignored(path);

  const std::u32string target(path.begin(), path.end());
  for (const IgnoreRule& rule : rules) {
    if (rule.pattern.empty()) std::abort();  // empty rules are never kept
    if (rule.pattern.size() <= 64 && target.size() <= 64 &&
        pattern_matches(rule.pattern, target) != reference_match(rule.pattern, target))
      std::abort();
  }
  return 0;
}
