// The window's side of one exchange with the service: connect to its socket,
// send one request line, read one reply line, close. Blocking; called on
// worker threads (and by ensure_service before the window exists).
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/local_socket.h"
#include "syncd/src/pipe_transport.h"
#include "syncd/src/protocol.h"

namespace sarvo::ui {

// Display text of a service that is not there. Never shown: on_service_error
// recognises it, but code decides by ClientError::Kind, not by this text.
inline constexpr std::string_view kNotRunningText = "the Sarvo background service isn't running";

struct ClientError {
  enum class Kind {
    NotRunning,  // nothing listens on the socket
    IoFailure,   // anything else: `text` says what
  };
  Kind kind = Kind::IoFailure;
  std::string text;

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }
};

// How long an exchange of this command may take in all: 10 s for status,
// longer for a sign-in with the server's retries, a sign-out that waits for
// the runner, and listings of the web drive.
[[nodiscard]] std::chrono::milliseconds request_timeout(const syncd::Request& request);

// Only "nothing listens" is NotRunning; a bad name, an unsafe folder, the
// wrong peer or a time-out are IoFailure with their own text.
[[nodiscard]] ClientError client_error(const syncd::ExchangeError& error);

// Connects to NAME in the service's socket folder within `timeout`.
[[nodiscard]] std::expected<platform::LocalSocket, ClientError> connect_pipe(
    std::string_view name, std::chrono::milliseconds timeout);

// One exchange on the service's socket (SARVO_PIPE, else the instance name
// and then, only while SARVO_PIPE is unset, the legacy name once). The reply
// must be one readable line; nothing is retried.
[[nodiscard]] std::expected<syncd::Response, ClientError> service_request(const syncd::Request& request);

}  // namespace sarvo::ui
