/*
 * Runs mime_for_name over a table of file names and compares the media type it picks from the last
 * extension, with application/octet-stream expected where no known extension is found.
 */
#include "core/src/mime.h"

#include <gtest/gtest.h>

#include <string_view>

namespace sarvo::core {
namespace {

TEST(MimeForName, MatchesTheLastExtensionIgnoringCase) {
  struct Case {
    std::string_view name;
    std::string_view expected;
  };
  constexpr std::string_view kOctets = "application/octet-stream";
  // In ".bashrc" and ".json" the only dot comes first and starts no extension, and "TXT" has no
  // dot at all. In "photo.jpg " the trailing space belongs to the extension, so it matches
  // nothing.
  const Case cases[] = {
      {"photo.jpg", "image/jpeg"},
      {"IMG_0001.JPG", "image/jpeg"},
      {"scan.JpE", "image/jpeg"},
      {"notes.markdown", "text/markdown"},
      {"backup.tar.gz", "application/gzip"},
      {"photo.jpg.txt", "text/plain"},
      {"report.final.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"..txt", "text/plain"},  // the last "." is not the first character
      {"r\xC3\xA9sum\xC3\xA9.PDF", "application/pdf"},
      {"clip.M\xE2\x84\xAAV", "video/x-matroska"},  // KELVIN SIGN lower-cases to "k"
      {"archive.7Z", "application/x-7z-compressed"},
      {"README", kOctets},
      {"TXT", kOctets},
      {".bashrc", kOctets},
      {".json", kOctets},
      {"file.", kOctets},
      {"", kOctets},
      {"data.bin", kOctets},
      {"photo.jpg ", kOctets},
      {"f.\xC4\xB0NI", kOctets},  // U+0130 lower-cases to "i" plus a combining dot
  };
  for (const Case& c : cases) {
    // Names the failing row in the output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mime_for_name(c.name), c.expected);
  }
}

}  // namespace
}  // namespace sarvo::core
