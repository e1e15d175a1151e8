// Local stream sockets between programs of the same user: the service listens,
// the window (and a newer service) connects. Sockets live in a private folder
// ($XDG_RUNTIME_DIR/sarvo, else <data folder>/run) that must be the user's own
// with mode 0700; both ends refuse a peer running as another user. Every
// descriptor is close-on-exec, and no send here raises SIGPIPE; the programs
// also call ignore_sigpipe at start, so no other write can end them either.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo::platform {

struct LocalSocketError {
  enum class Kind {
    BadName,       // the name cannot name a socket file here; nothing was called
    UnsafeFolder,  // the folder is not a folder of this user with mode 0700
    InUse,         // a live server already listens on the name
    Held,          // another process holds the instance lock
    NoServer,      // nothing listens on the name (no socket file, or refused)
    WrongPeer,     // the peer runs as another user
    TimedOut,
    Closed,        // the peer closed before sending a single byte
    TooLong,       // the line went past the allowed length
    System,        // a call failed: `call` and `code` (errno) say which and why
  };
  Kind kind = Kind::System;
  // System, UnsafeFolder: the call or the check that failed; BadName: why the
  // name cannot be used ("the name is empty", "... holds a NUL byte", ...).
  std::string call;
  int code = 0;      // errno, where one applies

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }
  bool operator==(const LocalSocketError&) const = default;
};

// Makes a write to a connection whose peer has gone fail with EPIPE instead of
// ending the process. Call once at program start, before other threads exist.
void ignore_sigpipe();

// $XDG_RUNTIME_DIR/sarvo when that variable is set to an absolute path, else
// data_folder/run. Reads the environment only.
[[nodiscard]] std::filesystem::path runtime_folder(const std::filesystem::path& data_folder);

// Creates the folder (and missing parents) with mode 0700, then checks that it
// is a real folder (not a link) owned by this user with mode exactly 0700.
[[nodiscard]] std::expected<void, LocalSocketError> ensure_private_folder(
    const std::filesystem::path& folder);

// Null when `name` can name a socket or lock file in `folder`: not empty, not
// "." or "..", no NUL or "/", and the full path fits a socket address.
[[nodiscard]] std::optional<LocalSocketError> check_socket_name(const std::filesystem::path& folder,
                                                                std::string_view name);

// One connected stream. Move-only; closing it closes the descriptor.
class LocalSocket {
 public:
  LocalSocket() = default;
  explicit LocalSocket(int fd) : fd_(fd) {}
  LocalSocket(LocalSocket&& other) noexcept;
  LocalSocket& operator=(LocalSocket&& other) noexcept;
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;
  ~LocalSocket();

  // Sends every byte within `timeout`; a peer that has gone is an EPIPE error.
  [[nodiscard]] std::expected<void, LocalSocketError> send_all(std::string_view bytes,
                                                               std::chrono::milliseconds timeout);
  // Reads up to and including the first line feed, or to the end of the
  // stream, all within `timeout`. No byte at all is Closed; more than
  // `max_bytes` without a line feed is TooLong. Bytes after the line feed are
  // dropped: a connection carries one line each way.
  [[nodiscard]] std::expected<std::string, LocalSocketError> read_line(std::size_t max_bytes,
                                                                       std::chrono::milliseconds timeout);
  // Tells the peer that nothing more will be sent.
  void shutdown_write();

 private:
  int fd_ = -1;
};

// A listening socket NAME in a private folder.
class LocalListener {
 public:
  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  // Closes the socket and removes its file, unless another server's file has
  // taken its place meanwhile.
  ~LocalListener();

  // Ensures the folder, then binds: succeeds only when no live server answers
  // on the name. A stale socket file is replaced; anything else in the way is
  // refused. The socket file gets mode 0600.
  [[nodiscard]] static std::expected<LocalListener, LocalSocketError> listen(
      const std::filesystem::path& folder, std::string_view name);

  // Waits up to `wait` for a connection. None when none came, or when the one
  // that came was from another user (it is closed without a reply). When the
  // process has no descriptor left (EMFILE, ENFILE), the waiting connection is
  // closed unanswered with the help of a descriptor kept in reserve, and the
  // error comes after a pause of 100 ms, so a loop around accept never spins.
  [[nodiscard]] std::expected<std::optional<LocalSocket>, LocalSocketError> accept(
      std::chrono::milliseconds wait);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  LocalListener(int fd, int spare_fd, std::filesystem::path path, std::uint64_t dev, std::uint64_t ino)
      : fd_(fd), spare_fd_(spare_fd), path_(std::move(path)), dev_(dev), ino_(ino) {}
  void release();

  int fd_ = -1;
  int spare_fd_ = -1;  // /dev/null, given up to take a connection at the descriptor limit
  std::filesystem::path path_;
  std::uint64_t dev_ = 0;  // identity of the socket file this listener created
  std::uint64_t ino_ = 0;
};

// Connects to NAME in `folder` within `timeout` (waiting while the server's
// queue is full). Before anything is sent the folder must be private and the
// server must run as this user.
[[nodiscard]] std::expected<LocalSocket, LocalSocketError> connect_local(
    const std::filesystem::path& folder, std::string_view name, std::chrono::milliseconds timeout);

}  // namespace sarvo::platform
