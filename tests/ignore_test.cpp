/*
 * Tests how a .sarvoignore file becomes rules, how those rules decide on a relative path, and
 * which names are ignored without any file. The fixture writes text to a temporary folder and
 * loads it from disk, so size, encoding and read failures are covered along with parsing. The
 * matcher is also compared directly with a slow, simple one, then run on inputs long enough to
 * expose backtracking.
 */
#include "core/src/sync_engine/ignore.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace sarvo::core::sync;

namespace {

class IgnoreFile : public ::testing::Test {
 protected:

  void write(std::string_view text) {
    // Binary mode keeps CR LF as given on platforms that translate line ends; trunc drops what an
    // earlier case wrote.
    std::ofstream out(dir_ / ".sarvoignore", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  std::vector<IgnoreRule> load(std::string_view text) {
    write(text);
    return load_ignore_rules(dir_);
  }

  sarvo::test_support::TempDir tmp_{"sarvo-ignore"};
  // Initialised from tmp_, which therefore has to be declared first.
  fs::path dir_ = tmp_.path();
};

struct Probe {
  std::string_view path;
  bool folder;
  bool ignored;
};
constexpr bool F = false;  // a file
constexpr bool D = true;   // a folder

struct Case {
  std::string_view name;
  std::string_view file;
  std::vector<Probe> probes;
};

TEST_F(IgnoreFile, RulesDecideWhichPathsAreLeftOut) {
  using namespace std::string_view_literals;
  const std::vector<Case> cases = {
      {"name rule at any depth, any case, files and folders", "*.log\n",
       {{"server.log", F, true}, {"a/b/Server.LOG", F, true}, {"old.log", D, true},
        {"server.log.txt", F, false}, {"logs", D, false}}},
      {"folder-only rule", "node_modules/\n",
       {{"node_modules", D, true}, {"a/b/node_modules", D, true}, {"node_modules", F, false},
        {"node_modules/x.js", F, false}}},
      {"anchored name", "/build\n",
       {{"build", D, true}, {"build", F, true}, {"src/build", D, false}}},
      {"star after an anchored name crosses folders", "/out*\n",
       {{"out/x/y.o", F, true}, {"output", D, true}, {"src/out", D, false}}},
      {"rule with a slash inside matches from the top", "logs/*.bak\n",
       {{"logs/a.bak", F, true}, {"logs/x/y.bak", F, true}, {"src/logs/a.bak", F, false},
        {"logs/a.bak.txt", F, false}}},
      {"question mark is exactly one character, slash included", "a?c\n/x?y\n",
       {{"abc", F, true}, {"ac", F, false}, {"abbc", F, false}, {"x/y", F, true},
        {"q/x/y", F, false}}},
      {"star alone and doubled stars", "*\n",
       {{"anything", F, true}, {"deep/down", D, true}}},
      {"two stars mean one", "**.log\n", {{"x.log", F, true}, {"a/x.log", F, true}}},
      {"comments only at the first character", "   # note\n#x\na#b\n",
       {{"# note", F, false}, {"#x", F, false}, {"note", F, false}, {"a#b", F, true}}},
      {"CRLF and outer spaces dropped, inner spaces kept", "*.log\r\nmy file.txt   \r\n",
       {{"a.log", F, true}, {"my file.txt", F, true}, {"myfile.txt", F, false}}},
      {"Unicode white space is trimmed", "\u00A0*.log\u3000\n", {{"x.log", F, true}}},
      {"last line without a newline", "a\nb", {{"a", F, true}, {"b", F, true}}},
      {"lines of slashes add no rule", "///\n/\n", {{"a", D, false}, {"/", D, false}}},
      {"byte-order mark stays part of the first line", "\xEF\xBB\xBF*.log\n*.bak\n",
       {{"a.log", F, false}, {"a.bak", F, true}}},
      {"not UTF-8: no rules at all", "*.log\ncaf\xE9\n", {{"a.log", F, false}}},
      {"NUL inside a line is an ordinary character", "a\0b\n*.log\n"sv,
       {{"a.log", F, true}, {"ab", F, false}}},
      {"non-ASCII case pairs fold", "ÄRGER.txt\nΣΟΦΙΑ*\n",
       {{"ärger.TXT", F, true}, {"x/Ärger.txt", F, true}, {"arger.txt", F, false},
        {"σοφια.md", F, true}}},
      // U+0130 lower-cases to two characters (i, combining dot above).
      {"full lower-case mapping", "??stanbul\n",
       {{"İstanbul", F, true}, {"Istanbul", F, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rules = load(c.file);
    for (const Probe& p : c.probes) {
      SCOPED_TRACE(std::string(p.path) + (p.folder ? " (folder)" : " (file)"));
      EXPECT_EQ(is_ignored(rules, p.path, p.folder), p.ignored);
    }
  }
}

TEST_F(IgnoreFile, ParsedFlags) {
  // Outer spaces go first, then the slashes: /docs/ becomes docs with both flags set, folder-only
  // and then anchored. In build/out the inner slash alone anchors the rule.
  const auto rules = load("  /docs/  \nbuild/out\n*.o\n");
  const std::vector<IgnoreRule> want = {
      {U"docs", true, true}, {U"build/out", false, true}, {U"*.o", false, false}};
  EXPECT_EQ(rules, want);
}

TEST_F(IgnoreFile, MissingUnreadableOrOversizedFileGivesNoRules) {
  EXPECT_TRUE(load_ignore_rules(dir_).empty());  // no file
  EXPECT_TRUE(load("").empty());
  // A directory cannot be created while a file holds the name.
  fs::remove(dir_ / ".sarvoignore");
  fs::create_directory(dir_ / ".sarvoignore");  // cannot be read as a file
  EXPECT_TRUE(load_ignore_rules(dir_).empty());
  fs::remove(dir_ / ".sarvoignore");

  std::string at_limit = "*.log\n";
  // Pads to exactly the limit with one long line of #, which is a comment, so one rule remains.
  // One byte more discards even that rule.
  at_limit.resize(kMaxIgnoreFileBytes, '#');
  EXPECT_EQ(load(at_limit).size(), 1u);
  EXPECT_TRUE(load(at_limit + "\n").empty());
}

// Semantics by definition, for comparing the one-pass matcher against.
bool reference_match(std::u32string_view p, std::u32string_view t) {
  // m[i][j] tells whether the pattern from i on matches the target from j on; the extra row and
  // column stand for nothing left.
  std::vector<std::vector<bool>> m(p.size() + 1, std::vector<bool>(t.size() + 1, false));
  m[p.size()][t.size()] = true;
  // Runs backwards because a cell reads row i + 1 and column j + 1.
  for (std::size_t i = p.size(); i-- > 0;) {
    for (std::size_t j = t.size() + 1; j-- > 0;) {
      // A star matches nothing (row i + 1) or takes one character and stays in its row. For a*
      // against ab, m[1][2] holds the first way and m[1][1] the second, so m[0][0] holds.
      if (p[i] == U'*') m[i][j] = m[i + 1][j] || (j < t.size() && m[i][j + 1]);
      else m[i][j] = j < t.size() && (p[i] == U'?' || p[i] == t[j]) && m[i + 1][j + 1];
    }
  }
  return m[0][0];
}

std::vector<std::u32string> all_strings(std::u32string_view alphabet, std::size_t max_len) {
  std::vector<std::u32string> out = {U""};
  for (std::size_t begin = 0, len = 0; len < max_len; ++len) {
    // Fixed before the loop appends, so a round extends only the strings of the previous length.
    // Two letters and max_len 2 give 1 + 2 + 4 = 7 strings.
    const std::size_t end = out.size();
    for (std::size_t i = begin; i < end; ++i)
      for (char32_t c : alphabet) out.push_back(out[i] + c);
    begin = end;
  }
  return out;
}

// Compares 1365 patterns with 364 targets. The slash occurs only in targets, which shows that
// wildcards treat it like another character.
TEST(PatternMatch, AgreesWithTheDefinitionOnEverySmallCase) {
  const auto patterns = all_strings(U"ab*?", 5);
  const auto targets = all_strings(U"ab/", 5);
  for (const auto& p : patterns)
    for (const auto& t : targets)
      ASSERT_EQ(pattern_matches(p, t), reference_match(p, t))
          << "pattern of " << p.size() << " and target of " << t.size() << " characters";
}

// A backtracking matcher takes exponential time here; the one-pass matcher
// finishes at once. The suite's time-out catches a regression.
TEST(PatternMatch, ManyStarsAgainstALongPathStayCheap) {
  // The leading slash anchors the rule and is not stored: 201 characters in, 200 kept.
  std::string pattern = "/";
  for (int i = 0; i < 100; ++i) pattern += "*a";
  const auto rules = parse_ignore_rules(pattern);
  ASSERT_EQ(rules.size(), 1u);
  ASSERT_EQ(rules[0].pattern.size(), 200u);
  struct Case {
    std::string path;
    bool ignored;
  };
  std::string ab;
  for (int i = 0; i < 2000; ++i) ab += "ab";
  // A match needs at least 100 a's and an a at the end, so a final b fails whatever precedes it.
  const std::vector<Case> cases = {
      {std::string(4000, 'a'), true},
      {std::string(4000, 'b'), false},
      {std::string(3999, 'a') + "b", false},
      {ab, false},
      {ab + "a", true},
  };
  for (const auto& c : cases) {
    for (int repeat = 0; repeat < 50; ++repeat) ASSERT_EQ(is_ignored(rules, c.path, false), c.ignored);
  }
  // One very long line of the same shape.
  std::string line;
  // 50000 pairs need 50000 a's: the first path below is too short and ends in b, the second just
  // suffices with each star empty.
  for (int i = 0; i < 50000; ++i) line += "*a";
  EXPECT_FALSE(is_ignored(parse_ignore_rules(line), std::string(4000, 'a') + "b", false));
  EXPECT_TRUE(is_ignored(parse_ignore_rules(line), std::string(50000, 'a'), false));
}

TEST(BuiltinNames, ExactAndCaseSensitive) {
  struct Case {
    std::string_view name;
    bool ignored;
  };
  // Unlike rules from the file, these names are case-sensitive. A ~$ counts at the start but not
  // in x~$, and .tmp at the end but not in a.tmp.txt.
  const Case cases[] = {
      {"Thumbs.db", true},      {"desktop.ini", true},   {".sarvoignore", true},
      {"~$report.docx", true},  {"x.tmp", true},         {".tmp", true},
      {"a.sarvo-part", true},   {".~lock.a.odt#", true}, {"thumbs.db", false},
      {"Desktop.ini", false},   {"X.TMP", false},        {"a.tmp.txt", false},
      {"a.Sarvo-Part", false},  {"$~a", false},          {".sarvoignore2", false},
      {"x~$", false},           {"~lock.a", false},      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_builtin_ignored(c.name), c.ignored);
  }
}

}  // namespace
