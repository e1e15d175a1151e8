// Sequential file access for transfers: a file read chunk by chunk while others
// may go on reading, writing or deleting it (uploads), and a file written from
// the start (a download's part file). Each object is used by one thread, but
// for read_at.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace sarvo::platform {

// What tells one version of a file from another: its identity (device and
// inode) and its size, last-write and change times to the nanosecond. Any
// write, truncation or replacement changes at least one of them.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_s = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_s = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileVersion&) const = default;
};

// The size and last-write time of an open file, and its version.
struct FileFacts {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;  // Unix milliseconds, rounded down; 0 for times before 1970
  FileVersion version;
};

// The version of the file a path names now (a link at the end is followed).
[[nodiscard]] std::expected<FileVersion, std::error_code> file_version(const std::filesystem::path& path);

class InputFile {
 public:
  // Opens a regular file for reading (close-on-exec, links followed). A folder
  // or any other kind of entry is refused with EISDIR or EINVAL, without blocking.
  [[nodiscard]] static std::expected<InputFile, std::error_code> open(const std::filesystem::path& path);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  [[nodiscard]] std::expected<FileFacts, std::error_code> facts() const;
  // Moves the read position to `offset` bytes from the start.
  [[nodiscard]] std::expected<void, std::error_code> seek(std::uint64_t offset);
  // Reads until `into` is full or the file ends (interrupted reads are
  // repeated); gives the count read, short only at the end of the file.
  [[nodiscard]] std::expected<std::size_t, std::error_code> read_full(std::span<std::uint8_t> into);
  // The same from `offset`, leaving the read position alone: several threads
  // may read at once.
  [[nodiscard]] std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset,
                                                                    std::span<std::uint8_t> into) const;

 private:
  explicit InputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class OutputFile {
 public:
  // Creates the file, or truncates the one that is there (close-on-exec, mode
  // 0666 less the umask).
  [[nodiscard]] static std::expected<OutputFile, std::error_code> create(const std::filesystem::path& path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // closes, ignoring errors

  // Appends every byte (short and interrupted writes are continued).
  [[nodiscard]] std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes);
  // Closes the file and reports a failure the system only gives at closing.
  [[nodiscard]] std::expected<void, std::error_code> close();

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace sarvo::platform
