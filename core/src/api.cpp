// The calls of the request table on the HTTP agent, and the retry schedule.
#include "core/src/api.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace sarvo::core {

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// Builds a bearer-carrying request that owns its body text, so `body` need not outlive this call.
// The content type is set here because HttpRequest wants one whenever a body is sent.
HttpRequest json_request(const ApiClient& client, std::string method, std::string_view path,
                         const nlohmann::json& body) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = api_url(client, path);
  r.body = json_compact(body);
  r.content_type = "application/json";
  return with_bearer(client, std::move(r));
}

// Fails in two ways: send_request hands on its own error for a lost connection or a status of 400
// or above, while an answer that arrives but does not parse becomes BadShape.
std::expected<nlohmann::json, ApiError> send_json(const ApiClient& client,
                                                  const HttpRequest& request) {
  auto response = send_request(client, request);
  if (!response) return std::unexpected(std::move(response.error()));
  return read_json_answer(*response);
}

// The answer's body is dropped unparsed, so a successful status with an empty or non-JSON body
// still counts as success.
std::expected<void, ApiError> send_unread(const ApiClient& client, const HttpRequest& request) {
  auto response = send_request(client, request);
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

// An unsigned decimal with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> read_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Tested after the sign is removed, so both "" and a lone "+" are refused rather than read as 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161, the digit 5 passes and gives 18446744073709551615, the largest value;
    // the digit 6 lowers the bound to 1844674407370955160, so the number is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

HttpRequest transfer_request(const ApiClient& client, std::string method, std::string_view address,
                             bool auth) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = transfer_address(client, address);
  // The token goes along only when asked for, because an absolute address may name a host other
  // than the one in base_url.
  return auth ? with_bearer(client, std::move(r)) : r;
}

std::atomic<std::uint64_t> g_max_listing_bytes{kMaxListingBytes};

std::mutex g_delays_mu;
std::vector<std::chrono::milliseconds> g_delays{
    // guarded by g_delays_mu
    std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
    std::chrono::milliseconds(4000), std::chrono::milliseconds(8000),
    std::chrono::milliseconds(16000)};

}  // namespace

// Sets no method, since HttpRequest starts out as "GET". The size limit also stays at its default;
// get_node_page exists for answers that may be longer.
std::expected<nlohmann::json, ApiError> get_json(const ApiClient& client, std::string_view path,
                                                 Query query) {
  HttpRequest r;
  r.url = api_url(client, path);
  r.query = std::move(query);
  return send_json(client, with_bearer(client, std::move(r)));
}

std::expected<nlohmann::json, ApiError> post_json(const ApiClient& client, std::string_view path,
                                                  const nlohmann::json& body) {
  return send_json(client, json_request(client, "POST", path, body));
}

std::expected<void, ApiError> post_json_unread(const ApiClient& client, std::string_view path,
                                               const nlohmann::json& body) {
  return send_unread(client, json_request(client, "POST", path, body));
}

// Relaxed order is enough: the limit is a single number and no other data is published with it.
std::uint64_t max_listing_bytes() { return g_max_listing_bytes.load(std::memory_order_relaxed); }

void set_max_listing_bytes_for_tests(std::uint64_t bytes) {
  g_max_listing_bytes.store(bytes, std::memory_order_relaxed);
}

