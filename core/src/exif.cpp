#include "core/src/exif.h"

#include "core/src/text.h"


#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace sarvo::core {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint16_t kTagDateTime = 306;
constexpr std::uint16_t kTagExifDirectory = 34665;
constexpr std::uint16_t kTagDateTimeOriginal = 36867;
constexpr std::uint16_t kTypeAscii = 2;
constexpr std::uint32_t kMaxTextBytes = 64;
constexpr std::uint64_t kEntryBytes = 12;

// Positions below are 64-bit so that a declared length near 2^32 added to an
// offset can never wrap around and land back inside the buffer.
bool has_text(Bytes d, std::uint64_t at, std::string_view text) {
  if (at > d.size() || d.size() - at < text.size()) return false;
  return std::equal(text.begin(), text.end(), d.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Callers check that the bytes exist.
std::uint32_t be16(Bytes d, std::uint64_t at) { return (std::uint32_t{d[at]} << 8) | d[at + 1]; }
std::uint32_t be32(Bytes d, std::uint64_t at) { return (be16(d, at) << 16) | be16(d, at + 2); }
std::uint32_t le32(Bytes d, std::uint64_t at) {
  return std::uint32_t{d[at]} | (std::uint32_t{d[at + 1]} << 8) | (std::uint32_t{d[at + 2]} << 16) |
         (std::uint32_t{d[at + 3]} << 24);
}

// Everything from `start` to the end; empty when `start` is at or past the end.
Bytes from(Bytes d, std::uint64_t start) { return start < d.size() ? d.subspan(start) : Bytes{}; }

Bytes tiff_in_jpeg(Bytes d) {
  std::uint64_t pos = 2;
  while (pos < d.size() && d.size() - pos >= 4) {
    if (d[pos] != 0xFF) {
      ++pos;
      continue;
    }
    const std::uint8_t marker = d[pos + 1];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      pos += 2;  // markers without a length
    } else if (marker == 0xFF) {
      ++pos;  // fill byte
    } else if (marker == 0xD9 || marker == 0xDA) {
      return {};  // end of image or start of the compressed data: no EXIF further on
    } else {
      if (marker == 0xE1 && has_text(d, pos + 4, "Exif")) return from(d, pos + 10);
      pos += be16(d, pos + 2) + 2;
    }
  }
  return {};
}

Bytes tiff_in_png(Bytes d) {
  std::uint64_t pos = 8;
  while (pos < d.size() && d.size() - pos >= 8) {
    const std::uint64_t length = be32(d, pos);
    if (has_text(d, pos + 4, "IEND") || has_text(d, pos + 4, "IDAT")) return {};
    const std::uint64_t data = pos + 8;
    if (has_text(d, pos + 4, "eXIf")) {
      // A chunk cut off by the end of the head keeps what was read of it.
      return d.subspan(data, std::min(length, d.size() - data));
    }
    pos = data + length + 4;
  }
  return {};
}

Bytes tiff_in_webp(Bytes d) {
  std::uint64_t pos = 12;
  while (pos < d.size() && d.size() - pos >= 8) {
    const std::uint64_t size = le32(d, pos + 4);
    std::uint64_t data = pos + 8;
    if (has_text(d, pos, "EXIF")) {
      const std::uint64_t present = std::min(size, d.size() - data);
      if (present >= 4 && has_text(d, data, "Exif")) data += 6;  // "Exif\0\0" before the TIFF data
      return from(d, data);
    }
    pos = data + size + (size & 1);
  }
  return {};
}

Bytes find_tiff(Bytes d) {
  if (d.size() <= 10) return {};
  if (d[0] == 0xFF && d[1] == 0xD8) return tiff_in_jpeg(d);
  if (d.size() >= 25 && has_text(d, 0, "\x89PNG")) return tiff_in_png(d);
  if (d.size() > 30 && has_text(d, 0, "RIFF") && has_text(d, 8, "WEBP")) return tiff_in_webp(d);
  return {};
}

class Tiff {
 public:
  Tiff(Bytes d, bool big_endian) : d_(d), big_endian_(big_endian) {}

  [[nodiscard]] std::uint64_t size() const { return d_.size(); }
  // Callers check that the bytes exist.
  [[nodiscard]] std::uint32_t u16(std::uint64_t at) const {
    return big_endian_ ? be16(d_, at) : (std::uint32_t{d_[at]} | (std::uint32_t{d_[at + 1]} << 8));
  }
  [[nodiscard]] std::uint32_t u32(std::uint64_t at) const {
    return big_endian_ ? be32(d_, at) : le32(d_, at);
  }
  [[nodiscard]] Bytes bytes(std::uint64_t at, std::uint64_t count) const { return d_.subspan(at, count); }

  // Calls f(tag, entry position) for the directory's entries, at most
  // kExifMaxEntries of them, stopping at the end of the data.
  template <typename F>
  void for_each_entry(std::uint64_t directory, F&& f) const {
    if (directory >= size() || size() - directory < 2) return;
    const std::uint64_t count = std::min<std::uint64_t>(u16(directory), kExifMaxEntries);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t entry = directory + 2 + i * kEntryBytes;
      if (entry + kEntryBytes > size()) return;
      f(u16(entry), entry);
    }
  }

 private:
  Bytes d_;
  bool big_endian_;
};

