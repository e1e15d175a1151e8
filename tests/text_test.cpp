/*
 * Runs tables of raw byte strings through the UTF-8 checks, normalisation, lower-casing and
 * white-space trims, and compares the results byte for byte. Non-ASCII input is written as hex
 * escapes, so the expectations do not depend on the encoding of the source. SCOPED_TRACE adds the
 * row's name to a failure, and the EXPECT checks let the later rows still run.
 */
#include "core/src/text.h"

#include <gtest/gtest.h>

namespace sarvo::core {
namespace {

TEST(Utf8, ValidationAndRepair) {
  // npos doubles as the "no bad byte" answer, so whether a row is valid follows from its offset
  // and needs no field of its own.
  constexpr std::size_t kValid = std::string_view::npos;
  struct Case {
    std::string_view name, text;
    std::size_t first_invalid;
    std::string_view repaired;
  };
  // The number of U+FFFD depends on how far a bad sequence was well formed. E2 82 properly begins
  // a three-byte character, so both bytes become one replacement. C0 begins nothing and ED may not
  // be followed by A0, so there each byte is replaced singly: ED A0 80 gives three.
  const Case cases[] = {
      {"ascii", "plain", kValid, "plain"},
      {"empty", "", kValid, ""},
      {"two to four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", kValid, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"embedded NUL", std::string_view("a\0b", 3), kValid, std::string_view("a\0b", 3)},
      {"lone continuation", "a\x80z", 1, "a\xef\xbf\xbdz"},
      {"truncated at end", "ab\xe2\x82", 2, "ab\xef\xbf\xbd"},
      {"overlong slash", "\xc0\xaf", 0, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", 0, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0,
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"latin-1 byte", "caf\xe9", 3, "caf\xef\xbf\xbd"},
      {"bad byte after a valid sequence", "\xc3\xa9\xe2\x82z", 2, "\xc3\xa9\xef\xbf\xbdz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_invalid_utf8(c.text), c.first_invalid);
    EXPECT_EQ(is_valid_utf8(c.text), c.first_invalid == kValid);
    const std::string repaired = to_valid_utf8(c.text);
    EXPECT_EQ(repaired, c.repaired);
    EXPECT_TRUE(is_valid_utf8(repaired));
  }
}

TEST(Nfkc, CompatibilityAndCanonicalForms) {
  struct Case {
    std::string_view name, in, out;
  };
  const Case cases[] = {
      {"full-width letters", "\xef\xbc\xa1\xef\xbd\x82", "Ab"},   // U+FF21 U+FF42
      {"ligature", "\xef\xac\x81", "fi"},                          // U+FB01
      {"decomposed e-acute composes", "e\xcc\x81", "\xc3\xa9"},
      {"superscript two", "x\xc2\xb2", "x2"},
      {"case and spaces kept", " Pass Word ", " Pass Word "},
      {"invalid bytes become U+FFFD", "a\xff", "a\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nfkc(c.in), c.out);
  }
}

TEST(ToLowerFull, FullMappingsAsIcuGivesThem) {
  struct Case {
    std::string_view name, in, out;
  };
  // The mapping can depend on neighbours and change the length: a capital sigma turns final only
  // after a letter at a word's end, so the lone one does not, and the two bytes of U+0130 grow to
  // three.
  const Case cases[] = {
      {"ascii", "User@Example.COM", "user@example.com"},
      {"dotted capital I", "\xc4\xb0", "i\xcc\x87"},                       // U+0130 -> i U+0307
      {"final sigma", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // ΟΔΟΣ -> οδος
      {"medial sigma", "\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},            // ΣΑ -> σα
      {"lone sigma", "\xce\xa3", "\xcf\x83"},
      {"cyrillic", "\xd0\x9f\xd0\xa0\xd0\x98", "\xd0\xbf\xd1\x80\xd0\xb8"},
      {"invalid bytes become U+FFFD", "A\xc3", "a\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower_full(c.in), c.out);
  }
}

TEST(TrimUnicodeWs, BothEndsOrTheEndOnly) {
  struct Case {
    std::string_view name, in, out, without_trailing;
  };
  // The last column keeps leading blanks, so trimming both ends would fail it. Broken bytes are
  // not repaired here: FF stays FF and ends the scan from the left.
  const Case cases[] = {
      {"ascii blanks", " \t a b \t ", "a b", " \t a b"},
      {"CR LF", "\r\nuser@example.com\r\n", "user@example.com", "\r\nuser@example.com"},
      {"ideographic space", "\xe3\x80\x80x\xe3\x80\x80", "x", "\xe3\x80\x80x"},   // U+3000
      {"no-break and next line", "\xc2\xa0\xc2\x85x\xc2\xa0", "x", "\xc2\xa0\xc2\x85x"},
      {"paragraph separator and ideographic space at the end", "x\xc2\xa0\xe3\x80\x80\xe2\x80\xa9 \n", "x", "x"},
      {"inner kept", "a\xe3\x80\x80 b", "a\xe3\x80\x80 b", "a\xe3\x80\x80 b"},
      {"only blanks", " \xe2\x80\xa8\t", "", ""},                    // U+2028
      {"zero-width space is not white space", "\xe2\x80\x8bx", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {"mongolian vowel separator is not white space", "x\xe1\xa0\x8e", "x\xe1\xa0\x8e", "x\xe1\xa0\x8e"},
      {"invalid byte stops the trim", "\xff x ", "\xff x", "\xff x"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode_ws(c.in), c.out);
    EXPECT_EQ(trim_trailing_unicode_ws(c.in), c.without_trailing);
  }
}

}  // namespace
}  // namespace sarvo::core
