// Chunk and thumbnail transfer addresses: relative API paths checked with the
// bearer, or absolute pre-signed addresses whose token is an HMAC over (node,
// part, direction, expiry, generation) and needs no bearer. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testserver/store.h"
#include "testserver/types.h"
#include "testserver/wire.h"

namespace sarvo::testserver {

class Transfers {
 public:
  explicit Transfers(std::array<std::uint8_t, 32> key);

  // "http://127.0.0.1:PORT" (or https), the start of every pre-signed address.
  void set_origin(std::string origin);
  void set(TransferSettings settings);
  [[nodiscard]] TransferSettings settings() const;
  // Every pre-signed address handed out so far is refused from now on (403).
  void expire_all();

  // {"auth": …, "url": …} for `part` ("0", "1", …, or "thumb") of node `id`.
  [[nodiscard]] nlohmann::ordered_json target(std::string_view id, std::string_view part, Direction dir,
                                              std::int64_t now) const;

  struct Grant {
    std::string node;
    std::string part;
    Direction dir = Direction::Up;
  };
  // Checks a pre-signed token: 403 "expired" or "forbidden" when it is not good now.
  [[nodiscard]] Outcome<Grant> verify(std::string_view token, std::int64_t now) const;

 private:
  [[nodiscard]] std::string sign(std::string_view payload) const;

  const std::array<std::uint8_t, 32> key_;
  mutable std::mutex mu_;
  std::string origin_;          // guarded by mu_
  TransferSettings settings_;   // guarded by mu_
  std::uint64_t generation_ = 1;  // guarded by mu_
};

}  // namespace sarvo::testserver
