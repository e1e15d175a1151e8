// The server's record types (a node, the sign-in parameters and answer, an
// upload target) and their readers from the JSON the server sends: the API
// calls, the sign-in and the web-tree cache read the server's records here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/src/api_error.h"

namespace sarvo::core {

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

}  // namespace sarvo::core
