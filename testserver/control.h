// The test-only side of the server: the request log, the fault table, and the
// /__test/ routes that let a test (in any language, over HTTP) read the log,
// inject faults, flip account and answer switches and edit the store directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testserver/routes.h"
#include "testserver/store.h"
#include "testserver/transfer.h"
#include "testserver/types.h"
#include "testserver/wire.h"

namespace sarvo::testserver {

// "*" matches any run of characters, "?" any one; everything else itself.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

class RequestLog {
 public:
  static constexpr std::size_t kMaxEntries = 100000;  // the oldest go first beyond this

  // Numbers and keeps the record; gives its number.
  std::uint64_t add(RequestRecord record);
  [[nodiscard]] std::vector<RequestRecord> entries() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::deque<RequestRecord> entries_;  // guarded by mu_
  std::uint64_t next_ = 1;             // guarded by mu_
};

class FaultTable {
 public:
  void add(Fault f);
  void clear();
  [[nodiscard]] std::vector<Fault> list() const;
  // The first rule matching this request, counted as used.
  [[nodiscard]] std::optional<Fault> take(std::string_view method, std::string_view path);
  // A drop on a reused connection: the client's own resend of the same request,
  // coming within a few seconds, is to be dropped as well.
  void expect_resend(std::string_view method, std::string_view path);
  [[nodiscard]] bool take_resend(std::string_view method, std::string_view path);

 private:
  struct Resend {
    std::string method, path;
    std::chrono::steady_clock::time_point until;
  };
  mutable std::mutex mu_;
  std::vector<Fault> faults_;    // guarded by mu_
  std::vector<Resend> resends_;  // guarded by mu_
};

// Backup codes handed out at provisioning, kept for tests (the store has only hashes).
class IssuedCodes {
 public:
  void set(const std::string& email, std::vector<std::string> codes);
  [[nodiscard]] std::vector<std::string> get(std::string_view email) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> codes_;  // guarded by mu_
};

[[nodiscard]] nlohmann::ordered_json record_json(const RequestRecord& r);
[[nodiscard]] nlohmann::ordered_json fault_json(const Fault& f);
[[nodiscard]] Outcome<Fault> fault_from_json(const nlohmann::json& j);
[[nodiscard]] nlohmann::ordered_json account_state_json(const AccountState& s);

class ControlRoutes {
 public:
  ControlRoutes(Store& store, Transfers& transfers, Modes& modes, RequestLog& log, FaultTable& faults,
                IssuedCodes& codes, Clock& clock);

  // A request whose path begins with "/__test/". Never throws.
  [[nodiscard]] Reply handle(const Incoming& in);

 private:
  Reply route(const Incoming& in);

  Store& store_;
  Transfers& transfers_;
  Modes& modes_;
  RequestLog& log_;
  FaultTable& faults_;
  IssuedCodes& codes_;
  Clock& clock_;
};

}  // namespace sarvo::testserver
