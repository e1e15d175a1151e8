/*
 * Builds small pictures byte by byte and checks which capture time the reader finds in them. Entry
 * and Tiff describe TIFF data as tags and values, Tiff::build() turns that into bytes in either
 * byte order, and jpeg(), png() and webp() wrap the result in a container. The fixture's expect()
 * runs a finished file through both the path reader and the memory reader. Damaged input comes
 * from patching built bytes or from declaring false lengths, offsets and counts. An answer of 0
 * stands for data that was read but holds no usable date, while nullopt stands for a file that
 * could not be read.
 */
#include "core/src/exif.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
using namespace std::literals;

// Milliseconds since the Unix epoch, with the text taken as UTC. The two instants differ, so a
// result tells which tag it came from.
constexpr std::int64_t kOriginal = 1'561'984'245'000;  // 2019:07:01 12:30:45
constexpr std::int64_t kDateTime = 1'614'834'367'000;  // 2021:03:04 05:06:07
constexpr std::string_view kOriginalText = "2019:07:01 12:30:45";
constexpr std::string_view kDateTimeText = "2021:03:04 05:06:07";

constexpr std::uint16_t kDateTimeTag = 306;
constexpr std::uint16_t kExifDirectoryTag = 34665;
constexpr std::uint16_t kOriginalTag = 36867;

// Copies the full length of the view, so a zero byte inside a `sv` literal survives. A plain
// literal ends at its first zero byte.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The parts are joined in the order given. Brace lists such as {0, 0} work as parts because each
// becomes a Bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One directory entry. The value lies inside the entry when it has 4 bytes or
// fewer, else in a data area after the directories; `raw_value` instead
// writes that number into the value field as it stands.
struct Entry {
  // These fields go into the directory unchecked, so a test can change one of them after ascii()
  // and get an entry whose parts disagree.
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  Bytes data;
  // Takes precedence over `data`. When it is set, `data` is not written at all, which lets an
  // entry point outside the file.
  std::optional<std::uint32_t> raw_value;
};

// Adds the closing zero byte and counts it, as TIFF's ASCII type (2) requires. The 19 characters
// of a date give a count of 20 and go to the data area, while "abc" gives 4 and stays inside the
// entry.
Entry ascii(std::uint16_t tag, std::string_view text) {
  Bytes data = text_bytes(text);
  data.push_back(0);
  return {tag, 2, static_cast<std::uint32_t>(data.size()), data, std::nullopt};
}

// `count` filler entries with a tag no reader looks at.
std::vector<Entry> fillers(std::size_t count) {
  return std::vector<Entry>(count, Entry{0x0100, 3, 1, {1, 0}, std::nullopt});
}

// Appends numbers in the chosen byte order. Raw bytes are put straight into `out` by the callers
// and keep their order.
struct Writer {
  bool big_endian;
  Bytes out;
  void u16(std::uint32_t v) {
    if (big_endian) {
      out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    } else {
      out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    }
  }
  // Both the order of the halves and the order inside each half depend on the byte order.
  // 0x01020304 becomes 01 02 03 04 when big-endian and 04 03 02 01 when little-endian.
  void u32(std::uint32_t v) {
    if (big_endian) {
      u16(v >> 16);
      u16(v & 0xFFFF);
    } else {
      u16(v & 0xFFFF);
      u16(v >> 16);
    }
  }
};