std::expected<NodePage, ApiError> get_node_page(const ApiClient& client, std::string_view path, Query query) {
  HttpRequest r;
  r.url = api_url(client, path);
  r.query = std::move(query);
  // Replaces HttpRequest's default of 64 MiB, which a large folder could exceed. The limit is read
  // once per call, so a change affects later requests only.
  r.max_response_bytes = max_listing_bytes();
  auto response = send_request(client, with_bearer(client, std::move(r)));
  if (!response) return std::unexpected(std::move(response.error()));
  NodePage page;
  std::optional<std::string> bad_node;  // a node the reader refused, as opposed to text that is not JSON
  // Called by the parser for an element of "nodes". It converts the element and appends it to
  // `page`, so the list never exists as a JSON tree. A refusal is stored in `bad_node` as well as
  // returned, because the parser's error alone would not tell a bad node from bad JSON.
  const JsonMemberSink sink = [&](const std::string& index, nlohmann::json&& value) -> std::expected<void, std::string> {
    auto node = read_node(value);
    if (!node) {
      bad_node = fmt::format("nodes[{}]: {}", index, node.error());
      return std::unexpected(*bad_node);
    }
    page.nodes.push_back(std::move(*node));
    return {};
  };
  auto parsed = parse_json_strict_list_streaming(response->body, "nodes", sink);
  response->body = std::string();  // the text goes before the caller works on the nodes
  // Tested before `parsed` so that a refused node keeps its own wording. An element at index 3
  // without an id reports "nodes[3]: missing field `id`", without the "Failed to read JSON"
  // prefix.
  if (bad_node) return std::unexpected(ApiError::bad_shape(std::move(*bad_node)));
  if (!parsed) return std::unexpected(ApiError::bad_shape("Failed to read JSON: " + parsed.error()));
  // An answer that is valid JSON but not an object, such as [], takes end() here and so reports
  // "missing nodes" too.
  const auto it = parsed->is_object() ? parsed->find("nodes") : parsed->end();
  if (it == parsed->end()) return std::unexpected(ApiError::bad_shape("missing nodes"));
  if (!it->is_array())
    return std::unexpected(ApiError::bad_shape(
        fmt::format("invalid type: {}, expected a list of nodes", it->type_name())));
  // Moved last, because `it` points into this value and the checks above still use it.
  page.rest = std::move(*parsed);
  return page;
}

std::expected<std::vector<Node>, ApiError> list_children(const ApiClient& client,
                                                         std::string_view folder_id) {
  auto page = get_node_page(client, "/api/v1/nodes", {{"parent", std::string(folder_id)}});
  if (!page) return std::unexpected(std::move(page.error()));
  // A member of a local is not moved implicitly on return, so without std::move the whole node
  // list would be copied. The page's `rest` is dropped.
  return std::move(page->nodes);
}

// The endpoint takes a list, so the single id is wrapped with json::array: the id "a" is sent as
// {"ids":["a"]}. Success means only that the status was below 400, as the answer is not read.
std::expected<void, ApiError> trash_nodes(const ApiClient& client, std::string_view id) {
  return post_json_unread(client, "/api/v1/nodes/trash",
                          {{"ids", nlohmann::json::array({std::string(id)})}});
}

std::expected<void, ApiError> purge_nodes(const ApiClient& client, std::string_view id) {
  return post_json_unread(client, "/api/v1/nodes/purge",
                          {{"ids", nlohmann::json::array({std::string(id)})}});
}

// "7", "+7" and "007" all give {"index":7}, while "thumb", "-1" and "" are not unsigned decimals
// and give {"thumb":true}.
nlohmann::json upload_target_body(std::string_view part) {
  if (const auto index = read_unsigned_decimal(part)) return {{"index", *index}};
  return {{"thumb", true}};
}

// Asks where one part is to be uploaded. The result's `url` and `auth` have the form that put_blob
// takes as `address` and `auth`.
std::expected<UploadTarget, ApiError> upload_target(const ApiClient& client, std::string_view id,
                                                    std::string_view part) {
  auto answer =
      post_json(client, fmt::format("/api/v1/nodes/{}/upload-url", id), upload_target_body(part));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_upload_target(*answer);
}

std::expected<void, ApiError> confirm_thumbnail(const ApiClient& client, std::string_view id,
                                                std::uint64_t size) {
  return post_json_unread(client, fmt::format("/api/v1/nodes/{}/thumb", id), {{"size", size}});
}

std::expected<nlohmann::json, ApiError> fetch_account(const ApiClient& client) {
  return get_json(client, "/api/v1/me");
}

