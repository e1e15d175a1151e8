/*
 * Reads and writes whole buffers through file descriptors, hiding short transfers and interrupted
 * calls. InputFile and OutputFile each own one descriptor, with -1 meaning none, and a move hands
 * it over so that it is closed once. An InputFile can be read in sequence, where seek and
 * read_full share the kernel's file position, or by offset with read_at, which leaves that
 * position alone. Versions built from stat data let a caller compare an open file with what a path
 * names now.
 */
#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace sarvo::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Times before 1970 become 0. The fraction is cut, not rounded: 12 s and 345,678,901 ns give
// 12345.
std::int64_t unix_ms(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Device and inode tell a replaced file from the old one. The change time also moves when a
// program rewrites the content and then sets the modification time back.
FileVersion version_of(const struct stat& st) {
  return FileVersion{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Largest single read or write the system takes in one call without splitting it.
constexpr std::size_t kMaxIo = 1u << 30;

}  // namespace

// The type is checked on the open descriptor rather than on the path, so the file checked is the
// one later read, even if the name is replaced meanwhile. A link at the end of the path is
// followed.
std::expected<InputFile, std::error_code> InputFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused just below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before closing, because close may overwrite errno.
    const auto error = last_error();
    close_quietly(fd);
    return std::unexpected(error);
  }
  if (!S_ISREG(st.st_mode)) {
    close_quietly(fd);
    return std::unexpected(std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                                     : std::errc::invalid_argument));
  }
  // Non-blocking mode was wanted for the open alone.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return InputFile(fd);
}

InputFile::InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    close_quietly(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InputFile::~InputFile() { close_quietly(fd_); }

std::expected<FileFacts, std::error_code> InputFile::facts() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return FileFacts{static_cast<std::uint64_t>(st.st_size), unix_ms(st.st_mtim), version_of(st)};
}

// Asks by path and follows links, so after a replacement it differs from the version that facts()
// gives for a descriptor opened earlier.
std::expected<FileVersion, std::error_code> file_version(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return version_of(st);
}

std::expected<void, std::error_code> InputFile::seek(std::uint64_t offset) {
  // off_t is signed, so a larger offset would turn negative in the cast. An offset past the end is
  // accepted; the next read then returns 0 bytes.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(last_error());
  return {};
}

namespace {

// Reads with `once(at, want, done)` until `into` is full or the file ends
// (interrupted reads are repeated); the count read.
template <class Once>
std::expected<std::size_t, std::error_code> read_until_full(std::span<std::uint8_t> into, const Once& once) {
  std::size_t done = 0;
  while (done < into.size()) {
    const std::size_t want = std::min(into.size() - done, kMaxIo);
    const ssize_t n = once(into.data() + done, want, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A count below into.size() thus means the end of the file, not a short read. An error
    // discards the count, though part of the buffer may be filled.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

std::expected<std::size_t, std::error_code> InputFile::read_full(std::span<std::uint8_t> into) {
  // The third argument is unused because read itself advances the file position.
  return read_until_full(into, [&](std::uint8_t* at, std::size_t want, std::size_t) { return ::read(fd_, at, want); });
}

std::expected<std::size_t, std::error_code> InputFile::read_at(std::uint64_t offset,
                                                               std::span<std::uint8_t> into) const {
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // Written as a subtraction because offset + into.size() could wrap around. Ten bytes at
  // kMaxOffset - 10 pass; eleven are refused.
  if (offset > kMaxOffset || into.size() > kMaxOffset - offset)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return read_until_full(into, [&](std::uint8_t* at, std::size_t want, std::size_t done) {
    // `done` moves the offset along after a short read, since pread does not advance the file
    // position.
    return ::pread(fd_, at, want, static_cast<off_t>(offset + done));
  });
}

std::expected<OutputFile, std::error_code> OutputFile::create(const std::filesystem::path& path) {
  // An existing file loses its content here, before anything is written. The process's umask
  // narrows the 0666 of a new one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close_quietly(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() { close_quietly(fd_); }

std::expected<void, std::error_code> OutputFile::write_all(std::span<const std::uint8_t> bytes) {
  // Catches use after close() or after a move, even when `bytes` is empty.
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t want = std::min(bytes.size() - done, kMaxIo);
    const ssize_t n = ::write(fd_, bytes.data() + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes from earlier rounds stay in the file, so a failure can leave part of the buffer
      // written.
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> OutputFile::close() {
  // Giving up the descriptor first keeps the destructor from closing it again and makes a second
  // close() succeed. A deferred write error is reported only here; the destructor drops it.
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  // Linux releases the descriptor even when close reports an error: never retry.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

}  // namespace sarvo::platform