// Overwrites two bytes in place, so later offsets stay valid. `at` + 2 must not exceed the size of
// `b`, as nothing here checks it, and `big_endian` must match the order the data was built with.
void patch16(Bytes& b, std::size_t at, std::uint32_t v, bool big_endian) {
  Writer w{big_endian, {}};
  w.u16(v);
  std::copy(w.out.begin(), w.out.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}
// The four-byte counterpart of patch16, under the same conditions.
void patch32(Bytes& b, std::size_t at, std::uint32_t v, bool big_endian) {
  Writer w{big_endian, {}};
  w.u32(v);
  std::copy(w.out.begin(), w.out.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// TIFF data: header, IFD0 at offset 8, then (when given) the Exif directory
// that IFD0's tag 34665 points at, then the data area.
struct Tiff {
  bool big_endian = false;
  std::vector<Entry> ifd0;
  // Without a value there is no Exif directory and no pointer to it. An empty vector still gives a
  // directory with zero entries and a pointer.
  std::optional<std::vector<Entry>> exif;

  static constexpr std::size_t kIfd0 = 8;
  // Two bytes for the entry count, 12 for each entry and four for the offset of the next
  // directory. One entry makes 18 bytes.
  static std::size_t directory_bytes(std::size_t entries) { return 2 + 12 * entries + 4; }
  // Where the Exif directory starts (IFD0 gets one more entry pointing at it).
  [[nodiscard]] std::size_t exif_at() const { return kIfd0 + directory_bytes(ifd0.size() + 1); }

  // Works out all positions before writing, as IFD0 holds offsets to things that come after it.
  // For camera() IFD0 is at 8, the Exif directory at 38 and the data area at 56, where the two
  // 20-byte texts bring the total to 96 bytes.
  [[nodiscard]] Bytes build() const {
    std::vector<Entry> first = ifd0;
    const std::size_t exif_offset = exif_at();
    // Goes last, so the offset of its value field follows from the number of entries before it.
    // Tests that patch the pointer rely on this.
    if (exif) first.push_back({kExifDirectoryTag, 4, 1, {}, static_cast<std::uint32_t>(exif_offset)});
    // `first` already contains the pointer entry here. Computing this before the push would put
    // every data offset 12 bytes too low.
    std::size_t data_at = kIfd0 + directory_bytes(first.size());
    if (exif) data_at += directory_bytes(exif->size());

    Writer w{big_endian, {}};
    w.out = big_endian ? text_bytes("MM") : text_bytes("II");
    w.u16(42);
    w.u32(kIfd0);
    // Collects the long values of both directories while they are being written, since the area
    // itself can be appended only after the last directory.
    Bytes area;
    auto directory = [&](const std::vector<Entry>& entries) {
      w.u16(static_cast<std::uint32_t>(entries.size()));
      for (const Entry& e : entries) {
        w.u16(e.tag);
        w.u16(e.type);
        w.u32(e.count);
        if (e.raw_value) {
          w.u32(*e.raw_value);
        } else if (e.data.size() <= 4) {
          // Short values fill the field from its first byte and are padded with zeros. They are
          // not swapped for the byte order.
          Bytes inline_value = e.data;
          inline_value.resize(4, 0);
          w.out.insert(w.out.end(), inline_value.begin(), inline_value.end());
        } else {
          // The offset counts from the start of the TIFF data, not of the picture. It must be
          // taken before the insert below makes the area grow.
          w.u32(static_cast<std::uint32_t>(data_at + area.size()));
          area.insert(area.end(), e.data.begin(), e.data.end());
        }
      }
      w.u32(0);  // no next directory
    };
    // IFD0, the Exif directory and the area must follow in this order without gaps, because
    // exif_offset and data_at were computed for that layout.
    directory(first);
    if (exif) directory(*exif);
    w.out.insert(w.out.end(), area.begin(), area.end());
    return w.out;
  }
};

// PNG stores its lengths big-endian and RIFF little-endian, whatever byte order the TIFF data
// inside them uses.
Bytes be32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}
Bytes le32(std::uint32_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

const Bytes kJpegStart{0xFF, 0xD8};
// An APP0 segment as cameras write it before APP1.
const Bytes kApp0 = cat({{0xFF, 0xE0, 0x00, 0x10}, text_bytes("JFIF"), {0, 1, 1, 0, 0, 1, 0, 1, 0, 0}});
// A start of scan with a length of 2, two bytes of image data and the end-of-image marker. EXIF
// placed behind it must not be found.
const Bytes kScanToEnd{0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0xFF, 0xD9};

Bytes jpeg_segment(std::uint8_t marker, const Bytes& payload) {
  // The JPEG length counts its own two bytes but not the marker. It has 16 bits, so a payload may
  // have at most 65,533 bytes. The 96 bytes of camera() plus the 6-byte Exif header give 104,
  // written as 00 68.
  const auto length = static_cast<std::uint32_t>(payload.size() + 2);
  return cat({{0xFF, marker, std::uint8_t(length >> 8), std::uint8_t(length)}, payload});
}
// The TIFF data starts 10 bytes into the segment: marker 2, length 2, "Exif" and two zeros 6.
// Offsets in the TIFF data count from there.
Bytes app1(const Bytes& tiff) { return jpeg_segment(0xE1, cat({text_bytes("Exif"), {0, 0}, tiff})); }
Bytes jpeg(const Bytes& tiff) { return cat({kJpegStart, kApp0, app1(tiff), kScanToEnd}); }

const Bytes kPngSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// The check value is left zero: the reader never looks at it.
Bytes png_chunk(std::string_view type, const Bytes& data,
                std::optional<std::uint32_t> declared = std::nullopt) {
  // `declared` changes only the written length, not the data, so a chunk can claim more than it
  // has. Framing adds 12 bytes: length, type and check value.
  return cat(
      {be32(declared.value_or(static_cast<std::uint32_t>(data.size()))), text_bytes(type), data, be32(0)});
}
const Bytes kIhdr = png_chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0});
const Bytes kPngEnd = cat({png_chunk("IDAT", {0x78, 0x9C, 0x63, 0, 0}), png_chunk("IEND", {})});
Bytes png(const Bytes& tiff) {
  return cat(
      {kPngSignature, kIhdr, png_chunk("tEXt", text_bytes("Comment\0x")), png_chunk("eXIf", tiff), kPngEnd});
}

Bytes riff_chunk(std::string_view name, const Bytes& data,
                 std::optional<std::uint32_t> declared = std::nullopt) {
  // The size field leaves out the pad byte that an odd length needs. Three data bytes are declared
  // as 3 but take 4, which makes the whole chunk 12 bytes long.
  Bytes out = cat({text_bytes(name), le32(declared.value_or(static_cast<std::uint32_t>(data.size()))), data});
  if (data.size() % 2 == 1) out.push_back(0);
  return out;
}
// The RIFF size covers everything after the size field, hence the 4 extra bytes for "WEBP".
Bytes webp_file(const Bytes& chunks) {
  return cat(
      {text_bytes("RIFF"), le32(static_cast<std::uint32_t>(chunks.size() + 4)), text_bytes("WEBP"), chunks});
}
const Bytes kVp8x = riff_chunk("VP8X", {0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0});
// An odd-sized chunk, so the walk has to step over its pad byte.
const Bytes kIccp = riff_chunk("ICCP", {1, 2, 3});
// The EXIF chunk may begin with the JPEG-style "Exif" header or directly with the TIFF data, and
// `exif_prefix` picks the form to test.
Bytes webp(const Bytes& tiff, bool exif_prefix) {
  const Bytes data = exif_prefix ? cat({text_bytes("Exif"), {0, 0}, tiff}) : tiff;
  return webp_file(cat({kVp8x, kIccp, riff_chunk("EXIF", data)}));
}

// The usual camera layout: DateTime in IFD0, the capture time in the Exif directory.
Tiff camera(bool big_endian) {
  return {big_endian,
          {ascii(kDateTimeTag, kDateTimeText)},
          std::vector<Entry>{ascii(kOriginalTag, kOriginalText)}};
}

// Gives each test its own temporary folder and one routine that drives both ways into the reader.
class ExifTest : public ::testing::Test {
 protected:
  // Replaces an earlier file of the same name. The stream is closed when the function returns, so
  // the caller can read the path at once. It uses EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  fs::path write(std::string_view name, const Bytes& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good());
    return path;
  }

  struct Case {
    std::string_view name;
    Bytes file;
    std::int64_t expected;
  };
  // Each file is read from disk and from memory; both must agree. The memory
  // copy has no spare capacity, so the address sanitizer sees any read past it.
  void expect(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The optional is spelled out so that nullopt, meaning an unreadable file, cannot pass for
      // an expected 0.
      EXPECT_EQ(read_capture_time(write("picture", c.file)), std::optional<std::int64_t>(c.expected));
      const auto exact = std::make_unique<std::uint8_t[]>(c.file.size());
      std::copy(c.file.begin(), c.file.end(), exact.get());
      EXPECT_EQ(capture_time_from_bytes({exact.get(), c.file.size()}), c.expected);
    }
  }

  // Must be declared before `dir_`, whose initialiser asks it for the path.
  test_support::TempDir tmp_{"sarvo-exif"};
  fs::path dir_ = tmp_.path();
};

