/*
 * Checks how IoError builds its text from a system error code and an optional context, and how
 * replace_in_text swaps one path for another within that text.
 */
#include "core/src/io_error.h"

#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace sarvo::core {
namespace {

TEST(IoError, TextFromTheSystemsMessage) {
  const auto code = std::make_error_code(std::errc::permission_denied);
  // The expected text comes from code.message() because the system's wording differs between
  // platforms.
  EXPECT_EQ(IoError::from_code(code).text, code.message());
  // A context goes in front, joined by a colon and a space.
  EXPECT_EQ(IoError::from_code(code, "reading /d/a.txt"), (IoError{code, "reading /d/a.txt: " + code.message()}));
}

TEST(IoError, ReplaceInTextShowsEveryOccurrenceByTheOtherPath) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view from;
    std::string_view to;
    std::string_view want;
  };
  const Case cases[] = {
      {"twice", "renaming /fd/7 onto /fd/7", "/fd/7", "/d/a.part", "renaming /d/a.part onto /d/a.part"},
      // The new text holds the old: each occurrence is replaced once, never again.
      {"new text holds the old", "writing a: full", "a", "data", "writing data: full"},
      {"absent", "writing /d/b: full", "/d/a", "/d/a.part", "writing /d/b: full"},
      {"nothing to look for", "writing /d/b: full", "", "/d/a.part", "writing /d/b: full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The error code stays at its default, since only the text is compared here.
    IoError error{{}, c.text};
    error.replace_in_text(c.from, c.to);
    EXPECT_EQ(error.text, c.want);
  }
}

}  // namespace
}  // namespace sarvo::core
