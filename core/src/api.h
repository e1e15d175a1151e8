// The server API client: the only way the system talks to the server. HTTPS
// (plain HTTP only to loopback) with JSON bodies under /api/v1, bearer tokens,
// sealed-chunk transfers and the retry rule of the transfer calls. One
// ApiClient is shared by every thread. The error of a call, the server's
// records and the HTTP agent have headers of their own, included here.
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

#include "core/src/api_error.h"
#include "core/src/api_records.h"
#include "core/src/http_agent.h"
#include "core/src/json_strict.h"

namespace sarvo::core {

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