TEST_F(ExifTest, ReadsTheCaptureTimeFromEachContainer) {
  const Bytes ii = camera(false).build();
  const Bytes mm = camera(true).build();
  const Bytes date_time_only = Tiff{true, {ascii(kDateTimeTag, kDateTimeText)}, std::nullopt}.build();

  // The declared length runs far past the end of the file, yet the whole TIFF data is present, so
  // the date can still be found.
  const Bytes png_cut_short = cat({kPngSignature, kIhdr, png_chunk("eXIf", ii, 0x7FFFFFF0)});
  // Files with both dates must give the capture time. In the stray-bytes case FF may repeat before
  // a marker, and FF 01 and FF D3 carry no length field, so reading one after them would lose the
  // walk. The APP1 segment without the "Exif" header there must not end the search.
  expect({
      {"jpeg, little-endian", jpeg(ii), kOriginal},
      {"jpeg, big-endian", jpeg(mm), kOriginal},
      {"jpeg with DateTime only", jpeg(date_time_only), kDateTime},
      {"jpeg with stray bytes, fill bytes and standalone markers before the EXIF",
       cat({kJpegStart,
            {0x00, 0x12, 0xFF, 0xFF, 0xFF, 0x01, 0xFF, 0xD3},
            kApp0,
            jpeg_segment(0xE1, text_bytes("http://ns.example/xmp")),
            app1(mm),
            kScanToEnd}),
       kOriginal},
      // Marker-like bytes inside a segment are skipped with the segment.
      {"jpeg comment ending in an end-of-image marker",
       cat({kJpegStart, jpeg_segment(0xFE, {'h', 'i', 0xFF, 0xD9}), app1(ii), kScanToEnd}), kOriginal},
      {"png, little-endian", png(ii), kOriginal},
      {"png, big-endian", png(mm), kOriginal},
      {"png chunk longer than the file keeps what was read", png_cut_short, kOriginal},
      {"webp with Exif header, little-endian", webp(ii, true), kOriginal},
      {"webp without Exif header, big-endian", webp(mm, false), kOriginal},
  });
}

