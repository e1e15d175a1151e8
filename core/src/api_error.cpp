/*
 * Builds the error of a server call, words it for display and sorts it for callers that sign in
 * again or retry. The factories wrap their arguments in one payload case, and the private
 * constructor derives `kind` from it. Text and message then visit the payload, while the two
 * classifiers look at the server's reply, which is null for the other cases.
 */
#include "core/src/api_error.h"

#include <utility>

#include <fmt/format.h>

#include "core/src/overloaded.h"

namespace sarvo::core {

// `kind` is declared before `payload_`, so the index is read before the payload is moved away. The
// cast relies on Kind and Payload listing their cases in the same order: a Server payload has
// index 1, which is Kind::Server.
ApiError::ApiError(Payload payload)
    : kind(static_cast<Kind>(payload.index())), payload_(std::move(payload)) {}

ApiError ApiError::transport(std::string text) { return ApiError(Transport{std::move(text)}); }

ApiError ApiError::server(std::uint16_t status, std::string code, std::string message) {
  return ApiError(Server{status, std::move(code), std::move(message)});
}

ApiError ApiError::bad_shape(std::string text) { return ApiError(BadShape{std::move(text)}); }

const std::string& ApiError::text() const {
  return std::visit([](const auto& e) -> const std::string& { return e.text; }, payload_);
}

std::string ApiError::message() const {
  return std::visit(
      Overloaded{
          [](const Transport& e) { return fmt::format("network error: {}", e.text); },
          [](const Server& e) { return fmt::format("server error {} {}: {}", e.status, e.code, e.text); },
          [](const BadShape& e) { return fmt::format("unexpected response shape: {}", e.text); },
      },
      payload_);
}

bool is_auth_failure(const ApiError& e) {
  const ApiError::Server* reply = e.reply();
  return reply != nullptr && (reply->status == 401 || (reply->status == 403 && reply->code == "account_suspended"));
}

bool is_retryable(const ApiError& e) {
  // A reply is judged by status alone, so 503 may be retried and 404 may not. Without one,
  // BadShape is final.
  if (const ApiError::Server* reply = e.reply())
    return reply->status == 408 || reply->status == 429 || reply->status >= 500;
  return e.kind == ApiError::Kind::Transport;
}

}  // namespace sarvo::core
