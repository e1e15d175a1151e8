/*
 * Appends messages to a file named after the current UTC day and keeps the folder to a few such
 * files. A write checks the folder, works out the date, cleans up when that date differs from the
 * last one seen, then lets the file's present size decide between the message, a marker line and
 * nothing. The mutex covers only the date check and the clean-up, so appends run unlocked. Writing
 * does not escape the message: callers pass outside text through log_escape first.
 */
#include "syncd/src/log.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/src/paths.h"
#include "core/src/text.h"
#include "platform/append_file.h"

namespace sarvo::syncd {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::string_view kPrefix = "syncd-";
constexpr std::string_view kSuffix = ".log";

// Keeps both the date in the file name and the bracketed seconds from going negative; an earlier
// moment gives 1970-01-01 and 0.
system_clock::time_point not_before_1970(system_clock::time_point t) {
  return std::max(t, system_clock::time_point{});
}

}  // namespace

std::string log_date(system_clock::time_point t) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(not_before_1970(t))};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

DailyLog::DailyLog(fs::path folder, Clock clock) : folder_(std::move(folder)), clock_(std::move(clock)) {}

void DailyLog::clean_up() {
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec) return;
  std::vector<std::string> daily;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (core::is_valid_utf8(name) && name.starts_with(kPrefix) && name.ends_with(kSuffix)) {
      daily.push_back(std::move(name));
    }
  }
  // The prefix test above needs the dash, so syncd.log is not in the list and goes by its name.
  fs::remove(folder_ / "syncd.log", ec);
  std::ranges::sort(daily);  // byte order, which for these names is date order
  if (daily.size() > kDailyLogsKept) {
    // With 7 names and 5 kept, i takes 0 and 1, the two oldest.
    for (std::size_t i = 0; i + kDailyLogsKept < daily.size(); ++i) fs::remove(folder_ / daily[i], ec);
  }
}

void DailyLog::write(std::string_view message) {
  try {
    // Never write into a folder that is not ours alone: another user could
    // read the log or plant links in it.
    if (!core::ensure_data_dir(folder_)) return;
    const std::string date = log_date(clock_());
    {
      std::lock_guard lock(mu_);
      // last_date_ starts empty, which no date equals, so the first message cleans up too.
      if (date != last_date_) {
        clean_up();
        last_date_ = date;
      }
    }
    const fs::path file = folder_ / fmt::format("{}{}{}", kPrefix, date, kSuffix);
    std::error_code ec;
    std::uint64_t size = fs::file_size(file, ec);
    // A file that does not exist yet counts as empty.
    if (ec) size = 0;
    if (size > kLogStopAbove) return;
    std::string line;
    // A file at exactly 5,242,880 bytes takes 14 markers of 74 bytes, which carries it past
    // kLogStopAbove.
    if (size >= kLogFullAt) {
      line = fmt::format("{}\n", kLogFullMarker);
    } else {
      const auto secs = std::chrono::floor<std::chrono::seconds>(not_before_1970(clock_()));
      line = fmt::format("[{}] {}\n", secs.time_since_epoch().count(), message);
    }
    (void)platform::append_to_file(file, line);
  } catch (...) {
    // Logging never fails towards its caller (allocation failure included).
  }
}

void write_log(std::string_view message) {
  static DailyLog log(core::data_dir());
  log.write(message);
}

std::string log_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      // Without this, a backslash followed by n in a name would look like an escaped line feed.
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    // C1 controls U+0080..U+009F, and U+2028/U+2029 that some viewers break lines at.
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      out += fmt::format("\\u{:04x}", next(1));
      ++i;
      continue;
    }
    if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      out += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace sarvo::syncd