TEST_F(ExifTest, ChoosesBetweenTheTwoDateTags) {
  // Every file made here also has a good DateTime in IFD0. The answer thus separates three
  // outcomes: the capture text was used, it was passed over for DateTime, or it was read and
  // rejected, which gives 0.
  auto with_original = [](Entry original) {
    return jpeg(Tiff{false, {ascii(kDateTimeTag, kDateTimeText)}, std::vector<Entry>{original}}.build());
  };
  // Only the type changes. The text and its count stay good, so the type alone must make the entry
  // unusable.
  Entry odd_type = ascii(kOriginalTag, kOriginalText);
  odd_type.type = 7;
  // 19 characters, 45 spaces and the closing zero make 65 bytes. Trimmed, the text would be a good
  // date, so a result of kDateTime shows that the length decided.
  Entry too_long = ascii(kOriginalTag, std::string(kOriginalText) + std::string(45, ' '));
  ASSERT_EQ(too_long.count, 65u);
  Entry no_count = ascii(kOriginalTag, kOriginalText);
  no_count.count = 0;
  // Offset 0xFFFFFFF0 plus the count of 20 is 0x100000004, which would wrap to 4 in 32 bits and
  // look as if it lay inside the data.
  Entry past_end = ascii(kOriginalTag, kOriginalText);
  past_end.raw_value = 0xFFFFFFF0;

  // The leading C2 A0 in the white-space case is a no-break space in UTF-8, so trimming has to
  // cover more than ASCII blanks. The text cut by a zero byte keeps just its first 10 characters
  // and therefore is no date.
  expect({
      {"capture time wins over DateTime", with_original(ascii(kOriginalTag, kOriginalText)), kOriginal},
      {"white space around the text is trimmed",
       with_original(ascii(kOriginalTag, "\xC2\xA0 2019:07:01 12:30:45\n")), kOriginal},
      {"text ends at its first zero byte", with_original(ascii(kOriginalTag, "2019:07:01 12:30:45\0junk"sv)),
       kOriginal},
      // A capture entry that cannot be read as text leaves DateTime to decide.
      {"capture entry not ASCII", with_original(odd_type), kDateTime},
      {"capture text of 65 bytes", with_original(too_long), kDateTime},
      {"capture text of 0 bytes", with_original(no_count), kDateTime},
      {"capture text past the end", with_original(past_end), kDateTime},
      // A capture text that was read but is no date gives none, whatever DateTime says.
      {"capture text dated 1970", with_original(ascii(kOriginalTag, "1970:06:01 12:00:00")), 0},
      {"capture text at hour 24", with_original(ascii(kOriginalTag, "2019:07:01 24:00:00")), 0},
      {"capture text held inside the entry", with_original(ascii(kOriginalTag, "abc")), 0},
      {"empty capture text", with_original(ascii(kOriginalTag, "")), 0},
      {"blank capture text", with_original(ascii(kOriginalTag, "    :  :     :  :  ")), 0},
      {"text cut by a zero byte", with_original(ascii(kOriginalTag, "2019:07:01\0 12:30:45"sv)), 0},
      // Each tag counts only in its own directory.
      {"capture tag in IFD0", jpeg(Tiff{false, {ascii(kOriginalTag, kOriginalText)}, std::nullopt}.build()),
       0},
      {"DateTime in the Exif directory",
       jpeg(Tiff{true, {}, std::vector<Entry>{ascii(kDateTimeTag, kDateTimeText)}}.build()), 0},
  });
}

