#include "ui/src/pipe_client.h"

#include <type_traits>
#include <variant>

namespace sarvo::ui {
namespace {

using namespace std::chrono_literals;
using platform::LocalSocketError;
using syncd::Request;

ClientError socket_error(const LocalSocketError& error) {
  if (error.kind == LocalSocketError::Kind::NoServer) {
    return {ClientError::Kind::NotRunning, std::string(kNotRunningText)};
  }
  return {ClientError::Kind::IoFailure, error.message()};
}

}  // namespace

std::string ClientError::message() const { return text; }

std::chrono::milliseconds request_timeout(const syncd::Request& request) {
  return std::visit(
      [](const auto& r) -> std::chrono::milliseconds {
        using T = std::decay_t<decltype(r)>;
        // The service's sign-in retries the server for up to about a minute.
        if constexpr (std::is_same_v<T, Request::Login>) return 120s;
        // Listings and folder checks walk the web drive or the local folder.
        else if constexpr (std::is_same_v<T, Request::ListFolders> || std::is_same_v<T, Request::Mount> ||
                           std::is_same_v<T, Request::CheckFolder>)
          return 60s;
        else if constexpr (std::is_same_v<T, Request::Status>) return 10s;
        // logout waits up to 5 s for the runner; the rest answer at once.
        else return 30s;
      },
      request.value);
}

ClientError client_error(const syncd::ExchangeError& error) {
  if (error.kind == syncd::ExchangeError::Kind::Connect) return socket_error(error.socket);
  return {ClientError::Kind::IoFailure, error.message()};
}

std::expected<platform::LocalSocket, ClientError> connect_pipe(std::string_view name,
                                                               std::chrono::milliseconds timeout) {
  auto connection = platform::connect_local(syncd::pipe_folder(), name, timeout);
  if (!connection) return std::unexpected(socket_error(connection.error()));
  return std::move(*connection);
}

std::expected<syncd::Response, ClientError> service_request(const syncd::Request& request) {
  const auto timeout = request_timeout(request);
  auto reply = syncd::ipc_request(syncd::pipe_name(), request, timeout);
  if (reply) return std::move(*reply);
  ClientError first = client_error(reply.error());
  // A service of an earlier version listens on the name without the id.
  if (first.kind != ClientError::Kind::NotRunning || !syncd::legacy_name_allowed()) {
    return std::unexpected(std::move(first));
  }
  auto legacy = syncd::ipc_request(syncd::kLegacyPipeName, request, timeout);
  if (legacy) return std::move(*legacy);
  ClientError second = client_error(legacy.error());
  if (second.kind == ClientError::Kind::NotRunning) return std::unexpected(std::move(first));
  return std::unexpected(std::move(second));
}

}  // namespace sarvo::ui
