// The pipe protocol over local sockets: one request line and one reply line
// per connection. The service serves each accepted connection with
// serve_connection; the window and the service's hand-over probe make one
// exchange each with request_exchange / ipc_request. Both sides bound the line
// they read and how long they wait, so a hung or hostile peer holds one
// connection for a bounded time only.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/local_socket.h"
#include "syncd/src/protocol.h"

namespace sarvo::syncd {

// Longest request line the service reads; a login with its password is tiny.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// Longest reply line a client reads: a status with a long problem list.
inline constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;
// How long the service waits for a client's request line, and for the client
// to take the reply.
inline constexpr std::chrono::milliseconds kServeTimeout{10'000};

// The failure of one client exchange.
struct ExchangeError {
  enum class Kind {
    Connect,  // the connection could not be opened (socket: why)
    Io,       // sending or receiving failed after it was opened (socket: why)
    Read,     // the reply line is not a readable message (read: why)
  };
  Kind kind = Kind::Connect;
  platform::LocalSocketError socket;
  ReadError read;

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }
};

// Writes the message's JSON text and then, only when that succeeded, the line
// feed; the whole within `timeout`.
[[nodiscard]] std::expected<void, platform::LocalSocketError> write_request(
    platform::LocalSocket& connection, const Request& request, std::chrono::milliseconds timeout);
[[nodiscard]] std::expected<void, platform::LocalSocketError> write_response(
    platform::LocalSocket& connection, const Response& response, std::chrono::milliseconds timeout);

// The reply when the handler of a readable request failed unexpectedly.
inline constexpr std::string_view kHandlerFailedReply =
    "the Sarvo service could not carry out the request; try again, or restart Sarvo";

// Called with a readable request; returns the reply to send.
using RequestHandler = std::function<Response(const Request&)>;
// Receives the service's log lines (the caller passes write_log).
using LogSink = std::function<void(std::string_view)>;

// Serves one accepted connection: reads one request line, answers it and
// closes. An unreadable request (nothing sent, too long, too slow, not a
// message) is logged as "bad request: {}" with the reason only, never the
// request's bytes, and answered with kBadRequestReply. A handler that throws
// is logged as "request {command} failed: {exception type}" and answered with
// kHandlerFailedReply. A reply that cannot be delivered (the client has gone)
// is ignored.
void serve_connection(platform::LocalSocket connection, const RequestHandler& handler,
                      const LogSink& log, std::chrono::milliseconds timeout = kServeTimeout);

// One exchange with the server NAME in `folder`: connect, write the request,
// read one reply line, close. `timeout` bounds the whole exchange. Nothing is
// retried.
[[nodiscard]] std::expected<Response, ExchangeError> request_exchange(
    const std::filesystem::path& folder, std::string_view name, const Request& request,
    std::chrono::milliseconds timeout);

// This user's folder of sockets and locks: $XDG_RUNTIME_DIR/sarvo, else the
// data folder's run/.
[[nodiscard]] std::filesystem::path pipe_folder();
// SARVO_PIPE when set and not empty, else "sarvo-syncd-" + the instance id.
[[nodiscard]] std::string pipe_name();
// True while SARVO_PIPE is unset: only then is kLegacyPipeName ever tried.
[[nodiscard]] bool legacy_name_allowed();

// The service's listening socket NAME in pipe_folder().
[[nodiscard]] std::expected<platform::LocalListener, platform::LocalSocketError> listen_pipe(
    std::string_view name);
// One exchange with the server NAME in pipe_folder() (the service's hand-over
// probe passes the legacy name).
[[nodiscard]] std::expected<Response, ExchangeError> ipc_request(std::string_view name,
                                                                 const Request& request,
                                                                 std::chrono::milliseconds timeout);

}  // namespace sarvo::syncd