TEST_F(ExifTest, ExaminesAtMost300EntriesOfADirectory) {
  // The date lands at place `count` + 1, so 299 fillers make it the 300th entry and 300 fillers
  // the 301st.
  auto date_after = [](std::size_t count, bool big_endian) {
    std::vector<Entry> ifd0 = fillers(count);
    ifd0.push_back(ascii(kDateTimeTag, kDateTimeText));
    return Tiff{big_endian, ifd0, std::nullopt}.build();
  };
  // IFD0 holds nothing but the pointer here, so the limit is tested on the Exif directory alone.
  auto original_after = [](std::size_t count) {
    std::vector<Entry> exif = fillers(count);
    exif.push_back(ascii(kOriginalTag, kOriginalText));
    return Tiff{false, {}, exif}.build();
  };
  // A count far above what the data holds: the entries that are there are read.
  Bytes huge_count = Tiff{true, {ascii(kDateTimeTag, kDateTimeText)}, std::nullopt}.build();
  // Overwrites IFD0's entry count at offset 8. After the real entry 24 bytes remain, enough for
  // two more 12-byte entries made of zeros and date text, and these must do no harm.
  patch16(huge_count, Tiff::kIfd0, 0xFFFF, true);

  expect({
      {"300th entry of IFD0", jpeg(date_after(299, false)), kDateTime},
      {"301st entry of IFD0", jpeg(date_after(300, true)), 0},
      {"300th entry of the Exif directory", png(original_after(299)), kOriginal},
      {"301st entry of the Exif directory", png(original_after(300)), 0},
      {"count of 65535 with one entry present", jpeg(huge_count), kDateTime},
  });
}

