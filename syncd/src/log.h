// The service's daily log: one line per event, in the file of the current UTC
// day in the data folder. Every part of the service logs through write_log;
// the window's "Open log" finds the files by their names. Logging never fails
// towards its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace sarvo::syncd {

// From this size on a day's file takes the marker instead of each message;
// above kLogStopAbove it takes nothing more.
inline constexpr std::uint64_t kLogFullAt = 5'242'880;
inline constexpr std::uint64_t kLogStopAbove = 5'243'903;
inline constexpr std::string_view kLogFullMarker =
    "[log full for today: further messages are not kept until tomorrow's file]";
// Daily files left by the clean-up, counted before the day's own file exists.
inline constexpr std::size_t kDailyLogsKept = 5;

// "YYYY-MM-DD" of the UTC day of `t`; 1970-01-01 for any moment before 1970.
[[nodiscard]] std::string log_date(std::chrono::system_clock::time_point t);

// One log folder with its clock; write_log uses the process-wide one.
class DailyLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit DailyLog(std::filesystem::path folder, Clock clock = &std::chrono::system_clock::now);

  // Appends "[<unix seconds>] <message>\n" to syncd-<date>.log with a single
  // write. The first message, and the first of each new UTC day, first
  // deletes syncd.log and all but the newest kDailyLogsKept daily files.
  // Every failure is swallowed; safe from any thread.
  void write(std::string_view message);

 private:
  void clean_up();  // needs mu_

  const std::filesystem::path folder_;
  const Clock clock_;
  std::mutex mu_;
  std::string last_date_;  // guarded by mu_: date of the last clean-up
};

// Logs to the data folder with the system clock.
void write_log(std::string_view message);

// Outside text put into a log message (file names, server texts): control
// characters (line feed and carriage return among them, C1 controls and the
// Unicode line separators too) and the backslash become visible escapes, so a
// name cannot forge a line or drive a terminal that shows the log.
[[nodiscard]] std::string log_escape(std::string_view text);

}  // namespace sarvo::syncd
