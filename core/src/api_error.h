// The error of one server call, shared by the HTTP agent, the record readers
// and every call of the API: the network failed, the server answered with an
// error status, or its answer was not of the expected shape.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace sarvo::core {

struct ApiError {
  enum class Kind { Transport, Server, BadShape };
  // The payload of each case, in the order of Kind.
  struct Transport {
    std::string text;  // the HTTP client's description
    bool operator==(const Transport&) const = default;
  };
  struct Server {
    std::uint16_t status = 0;
    std::string code;  // the body's "error"
    std::string text;  // the body's "message"
    bool operator==(const Server&) const = default;
  };
  struct BadShape {
    std::string text;  // what was wrong
    bool operator==(const BadShape&) const = default;
  };
  using Payload = std::variant<Transport, Server, BadShape>;

  Kind kind;  // always the case the payload holds

  [[nodiscard]] static ApiError transport(std::string text);
  [[nodiscard]] static ApiError server(std::uint16_t status, std::string code, std::string message);
  [[nodiscard]] static ApiError bad_shape(std::string text);

  // The server's answer of a Server error; null for the other cases.
  [[nodiscard]] const Server* reply() const { return std::get_if<Server>(&payload_); }
  // The text every case carries: the HTTP client's description, the body's
  // "message", or what was wrong.
  [[nodiscard]] const std::string& text() const;

  // "network error: {}", "server error {status} {code}: {message}" or
  // "unexpected response shape: {}".
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }
  bool operator==(const ApiError&) const = default;

 private:
  explicit ApiError(Payload payload);
  Payload payload_;
};

// A Server error of status 401, or 403 with the code "account_suspended".
[[nodiscard]] bool is_auth_failure(const ApiError& e);
// Transport, or a Server error of status 408, 429 or 500 and above.
[[nodiscard]] bool is_retryable(const ApiError& e);

}  // namespace sarvo::core