TEST_F(ExifTest, MalformedTiffGivesNoDate) {
  const Tiff plain = camera(false);
  const Bytes good = plain.build();
  // Works on a fresh copy each time, so one damaged case does not leak into the next. The `false`
  // matches the little-endian `good`.
  auto patched32 = [&](std::size_t at, std::uint32_t v) {
    Bytes b = good;
    patch32(b, at, v, false);
    return b;
  };
  Bytes bad_order = good;
  // Turns "II" into "IM", which is neither of the two valid marks.
  bad_order[1] = 'M';
  Bytes bad_magic = good;
  patch16(bad_magic, 2, 43, false);
  // The Exif-directory pointer is the last IFD0 entry's value field.
  const std::size_t exif_pointer = Tiff::kIfd0 + 2 + 12 * 1 + 8;
  // The same wrapping offset as in the tag test, but without a DateTime, so nothing else can
  // supply a date and the answer must be 0.
  Entry wrapping = ascii(kOriginalTag, kOriginalText);
  wrapping.raw_value = 0xFFFFFFF0;
  // The Exif directory exists but is empty, so that IFD0 has a pointer to redirect. Read as an
  // Exif directory, IFD0 offers no capture tag, and DateTime remains the answer.
  Bytes exif_loops_to_ifd0 = Tiff{false, {ascii(kDateTimeTag, kDateTimeText)}, std::vector<Entry>{}}.build();
  patch32(exif_loops_to_ifd0, exif_pointer, Tiff::kIfd0, false);

  // Offset 4 holds the position of IFD0. Set to 95 in the 96-byte data, it leaves one byte where
  // the two-byte entry count should be. The cut entry keeps 9 of its 12 bytes, so its tag can be
  // read but its value field cannot.
  expect({
      {"TIFF header cut short", jpeg(Bytes(good.begin(), good.begin() + 6)), 0},
      {"unknown byte order", jpeg(bad_order), 0},
      {"magic number not 42", jpeg(bad_magic), 0},
      {"IFD0 offset past the end", jpeg(patched32(4, 0xFFFFFFF0)), 0},
      // The TIFF data ends the file here, so a read past it leaves the buffer.
      {"IFD0 offset one byte before the end",
       cat({kJpegStart, app1(patched32(4, static_cast<std::uint32_t>(good.size() - 1)))}), 0},
      {"IFD0 entry cut by the end", webp(Bytes(good.begin(), good.begin() + 8 + 2 + 12 - 3), true), 0},
      {"Exif directory offset past the end, no DateTime", jpeg([&] {
         Bytes b = Tiff{false, {}, std::vector<Entry>{ascii(kOriginalTag, kOriginalText)}}.build();
         // IFD0 has the pointer as its only entry here, so the value field is at 18 and not at
         // `exif_pointer`.
         patch32(b, Tiff::kIfd0 + 2 + 8, 0xFFFFFFFF, false);
         return b;
       }()),
       0},
      {"text offset plus count past 2^32", jpeg(Tiff{false, {}, std::vector<Entry>{wrapping}}.build()), 0},
      // IFD0 pointing at itself as the Exif directory must not loop.
      {"Exif directory is IFD0", jpeg(exif_loops_to_ifd0), kDateTime},
  });
}

