/*
 * Moves one request line and one reply line over a local socket, for both ends of the pipe. The
 * serving end reads a line, parses it, passes the request to the caller's handler and then tries
 * to send one reply, whichever of these steps failed. The client end connects, writes, ends its
 * sending side and reads the reply, all against one deadline. The JSON text comes from the encode
 * and read functions of the protocol; what is added here is the line feed, the time limits and the
 * sorting of failures into kinds. Nothing is kept between calls.
 */
#include "syncd/src/pipe_transport.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>

#include <cxxabi.h>

#include <fmt/format.h>

#include "core/src/paths.h"

namespace sarvo::syncd {
namespace {

using platform::LocalSocket;
using platform::LocalSocketError;
using SteadyClock = std::chrono::steady_clock;

// Clamped at zero, so a passed deadline never becomes a negative timeout. The cast drops
// fractions: 0.9 ms left counts as 0.
std::chrono::milliseconds time_left(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

std::expected<void, LocalSocketError> write_line(LocalSocket& connection, const std::string& text,
                                                 std::chrono::milliseconds timeout) {
  // Both sends share this deadline: if the text takes 1200 ms of 5000, the line feed has 3800 ms
  // left.
  const auto deadline = SteadyClock::now() + timeout;
  if (auto sent = connection.send_all(text, timeout); !sent) return sent;
  return connection.send_all("\n", time_left(deadline));
}

ExchangeError socket_failure(ExchangeError::Kind kind, LocalSocketError socket) {
  ExchangeError e;
  e.kind = kind;
  e.socket = std::move(socket);
  return e;
}

// The exception's type name, never its text: what() may quote the request.
std::string exception_kind(const std::exception& e) {
  int status = 0;
  // The demangler allocates its result with malloc, so the pointer must be released with
  // std::free, not delete.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  // When demangling fails the raw type name is used, so the log line still tells exception types
  // apart.
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(e).name());
}

ExchangeError read_failure(ReadError read) {
  ExchangeError e;
  e.kind = ExchangeError::Kind::Read;
  e.read = std::move(read);
  return e;
}

}  // namespace

std::string ExchangeError::message() const {
  switch (kind) {
    case Kind::Connect:
    case Kind::Io: return socket.message();
    case Kind::Read: return read.message();
  }
  return "exchange failed";
}

std::expected<void, LocalSocketError> write_request(LocalSocket& connection, const Request& request,
                                                    std::chrono::milliseconds timeout) {
  return write_line(connection, encode_request(request), timeout);
}

std::expected<void, LocalSocketError> write_response(LocalSocket& connection, const Response& response,
                                                     std::chrono::milliseconds timeout) {
  return write_line(connection, encode_response(response), timeout);
}

void serve_connection(LocalSocket connection, const RequestHandler& handler, const LogSink& log,
                      std::chrono::milliseconds timeout) {
  // Every branch below fills this reply, so the client gets an answer to a bad line too. Reading
  // and writing each get the full timeout: with 10 s, a slow client can hold the connection for
  // about 20 s plus the handler's own time.
  Response reply;
  auto line = connection.read_line(kMaxRequestBytes, timeout);
  if (!line) {
    log(fmt::format("bad request: {}", line.error().message()));
    reply = Response{Response::Error{std::string(kBadRequestReply)}};
  } else if (auto request = read_request(*line); !request) {
    log(fmt::format("bad request: {}", request.error().message()));
    reply = Response{Response::Error{std::string(kBadRequestReply)}};
  } else {
    // A command that throws must not end the service (nor reveal the request).
    try {
      reply = handler(*request);
    } catch (const std::exception& e) {
      log(fmt::format("request {} failed: {}", command_name(*request), exception_kind(e)));
      reply = Response{Response::Error{std::string(kHandlerFailedReply)}};
    } catch (...) {
      log(fmt::format("request {} failed: an unknown exception", command_name(*request)));
      reply = Response{Response::Error{std::string(kHandlerFailedReply)}};
    }
  }
  // The client may have gone already; its loss is not ours to report.
  (void)write_response(connection, reply, timeout);
  connection.shutdown_write();
}

std::expected<Response, ExchangeError> request_exchange(const std::filesystem::path& folder,
                                                        std::string_view name, const Request& request,
                                                        std::chrono::milliseconds timeout) {
  // Fixed before connecting, so time spent on one step is taken from the next. Passing `timeout`
  // to each step instead would let an exchange last three times as long.
  const auto deadline = SteadyClock::now() + timeout;
  auto connection = platform::connect_local(folder, name, timeout);
  if (!connection) return std::unexpected(socket_failure(ExchangeError::Kind::Connect, connection.error()));
  if (auto sent = write_request(*connection, request, time_left(deadline)); !sent) {
    return std::unexpected(socket_failure(ExchangeError::Kind::Io, sent.error()));
  }
  // Nothing follows the request line, so the sending side ends here; the receiving side is still
  // needed for the reply.
  connection->shutdown_write();
  auto line = connection->read_line(kMaxReplyBytes, time_left(deadline));
  if (!line) return std::unexpected(socket_failure(ExchangeError::Kind::Io, line.error()));
  auto response = read_response(*line);
  if (!response) return std::unexpected(read_failure(response.error()));
  return std::move(*response);
}

std::filesystem::path pipe_folder() { return platform::runtime_folder(core::data_dir()); }

std::string pipe_name() { return pipe_name_for(core::pipe_name_override(), core::instance_id()); }

// An override that is present but empty still counts as set here, although pipe_name_for then
// falls back to the default name.
bool legacy_name_allowed() { return !core::pipe_name_override().has_value(); }

std::expected<platform::LocalListener, LocalSocketError> listen_pipe(std::string_view name) {
  return platform::LocalListener::listen(pipe_folder(), name);
}

std::expected<Response, ExchangeError> ipc_request(std::string_view name, const Request& request,
                                                   std::chrono::milliseconds timeout) {
  return request_exchange(pipe_folder(), name, request, timeout);
}

}  // namespace sarvo::syncd
