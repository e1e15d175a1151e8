// The test-only side of the server: the request log, the fault table, and the
// /__test/ routes that let a test (in any language, over HTTP) read the log,
// inject faults, flip account and answer switches and edit the store directly.
//
// The routes (JSON bodies; 204 when there is nothing to answer, 400 with
// {"error","message"} for a bad body or an unknown e-mail):
//   GET    /__test/log[?clear=1]        {"requests": [record…]} (fields as RequestRecord)
//   DELETE /__test/log                  (or POST /__test/log/clear)
//   GET    /__test/faults               {"faults": [fault…]}
//   POST   /__test/faults               {"method","path","times","kind": status|raw|drop|cut|delay,
//                                        "status","error","message","body","delay_ms","after","cut_at"}
//   DELETE /__test/faults               (or POST /__test/faults/clear)
//   POST   /__test/accounts             {"email","password","kdf"?,"pbkdf2_iters"?,"totp_secret"?,
//                                        "quota"?,"plan"?} → {"backup_codes": […], "email"}
//   GET    /__test/account?email=E      the AccountState members
//   POST   /__test/account/revoke       {"email"}
//   POST   /__test/account/suspend      {"email","message": text | null}
//   POST   /__test/account/quota        {"email","quota"}
//   POST   /__test/account/plan         {"email","plan"}
//   POST   /__test/account/locked       {"email","locked"}
//   POST   /__test/account/wipe         {"email"}
//   POST   /__test/account/auth-params  {"email","kdf"?,"salt"?,"iters"?: n | null (left out),
//                                        "wrapped_master"?}; members not given are reset
//   POST   /__test/account/reseal-master {"email","password","length"}
//   POST   /__test/transfer             {"mode"?: relative|presigned,"expires_in"?,"batches"?,
//                                        "batch_limit"?: n | null}; members not given are kept
//   POST   /__test/transfer/expire-now
//   POST   /__test/feed                 {"page_size"?,"omit_purged"?,"stuck_cursor"?}
//   POST   /__test/seq                  {"mode": normal|not_found|no_seq}
//   POST   /__test/clock                {"advance": seconds}
//   POST   /__test/nodes/insert         {"email","node": {…}} → {"node"}
//   GET    /__test/nodes?email=E&id=I   {"state": pending|live|trashed, "node"}
//   POST   /__test/nodes/restore        {"email","id"} → {"node"}
//   POST   /__test/nodes/purge          {"email","id"}
//   POST   /__test/tombstones/drop      {"email"}
//   GET    /__test/totp?secret=BASE32   {"code"}: the current two-step code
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