TEST_F(ExifTest, MalformedContainersNeverReadPastTheData) {
  const Bytes tiff = camera(true).build();
  // 8 signature bytes, 25 for IHDR, 8 for the chunk header, 8 for a TIFF header and 11 zeros make
  // 60. Both the chunk length and the IFD0 offset point far outside the file.
  const Bytes png_60 = cat({kPngSignature, kIhdr, be32(0x7FFFFFF0), text_bytes("eXIf"),
                            cat({text_bytes("MM"), {0, 42}, be32(0xFFFFFFF0)}), Bytes(11, 0)});
  ASSERT_EQ(png_60.size(), 60u);

  // The wrapping sizes are chosen to fool 32-bit sums. For the WebP chunk 0xFFFFFFFF plus 1 pad
  // byte and 8 header bytes wraps to 8, exactly where the good EXIF chunk begins, so finding a
  // date there would betray the overflow. The JPEG segment that is too long likewise has a good
  // APP1 behind its start, which must not be picked up.
  expect({
      {"empty file", {}, 0},
      {"text file", text_bytes("2019:07:01 12:30:45 is when the picture was taken\n"), 0},
      {"jpeg ending FF E1 00 10", cat({kJpegStart, kApp0, {0xFF, 0xE1, 0x00, 0x10}}), 0},
      {"jpeg ending inside the Exif name", cat({kJpegStart, kApp0, {0xFF, 0xE1, 0x00, 0x10, 'E', 'x'}}), 0},
      {"jpeg ending right after the Exif header",
       cat({kJpegStart, kApp0, {0xFF, 0xE1, 0x00, 0x08}, text_bytes("Exif"), {0, 0}}), 0},
      {"jpeg segment longer than the file",
       cat({kJpegStart, {0xFF, 0xE2, 0xFF, 0xFF}, Bytes(40, 0xFF), app1(tiff)}), 0},
      {"jpeg EXIF after the start of scan", cat({kJpegStart, kApp0, kScanToEnd, app1(tiff)}), 0},
      {"jpeg EXIF after the end of image", cat({kJpegStart, {0xFF, 0xD9}, app1(tiff)}), 0},
      {"60-byte png whose eXIf declares 0x7FFFFFF0 bytes", png_60, 0},
      {"png chunk length wrapping 32 bits",
       cat({kPngSignature, kIhdr, png_chunk("tEXt", {}, 0xFFFFFFFF), png_chunk("eXIf", tiff)}), 0},
      {"png eXIf after the image data", cat({kPngSignature, kIhdr, kPngEnd, png_chunk("eXIf", tiff)}), 0},
      {"png without eXIf", cat({kPngSignature, kIhdr, kPngEnd}), 0},
      {"png empty eXIf", cat({kPngSignature, kIhdr, png_chunk("eXIf", {}), kPngEnd}), 0},
      {"webp whose EXIF declares 0xFFFFFFF0 bytes",
       webp_file(cat({kVp8x, text_bytes("EXIF"), le32(0xFFFFFFF0), text_bytes("Exif"), {0, 0, 'M', 'M'}})),
       0},
      {"webp EXIF header with nothing after it",
       webp_file(cat({kVp8x, text_bytes("EXIF"), le32(6), text_bytes("Exif"), {0, 0}})), 0},
      {"webp chunk size wrapping 32 bits",
       webp_file(cat({kVp8x, riff_chunk("ICCP", {}, 0xFFFFFFFF), riff_chunk("EXIF", tiff)})), 0},
  });
}