// Reads a chunk through the API path, with the token whenever the client has one. `into` and
// `cancel` are borrowed and must outlive the call. After a failure `into` must not be used as a
// chunk, since it can hold the body of an error answer.
std::expected<void, ApiError> fetch_blob_into(const ApiClient& client, std::string_view id,
                                              std::string_view chunk_index, std::uint64_t max_bytes,
                                              std::string& into, const std::atomic<bool>* cancel) {
  HttpRequest r;
  r.url = api_url(client, fmt::format("/api/v1/blobs/{}/{}", id, chunk_index));
  r.max_response_bytes = max_bytes;
  r.cancel = cancel;
  r.body_into = &into;
  auto response = send_request(client, with_bearer(client, std::move(r)));
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

std::expected<std::string, ApiError> fetch_blob(const ApiClient& client, std::string_view id,
                                                std::string_view chunk_index,
                                                std::uint64_t max_bytes,
                                                const std::atomic<bool>* cancel) {
  // A fresh buffer per call, returned only on success, so a caller never sees what a failed
  // transfer left in it. Loops over many chunks can reuse one buffer through fetch_blob_into.
  std::string body;
  auto fetched = fetch_blob_into(client, id, chunk_index, max_bytes, body, cancel);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return body;
}

std::string transfer_address(const ApiClient& client, std::string_view address) {
  if (address.starts_with("http://") || address.starts_with("https://"))
    return std::string(address);
  return api_url(client, address);
}

std::expected<void, ApiError> put_blob(const ApiClient& client, std::string_view address, bool auth,
                                       std::span<const std::uint8_t> bytes,
                                       const std::atomic<bool>* cancel) {
  HttpRequest r = transfer_request(client, "PUT", address, auth);
  // Only a view is stored, so the caller's bytes must stay alive and unchanged until this call
  // returns.
  r.body_bytes = bytes;
  r.content_type = "application/octet-stream";
  r.cancel = cancel;
  return send_unread(client, r);
}

// Unlike fetch_blob_into, this takes a full address or an API path and lets the caller decide
// about the token. The same rule holds for `into` after a failure.
std::expected<void, ApiError> get_blob_into(const ApiClient& client, std::string_view address,
                                            bool auth, std::uint64_t max_bytes, std::string& into,
                                            const std::atomic<bool>* cancel) {
  HttpRequest r = transfer_request(client, "GET", address, auth);
  r.max_response_bytes = max_bytes;
  r.cancel = cancel;
  r.body_into = &into;
  auto response = send_request(client, r);
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

std::expected<std::string, ApiError> get_blob(const ApiClient& client, std::string_view address,
                                              bool auth, std::uint64_t max_bytes,
                                              const std::atomic<bool>* cancel) {
  std::string body;
  auto fetched = get_blob_into(client, address, auth, max_bytes, body, cancel);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return body;
}

std::expected<Node, ApiError> update_node(const ApiClient& client, std::string_view id,
                                          std::optional<std::string> meta,
                                          std::optional<std::optional<std::string>> parent) {
  // Starts as an object so that a call with neither change sends {} and not null.
  nlohmann::json body = nlohmann::json::object();
  if (meta) body["meta"] = std::move(*meta);
  // The outer optional says whether to send the member, the inner one what to send. An unset
  // `parent` adds nothing, a set but empty one sends "parent_id": null, and one holding "f1" sends
  // "parent_id": "f1".
  if (parent) body["parent_id"] = *parent ? nlohmann::json(**parent) : nlohmann::json(nullptr);
  auto answer =
      send_json(client, json_request(client, "PATCH", fmt::format("/api/v1/nodes/{}", id), body));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return node_from_answer(*answer);
}

// Returns a copy made under the lock. retry_transfer takes it once before its first call, so
// replacing the schedule does not disturb a transfer already retrying. The length of the list also
// sets the number of retries: five delays allow six calls.
std::vector<std::chrono::milliseconds> retry_delays() {
  std::lock_guard lock(g_delays_mu);
  return g_delays;
}

void set_retry_delays_for_tests(std::vector<std::chrono::milliseconds> delays) {
  std::lock_guard lock(g_delays_mu);
  g_delays = std::move(delays);
}

bool wait_unless_cancelled(std::chrono::milliseconds delay, const std::atomic<bool>* cancel) {
  constexpr auto kPoll = std::chrono::milliseconds(100);
  // A steady clock keeps the wait right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + delay;
  while (true) {
    // Checked before the deadline, so a flag already set wins even when the delay is zero or has
    // just run out. A null `cancel` means the wait cannot be ended early.
    if (cancel && cancel->load()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    // Sleeps no longer than what is left: a delay of 250 ms is slept as roughly 100, 100 and 50
    // ms.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kPoll, deadline - now));
  }
}

}  // namespace sarvo::core
