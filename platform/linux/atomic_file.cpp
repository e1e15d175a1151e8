#include "platform/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sarvo::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes on scope exit unless released; close errors on a read-only descriptor
// carry no information.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now and reports the result (a deferred write error shows up here).
  [[nodiscard]] std::error_code close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  const int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return last_error();
  Fd fd(raw);
  if (::fsync(fd.get()) != 0) {
    // Some file systems cannot flush a folder; the rename is then as durable
    // as they make it.
    if (errno != EINVAL && errno != ENOTSUP) return last_error();
  }
  return {};
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes) {
  // O_NONBLOCK keeps a FIFO planted under the name from blocking the open.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return std::unexpected(last_error());
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(std::make_error_code(std::errc::file_too_large));

  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, std::error_code> stage_file(const std::function<void(const PieceWriter&)>& produce,
                                                const std::filesystem::path& temp_path) {
  // A leftover temporary file (an earlier crash, or something planted) is
  // removed first, so that O_EXCL|O_NOFOLLOW then guarantee a fresh file of
  // our own rather than writing through a link.
  if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  const int raw =
      ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(last_error());
  Fd fd(raw);

  auto fail = [&](std::error_code ec) -> std::unexpected<std::error_code> {
    ::unlink(temp_path.c_str());
    return std::unexpected(ec);
  };
  std::error_code failed;
  const PieceWriter write = [&](std::string_view piece) {
    if (!failed) failed = write_all(fd.get(), piece);
    return !failed;
  };
  produce(write);
  if (failed) return fail(failed);
  // The data must be on the disk before the rename makes it the file's
  // content, or a power cut could leave an empty file under the real name.
  if (::fsync(fd.get()) != 0) return fail(last_error());
  if (auto ec = fd.close_checked()) return fail(ec);
  return {};
}

std::expected<void, std::error_code> commit_staged_file(const std::filesystem::path& temp_path,
                                                        const std::filesystem::path& path) {
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    const std::error_code ec = last_error();
    ::unlink(temp_path.c_str());
    return std::unexpected(ec);
  }
  // The rename itself lives in the folder; flush it too.
  if (auto ec = sync_folder(path.parent_path())) return std::unexpected(ec);
  return {};
}

void discard_staged_file(const std::filesystem::path& temp_path) { ::unlink(temp_path.c_str()); }

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view bytes,
                                                           const std::filesystem::path& temp_path) {
  if (auto staged = stage_file([&](const PieceWriter& write) { write(bytes); }, temp_path); !staged) return staged;
  return commit_staged_file(temp_path, path);
}

}  // namespace sarvo::platform