TEST_F(ExifTest, SearchesOnlyTheFirst256KiB) {
  const Bytes tiff = camera(false).build();
  // APP2 segments of the largest size put the EXIF just inside or just past the limit.
  auto padded = [&](std::size_t pad_bytes) {
    // `pad_bytes` is the total size of the segments, their 4 bytes of marker and length included.
    // The amount must never leave a remainder of 1 to 3, since `pad_bytes - 4` would wrap below
    // zero and the loop would overshoot.
    Bytes out = cat({kJpegStart});
    while (pad_bytes > 0) {
      const std::size_t payload = std::min<std::size_t>(pad_bytes - 4, 65'533);
      const Bytes segment = jpeg_segment(0xE2, Bytes(payload, 0));
      out.insert(out.end(), segment.begin(), segment.end());
      pad_bytes -= segment.size();
    }
    return cat({out, app1(tiff), kScanToEnd});
  };
  // Subtracts the start marker (2), the APP1 bytes before the TIFF data (10) and the TIFF data
  // itself, so the last TIFF byte is also the last byte within the limit. The assertion below
  // confirms it, as only the scan lies beyond.
  const Bytes inside = padded(kExifHeadBytes - 2 - 10 - tiff.size());
  ASSERT_EQ(inside.size(), kExifHeadBytes + kScanToEnd.size());
  // The padding alone is as long as the limit, so the whole EXIF segment starts after it.
  const Bytes beyond = padded(kExifHeadBytes);

  EXPECT_EQ(read_capture_time(write("inside.jpg", inside)), kOriginal);
  EXPECT_EQ(read_capture_time(write("beyond.jpg", beyond)), 0);
  // The memory reader must apply the limit itself. It gets all the bytes, whereas the path reader
  // could meet the limit just by reading less.
  EXPECT_EQ(capture_time_from_bytes(beyond), 0);
  // One stray byte more puts the last byte of the capture text past the limit,
  // leaving DateTime as the only readable date.
  const Bytes shifted = cat({kJpegStart, {0x00}, Bytes(inside.begin() + 2, inside.end())});
  // The byte pushed out is the closing zero of the capture text, the last value in the data area.
  // The entry's count still includes it, so the text no longer fits, while the DateTime text
  // before it is complete.
  EXPECT_EQ(read_capture_time(write("shifted.jpg", shifted)), kDateTime);
}

TEST_F(ExifTest, UnreadableFileGivesNone) {
  // A missing file and a folder give nullopt, but an empty file was read successfully and so gives
  // 0. Callers can tell a failed read from a picture without a date.
  EXPECT_EQ(read_capture_time(dir_ / "missing.jpg"), std::nullopt);
  fs::create_directory(dir_ / "folder.jpg");
  EXPECT_EQ(read_capture_time(dir_ / "folder.jpg"), std::nullopt);
  EXPECT_EQ(read_capture_time(write("empty.jpg", {})), 0);
}

// Tests the text rules without any container. A rejected text is nullopt here, which differs from
// the 0 that the picture readers report.
TEST(ParseExifDatetime, DateRules) {
  struct DateCase {
    std::string_view text;
    std::optional<std::int64_t> expected;
  };
  // Second 60 counts on into the next minute, so the last second of 2016 becomes midnight of 1
  // January 2017. A signed field passes if its value is in range: "-0" is hour 0, 12 hours before
  // kOriginal, but "-1" fails. 1971 is the first year accepted, and 31'536'000'000 is 365 days in
  // milliseconds.
  const DateCase cases[] = {
      {"2019:07:01 12:30:45", kOriginal},
      {"2019:07:01 12:30:45.120+02:00", kOriginal},  // only the first 19 characters count
      {"1971:01:01 00:00:00", 31'536'000'000},
      {"2000:02:29 00:00:00", 951'782'400'000},
      {"2016:12:31 23:59:60", 1'483'228'800'000},  // leap second
      {"2019:+7:01 12:30:45", kOriginal},          // signed fields
      {"2019:07:01 -0:30:45", kOriginal - 12 * 3'600'000},
      {"1970:01:02 00:00:00", std::nullopt},  // the year must come after 1970
      {"1969:12:31 23:59:59", std::nullopt},
      {"2019:07:01 24:00:00", std::nullopt},
      {"2019:07:01 12:60:00", std::nullopt},
      {"2019:07:01 12:30:61", std::nullopt},
      {"2019:00:01 12:30:45", std::nullopt},
      {"2019:13:01 12:30:45", std::nullopt},
      {"2019:07:00 12:30:45", std::nullopt},
      {"2019:07:32 12:30:45", std::nullopt},
      {"2019:07:01 -1:30:45", std::nullopt},  // a negative clock field is no time of day
      {"2019:07:01 12:-1:45", std::nullopt},
      {"2019:07:01 12:30:-1", std::nullopt},
      {"2019:07:01 12:30:4", std::nullopt},  // 18 characters
      {"2019-07-01 12:30:45", std::nullopt},
      {"2019:07:01T12:30:45", std::nullopt},
      {"2019:07:01 12.30:45", std::nullopt},
      {"2019:0 :01 12:30:45", std::nullopt},
      {"    :  :     :  :  ", std::nullopt},
      {"", std::nullopt},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_exif_datetime(c.text), c.expected);
  }
}

}  // namespace
}  // namespace sarvo::core