// Invalid UTF-8 becomes U+FFFD, then Unicode white space is trimmed at both ends.
std::string clean_text(Bytes raw) {
  return trim_unicode_ws(to_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())));
}

// The text of an ASCII entry, or none when the entry is not a readable text.
std::optional<std::string> read_exif_ascii(const Tiff& t, std::uint64_t entry) {
  const std::uint32_t type = t.u16(entry + 2);
  const std::uint32_t count = t.u32(entry + 4);
  if (type != kTypeAscii || count < 1 || count > kMaxTextBytes) return std::nullopt;
  const std::uint64_t at = count <= 4 ? entry + 8 : t.u32(entry + 8);
  if (at > t.size() || t.size() - at < count) return std::nullopt;
  Bytes raw = t.bytes(at, count);
  raw = raw.first(static_cast<std::size_t>(std::find(raw.begin(), raw.end(), 0) - raw.begin()));
  return clean_text(raw);
}

std::int64_t capture_time_from_tiff(Bytes d) {
  if (d.size() < 8) return 0;
  bool big_endian = false;
  if (has_text(d, 0, "MM")) {
    big_endian = true;
  } else if (!has_text(d, 0, "II")) {
    return 0;
  }
  const Tiff t(d, big_endian);
  if (t.u16(2) != 42) return 0;

  // Only two directories are ever visited, so offsets pointing back at each
  // other cannot make the walk loop.
  std::optional<std::string> fallback;
  std::optional<std::uint32_t> exif_directory;
  t.for_each_entry(t.u32(4), [&](std::uint32_t tag, std::uint64_t entry) {
    if (tag == kTagDateTime && !fallback) fallback = read_exif_ascii(t, entry);
    if (tag == kTagExifDirectory && !exif_directory) exif_directory = t.u32(entry + 8);
  });
  std::optional<std::string> preferred;
  if (exif_directory) {
    t.for_each_entry(*exif_directory, [&](std::uint32_t tag, std::uint64_t entry) {
      if (tag == kTagDateTimeOriginal && !preferred) preferred = read_exif_ascii(t, entry);
    });
  }
  // A readable but unusable capture text is not replaced by the other date.
  const std::optional<std::string>& text = preferred ? preferred : fallback;
  if (!text) return 0;
  return parse_exif_datetime(*text).value_or(0);
}

// A signed decimal integer with an optional sign, nothing else.
std::optional<int> parse_field(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');  // at most four digits
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<std::int64_t> parse_exif_datetime(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  if (text[4] != ':' || text[7] != ':' || text[10] != ' ' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const auto year = parse_field(text.substr(0, 4));
  const auto month = parse_field(text.substr(5, 2));
  const auto day = parse_field(text.substr(8, 2));
  const auto hour = parse_field(text.substr(11, 2));
  const auto minute = parse_field(text.substr(14, 2));
  const auto second = parse_field(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // A negative clock field ("-1:30:00") is not a time of day, so it gives no
  // date rather than one shifted into the day before.
  if (*year <= 1970 || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 || *hour > 23 ||
      *minute < 0 || *minute > 59 || *second < 0 || *second > 60) {
    return std::nullopt;
  }
  const std::chrono::sys_days date =
      std::chrono::year_month_day{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                                  std::chrono::day{static_cast<unsigned>(*day)}};
  const std::int64_t days = date.time_since_epoch().count();
  return (days * 86'400 + std::int64_t{*hour} * 3'600 + *minute * 60 + *second) * 1'000;
}

std::int64_t capture_time_from_bytes(std::span<const std::uint8_t> head) {
  return capture_time_from_tiff(find_tiff(head.first(std::min(head.size(), kExifHeadBytes))));
}

std::optional<std::int64_t> read_capture_time(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  std::vector<std::uint8_t> head(kExifHeadBytes);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  // A short file only sets eof/fail; bad means the read itself failed (e.g. a folder).
  if (in.bad()) return std::nullopt;
  head.resize(static_cast<std::size_t>(in.gcount()));
  return capture_time_from_bytes(head);
}

}  // namespace sarvo::core
