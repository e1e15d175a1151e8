// The leave-out form and its file: the exact bytes written, what reads back,
// the tester against the pass's matcher, and saves that a reading pass never
// sees half-done.
#include "ui/src/ignore_form.h"

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/src/sync_engine/ignore.h"
#include "tests/support/files.h"

namespace sarvo::ui {
namespace {

namespace fs = std::filesystem;

// Spelled out here rather than taken from the writer, so any change to the written header, its
// closing blank line included, fails the exact comparison.
constexpr std::string_view kHeader =
    "# Sarvo ignore rules. One pattern per line: * is any run of characters, ? is one character,\n"
    "# a trailing / means folders only, a leading / means from the top folder, # starts a comment.\n"
    "\n";

TEST(IgnoreForm, WritesTheExactFile) {
  struct Case {
    std::string_view name;
    IgnoreForm form;
    std::string body;  // after the header
  };
  // The second form names logs before temp, yet temp is written first: the order of the form does
  // not reach the file. Own rules lose only the white space at their end, then get one line break,
  // so "\n\n  *.bak  \n\n" becomes "\n\n  *.bak\n".
  const std::vector<Case> cases = {
      {"dev only", {{"dev"}, ""},
       "# preset: dev\nnode_modules/\n.git/\ntarget/\n__pycache__/\n.venv/\n.gradle/\n\n"},
      {"presets in table order, own rule last", {{"logs", "temp"}, "*.bak"},
       "# preset: temp\n*.tmp\n*.temp\n~$*\n.~lock.*\nThumbs.db\n.DS_Store\n\n# preset: logs\n*.log\n\n*.bak\n"},
      {"own rules keep leading space and blank lines", {{}, "\n\n  *.bak  \n\n"}, "\n\n  *.bak\n"},
      {"blank own rules add nothing", {{"logs"}, " \n\t\n"}, "# preset: logs\n*.log\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_ignore_rules(c.form), std::string(kHeader) + c.body);
  }
}

TEST(IgnoreForm, ReadsTheFileBackIntoTheForm) {
  struct Case {
    std::string_view name;
    std::string text;
    IgnoreForm form;
  };
  // Reading is not a plain inverse of writing: leading blank lines are written but dropped on
  // reading, while the indent of the first rule stays. A known preset's block runs to the next
  // blank line, so mine.txt is lost and kept survives. One invalid byte empties the whole form,
  // even though the line before it is good.
  const std::vector<Case> cases = {
      {"own written file", write_ignore_rules({{"dev", "video"}, "*.bak\nSecret/"}), {{"dev", "video"}, "*.bak\nSecret/"}},
      {"outer blank lines go", write_ignore_rules({{}, "\n\n  *.bak  \n\n"}), {{}, "  *.bak"}},
      {"a hand rule under a preset's patterns is dropped", "# preset: logs\n*.log\nmine.txt\n\nkept\n", {{"logs"}, "kept"}},
      {"an unknown preset stays an own rule", "# preset: nope\n*.x\n", {{}, "# preset: nope\n*.x"}},
      {"a header line below line 1 is an own rule", "a\nb\n# a trailing / x\n", {{}, "a\nb\n# a trailing / x"}},
      {"CR LF endings", "# preset: logs\r\n*.log\r\n\r\n*.bak\r\n", {{"logs"}, "*.bak"}},
      {"not UTF-8", "*.bak\n\xff\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ignore_form(c.text), c.form);
  }
}

TEST(IgnoreForm, TesterAnswersAsThePassMatches) {
  struct Case {
    std::string_view name;
    IgnoreForm form;
    std::string_view typed;
    // Three outcomes: left out, not left out, and no value when nothing but blanks was typed.
    std::optional<bool> left_out;
  };
  // A trailing slash in the typed text marks a folder, which is why node_modules/ matches the dev
  // preset and node_modules does not. In a rule a leading slash anchors to the top folder, but in
  // typed text it is part of the path, so "/build/" misses the rule "/build".
  const std::vector<Case> cases = {
      {"video, upper-case extension", {{"video"}, ""}, "Photos/holiday.MOV", true},
      {"video, a text file", {{"video"}, ""}, "Photos/notes.txt", false},
      {"dev folder", {{"dev"}, ""}, "node_modules/", true},
      {"dev, a file of that name", {{"dev"}, ""}, "node_modules", false},
      {"anchored rule, typed folder", {{}, "/build"}, "build/", true},
      {"anchored rule, leading slash stays in the path", {{}, "/build"}, "/build/", false},
      {"trimmed input", {{"logs"}, ""}, "  a/b.log \t", true},
      {"a backslash is part of a name", {{}, "src/build/"}, "src\\build\\", false},
      {"built-in names are not rules", {}, "Thumbs.db", false},
      {"blank", {{"logs"}, ""}, "   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test_ignore_name(c.form, c.typed), c.left_out);
  }
}

class IgnoreSave : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"sarvo-ignore-form"};
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
};

TEST_F(IgnoreSave, SavesReadsBackAndDeletesWhenEmpty) {
  const IgnoreForm form{{"logs"}, "*.bak"};
  ASSERT_TRUE(save_ignore_form(dir_, form));
  EXPECT_EQ(read_ignore_rules(dir_), form);
  // No temporary file may be left beside the rules after a successful save.
  EXPECT_FALSE(fs::exists(dir_ / ".sarvoignore.tmp"));
  // Own rules of blanks alone, with no preset, count as an empty form, so this save removes the
  // file instead of writing a bare header.
  ASSERT_TRUE(save_ignore_form(dir_, {{}, " \n \n"}));
  EXPECT_FALSE(fs::exists(dir_ / ".sarvoignore"));
  EXPECT_TRUE(save_ignore_form(dir_, {})) << "already missing counts as done";
  EXPECT_EQ(read_ignore_rules(dir_), IgnoreForm{});
  EXPECT_FALSE(save_ignore_form(dir_ / "missing", form)) << "never creates a folder that is not there";
}

TEST_F(IgnoreSave, AReaderNeverSeesAnEmptyRuleSet) {
  const IgnoreForm form{{"logs", "dev"}, "*.bak"};
  ASSERT_TRUE(save_ignore_form(dir_, form));
  // Taken after the first save and before the reader starts. Each later save writes the same form,
  // so a different count can only come from a file caught missing or incomplete.
  const std::size_t rules = core::sync::load_ignore_rules(dir_).size();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      if (core::sync::load_ignore_rules(dir_).size() != rules) ++torn;
      ++reads;
    }
  });
  int failed = 0;
  // Failures are counted, not asserted, inside the loop: a fatal assertion would leave the test
  // with the reader still joinable, and destroying such a thread ends the program.
  for (int i = 0; i < 500; ++i) failed += save_ignore_form(dir_, form) ? 0 : 1;
  // Must come before the join, since the reader loops until it sees this flag.
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

}  // namespace
}  // namespace sarvo::ui
