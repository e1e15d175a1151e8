// The server API client: the only way the system talks to the server. HTTPS
// (plain HTTP only to loopback) with JSON bodies under /api/v1, bearer tokens,
// sealed-chunk transfers, the error of one call, the server's record types and
// the retry rule of the transfer calls. One ApiClient is shared by every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/json_strict.h"

namespace sarvo::core {

// The error of one call. message() is `api_error_message`.
struct ApiError {
  enum class Kind { Transport, Server, BadShape };
  Kind kind = Kind::Transport;
  std::string text;          // Transport: the HTTP client's description; BadShape: what was wrong
  std::uint16_t status = 0;  // Server
  std::string code;          // Server
  std::string server_text;   // Server: the body's "message"

  static ApiError transport(std::string text);
  static ApiError server(std::uint16_t status, std::string code, std::string message);
  static ApiError bad_shape(std::string text);

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }
  bool operator==(const ApiError&) const = default;
};
[[nodiscard]] inline std::string api_error_message(const ApiError& e) { return e.message(); }
[[nodiscard]] bool is_auth_failure(const ApiError& e);
[[nodiscard]] bool is_retryable(const ApiError& e);

struct Node {
  std::string id;
  std::optional<std::string> parent_id;
  std::string type;
  std::string meta;
  std::optional<std::string> wrapped_key;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  bool has_thumb = false;
  std::uint64_t seq = 0;
  std::optional<std::string> deleted_at;
  bool operator==(const Node&) const = default;
};

struct AuthParams {
  std::string kdf;
  std::string salt;
  std::uint32_t iters = 0;
};
struct LoginResult {
  std::string token;
  std::string wrapped_master;
};
struct UploadTarget {
  std::string url;
  bool auth = false;
};

// Typed readers; unknown members ignored, missing/mistyped required members refused.
[[nodiscard]] std::expected<Node, std::string> read_node(const nlohmann::json& value);
// These three fail with BadShape "Failed to read JSON: {}".
[[nodiscard]] std::expected<AuthParams, ApiError> read_auth_params(const nlohmann::json& value);
[[nodiscard]] std::expected<LoginResult, ApiError> read_login_result(const nlohmann::json& value);
[[nodiscard]] std::expected<UploadTarget, ApiError> read_upload_target(const nlohmann::json& value);
// Reads the member "node": BadShape "missing node", or the reader's description.
[[nodiscard]] std::expected<Node, ApiError> node_from_answer(const nlohmann::json& answer);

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
// Parses an answer body: BadShape "Failed to read JSON: {}".
[[nodiscard]] std::expected<nlohmann::json, ApiError> read_json_answer(const HttpResponse& response);

// Bearer-carrying JSON calls on API paths, for the requests other modules build.
[[nodiscard]] std::expected<nlohmann::json, ApiError> get_json(
    const ApiClient& client, std::string_view path,
    std::vector<std::pair<std::string, std::string>> query = {});
[[nodiscard]] std::expected<nlohmann::json, ApiError> post_json(const ApiClient& client,
                                                                std::string_view path,
                                                                const nlohmann::json& body);
// POST whose answer is not read: only the status decides.
[[nodiscard]] std::expected<void, ApiError> post_json_unread(const ApiClient& client,
                                                            std::string_view path,
                                                            const nlohmann::json& body);

// The longest answer a folder listing or a changes-feed page may be: far more
// than any account's folder needs (some two million children), still a bound
// against a server that sends without end. Tests may lower it process-wide.
inline constexpr std::uint64_t kMaxListingBytes = 1ull << 30;
[[nodiscard]] std::uint64_t max_listing_bytes();
void set_max_listing_bytes_for_tests(std::uint64_t bytes);

// A listing or feed answer: its "nodes" as nodes, and the rest of the answer
// ("nodes" left as an empty list).
struct NodePage {
  std::vector<Node> nodes;
  nlohmann::json rest;
};
// GET of an answer with a "nodes" list, up to max_listing_bytes long; the list
// is read node by node, never held as JSON whole. BadShape "missing nodes",
// "invalid type: {}, expected a list of nodes", "nodes[{}]: {}" (the index and
// the reader's text), or "Failed to read JSON: {}".
[[nodiscard]] std::expected<NodePage, ApiError> get_node_page(
    const ApiClient& client, std::string_view path, std::vector<std::pair<std::string, std::string>> query);

