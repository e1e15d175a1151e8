// The HTTP side of the server API client: a client (server address, bearer
// token, the agent with its pooled connections), the requests sent through it
// and their answers. The calls of the API and the sign-in send through here.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/api_error.h"

namespace sarvo::core {

struct HttpAgent;  // connection pool and TLS settings; thread-safe

struct ApiClient {
  std::string base_url;              // exactly as given
  std::optional<std::string> token;  // bearer token once signed in
  std::shared_ptr<HttpAgent> agent;  // shared by copies of this client
};

// A client with the agent settings (connect 15 s, 90 s stall limit) and no token.
// A plain http:// base URL is only used for a loopback host; any other host makes
// every request fail with Transport "refusing to send credentials over plain http
// to {host}; use an https:// address". HTTPS trusts the system store and, when
// the variable SSL_CERT_FILE is set at this moment, the certificates in that file.
// Stops the process with "TLS backend init" when TLS cannot be set up.
[[nodiscard]] ApiClient new_api_client(std::string base_url);
// Same agent (pooled connections), with a token.
[[nodiscard]] ApiClient with_token(const ApiClient& client, std::string token);
// Connections the client's agent has opened so far; a reused connection is not
// counted again (for tests and benchmarks of connection reuse).
[[nodiscard]] std::uint64_t agent_connections(const ApiClient& client);

// base_url without its trailing "/"s, then path (which begins with "/").
[[nodiscard]] std::string api_url(const ApiClient& client, std::string_view path);

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute
  std::vector<std::pair<std::string, std::string>> query;    // form-encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;                 // owned body (JSON)
  std::span<const std::uint8_t> body_bytes;        // or a borrowed byte body (PUT)
  std::string content_type;                        // set whenever a body is sent
  std::uint64_t max_response_bytes = 64ull << 20;  // a longer answer fails the call (Transport)
  const std::atomic<bool>* cancel = nullptr;       // aborts a transfer in flight when set
  std::function<void(std::uint64_t done, std::uint64_t total)> on_progress;  // optional
  // When set, the answer body goes here instead of HttpResponse::body, replacing
  // what it held but keeping its capacity (a buffer reused for every chunk).
  // An error answer's body is in HttpResponse::body as well.
  std::string* body_into = nullptr;
};
struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

// Adds "Authorization: Bearer {token}" when the client holds a token.
[[nodiscard]] HttpRequest with_bearer(const ApiClient& client, HttpRequest request);
// Sends. No answer → Transport; a status of 400 or above → to_api_error.
[[nodiscard]] std::expected<HttpResponse, ApiError> send_request(const ApiClient& client,
                                                                 const HttpRequest& request);
// The Server error for a failed answer's status and body.
[[nodiscard]] ApiError to_api_error(std::uint16_t status, std::string_view body);

}  // namespace sarvo::core