// The calls of the request table.
[[nodiscard]] std::expected<std::vector<Node>, ApiError> list_children(const ApiClient& client,
                                                                       std::string_view folder_id);
[[nodiscard]] std::expected<void, ApiError> trash_nodes(const ApiClient& client, std::string_view id);
[[nodiscard]] std::expected<void, ApiError> purge_nodes(const ApiClient& client, std::string_view id);
[[nodiscard]] std::expected<UploadTarget, ApiError> upload_target(const ApiClient& client,
                                                                  std::string_view id,
                                                                  std::string_view part);
// The body upload_target sends: {"index": n} when `part` is an unsigned decimal
// (a leading "+" allowed), else {"thumb": true}.
[[nodiscard]] nlohmann::json upload_target_body(std::string_view part);
[[nodiscard]] std::expected<void, ApiError> confirm_thumbnail(const ApiClient& client,
                                                             std::string_view id, std::uint64_t size);
[[nodiscard]] std::expected<nlohmann::json, ApiError> fetch_account(const ApiClient& client);
[[nodiscard]] std::expected<std::string, ApiError> fetch_blob(const ApiClient& client,
                                                             std::string_view id,
                                                             std::string_view chunk_index,
                                                             std::uint64_t max_bytes = 64ull << 20,
                                                             const std::atomic<bool>* cancel = nullptr);
// An address beginning with "http://" or "https://" is used as is; any other is
// joined with api_url. The token is sent only when `auth` is set.
[[nodiscard]] std::string transfer_address(const ApiClient& client, std::string_view address);
[[nodiscard]] std::expected<void, ApiError> put_blob(const ApiClient& client, std::string_view address,
                                                    bool auth, std::span<const std::uint8_t> bytes,
                                                    const std::atomic<bool>* cancel = nullptr);
[[nodiscard]] std::expected<std::string, ApiError> get_blob(const ApiClient& client,
                                                           std::string_view address, bool auth,
                                                           std::uint64_t max_bytes,
                                                           const std::atomic<bool>* cancel = nullptr);
// get_blob and fetch_blob into a caller's buffer: the chunk replaces what `into`
// held, in the room it already has when that is enough.
[[nodiscard]] std::expected<void, ApiError> get_blob_into(const ApiClient& client,
                                                         std::string_view address, bool auth,
                                                         std::uint64_t max_bytes, std::string& into,
                                                         const std::atomic<bool>* cancel = nullptr);
[[nodiscard]] std::expected<void, ApiError> fetch_blob_into(const ApiClient& client, std::string_view id,
                                                           std::string_view chunk_index,
                                                           std::uint64_t max_bytes, std::string& into,
                                                           const std::atomic<bool>* cancel = nullptr);
// parent: nullopt leaves the parent alone; a value of nullopt moves to the top folder.
[[nodiscard]] std::expected<Node, ApiError> update_node(
    const ApiClient& client, std::string_view id, std::optional<std::string> meta,
    std::optional<std::optional<std::string>> parent);

// The transfer-call retry rule: at most 6 calls; a retryable failure waits 1, 2,
// 4, 8, 16 s before the next, polling `cancel` every 100 ms when `watch_cancel`.
struct RetryCancelled {};
template <class T>
using RetryResult = std::expected<T, std::variant<ApiError, RetryCancelled>>;

// The waits before the 1st to 5th retry. Tests may shorten them process-wide.
[[nodiscard]] std::vector<std::chrono::milliseconds> retry_delays();
void set_retry_delays_for_tests(std::vector<std::chrono::milliseconds> delays);

// Sleeps `delay`, polling `cancel` every 100 ms; false when the flag ended the wait.
[[nodiscard]] bool wait_unless_cancelled(std::chrono::milliseconds delay,
                                         const std::atomic<bool>* cancel);

template <class T>
[[nodiscard]] RetryResult<T> retry_transfer(const std::function<std::expected<T, ApiError>()>& call,
                                            const std::atomic<bool>* cancel, bool watch_cancel) {
  const auto delays = retry_delays();
  for (std::size_t attempt = 0;; ++attempt) {
    auto result = call();
    if (result) {
      if constexpr (std::is_void_v<T>) return {};
      else return std::move(*result);
    }
    if (!is_retryable(result.error()) || attempt >= delays.size())
      return std::unexpected(std::move(result.error()));
    if (!wait_unless_cancelled(delays[attempt], watch_cancel ? cancel : nullptr))
      return std::unexpected(RetryCancelled{});
  }
}

}  // namespace sarvo::core
