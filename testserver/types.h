// Value types of the test server's public interface: how accounts are provisioned,
// the switches tests flip (auth parameters, transfer addresses, feed and /seq
// modes), injected faults and the request log. Included by testserver/server.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sarvo::testserver {

inline constexpr std::uint64_t kDefaultQuota = 50ull << 30;  // 50 GiB
inline constexpr std::uint32_t kDefaultPbkdf2Iters = 1000;

// One account to provision, as --account gives it on the command line (tests
// and the control interface build them the same way). The e-mail is trimmed and lower-cased the way a
// client normalises it before sign-in. (g++ 12 warns about designated
// initializers that leave members out; the makers below avoid that.)
struct CommandLineAccount {
  [[nodiscard]] static CommandLineAccount pbkdf2(std::string email, std::string password) {
    CommandLineAccount a;
    a.email = std::move(email);
    a.password = std::move(password);
    a.kdf = "pbkdf2";
    return a;
  }
  [[nodiscard]] static CommandLineAccount argon2id(std::string email, std::string password) {
    CommandLineAccount a;
    a.email = std::move(email);
    a.password = std::move(password);
    return a;
  }
  [[nodiscard]] CommandLineAccount with_totp(std::string base32_secret) && {
    totp_secret = std::move(base32_secret);
    return std::move(*this);
  }

  std::string email;
  std::string password;
  std::string kdf = "argon2id";               // "argon2id" (slow, ~250 ms) or "pbkdf2"
  std::uint32_t pbkdf2_iters = kDefaultPbkdf2Iters;
  std::optional<std::string> totp_secret;     // base32; turns two-step sign-in on
  std::uint64_t quota = kDefaultQuota;        // bytes
  std::string plan = "Free";                  // /me plan.name
  // Top-level folders to create at provisioning (their names sealed with the new
  // master key, which is then forgotten). None by default.
  std::vector<std::string> seed_folders;
};

// Replacements for what GET /api/v1/auth/params (and the login answer's
// wrapped_master) tell clients, to test how a client copes with odd values.
// Members left empty keep the account's real values.
struct AuthOverride {
  std::optional<std::string> kdf;             // any text, e.g. "scrypt" or "ARGON2ID-V1"
  std::optional<std::string> salt;            // sent as is, e.g. bad base64 or 7 bytes
  // Set: replaces iters; set to nullopt: the answer has no "iters" member at all.
  std::optional<std::optional<std::uint32_t>> iters;
  std::optional<std::string> wrapped_master;  // sent in the login answer
};

// The account as the server sees it, for assertions.
struct AccountState {
  std::string email;
  std::uint64_t seq = 0;       // the account's sequence number (the feed cursor)
  std::uint64_t used = 0;      // stored size of completed, untrashed files
  std::uint64_t quota = 0;
  bool locked = false;         // as /seq reports it (switch on, or used > quota)
  std::int64_t wiped_at = 0;
  std::optional<std::string> suspended;  // the suspension message
  std::size_t tokens = 0;      // live sign-in tokens
  std::size_t live_nodes = 0;  // completed and untrashed
  std::size_t trashed_nodes = 0;
  std::size_t pending_nodes = 0;
  std::size_t tombstones = 0;
};

// Where chunk and thumbnail addresses point.
enum class TransferMode {
  Relative,   // "/api/v1/blobs/{id}/{index}", auth true (the bearer is checked)
  Presigned,  // "http://HOST:PORT/presigned/{token}", auth false, HMAC-signed with an expiry
};

struct TransferSettings {
  TransferMode mode = TransferMode::Relative;
  std::uint32_t expires_in = 900;          // seconds; the real life of a pre-signed address
  bool batches = true;                     // false: {from,to} requests get a non-JSON 404
  std::optional<std::size_t> batch_limit;  // answer at most this many entries of a batch
};

struct FeedSettings {
  std::size_t page_size = 1000;
  bool omit_purged = false;   // leave "purged" out (tombstones unavailable)
  bool stuck_cursor = false;  // answer "more": true with the cursor unchanged
};

enum class SeqMode {
  Normal,
  NotFound,  // GET /api/v1/seq answers 404
  NoSeq,     // the answer has no "seq" member
};

enum class FaultKind {
  Status,   // `status` with {"error": error, "message": message}; the request has no effect
  RawBody,  // `status` with `body` as text/plain; the request has no effect
  Drop,     // the connection closes without an answer. libcurl sends a request once more
            // by itself when a kept-alive connection closes so; that resend is dropped
            // too (and logged), so a client sees one failure per use of the rule.
            // Over HTTPS the answer instead ends right after its headers.
  Cut,      // the request takes effect; the answer claims its full Content-Length,
            // sends `cut_at` body bytes (half when unset) and the connection closes
  Delay,    // waits `delay`, then handles the request normally
};

// A rule for the next `times` requests whose method and path match. Made with
// the makers, e.g. Fault::drop("GET", "/api/v1/nodes").repeat(2).
struct Fault {
  [[nodiscard]] static Fault with_status(std::string method, std::string path, int status,
                                         std::string error = "unavailable",
                                         std::string message = "The service is unavailable.") {
    Fault f = make(std::move(method), std::move(path), FaultKind::Status);
    f.status = status;
    f.error = std::move(error);
    f.message = std::move(message);
    return f;
  }
  [[nodiscard]] static Fault raw(std::string method, std::string path, int status, std::string body) {
    Fault f = make(std::move(method), std::move(path), FaultKind::RawBody);
    f.status = status;
    f.body = std::move(body);
    return f;
  }
  [[nodiscard]] static Fault drop(std::string method, std::string path, bool after = false) {
    Fault f = make(std::move(method), std::move(path), FaultKind::Drop);
    f.after = after;
    return f;
  }
  [[nodiscard]] static Fault cut(std::string method, std::string path,
                                 std::optional<std::uint64_t> at = std::nullopt) {
    Fault f = make(std::move(method), std::move(path), FaultKind::Cut);
    f.cut_at = at;
    return f;
  }
  [[nodiscard]] static Fault delayed(std::string method, std::string path, std::chrono::milliseconds d) {
    Fault f = make(std::move(method), std::move(path), FaultKind::Delay);
    f.delay = d;
    return f;
  }
  [[nodiscard]] Fault repeat(int n) && {
    times = n;
    return std::move(*this);
  }
  [[nodiscard]] static Fault make(std::string method, std::string path, FaultKind kind) {
    Fault f;
    f.method = std::move(method);
    f.path = std::move(path);
    f.kind = kind;
    return f;
  }

  std::string method = "*";  // "GET", "PUT", … or "*"
  // Glob over the decoded path (no query): "*" matches any run of characters
  // ("/" included), "?" any one character. E.g. "/api/v1/blobs/*/3".
  std::string path = "*";
  int times = 1;             // below 1: every matching request until cleared
  FaultKind kind = FaultKind::Status;
  int status = 503;
  std::string error = "unavailable";
  std::string message = "The service is unavailable.";
  std::string body = "Service Unavailable";  // RawBody
  std::chrono::milliseconds delay{0};        // Delay
  bool after = false;                        // Drop: handle the request first, then drop
  std::optional<std::uint64_t> cut_at;       // Cut
};

// One request as it arrived, and what was done with it.
struct RequestRecord {
  std::uint64_t number = 0;  // 1, 2, … in arrival order
  std::string method;
  std::string path;          // decoded
  std::string query;         // raw, after "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> authorization;  // the "Authorization" value, when sent
  std::string body;          // the first kLoggedBodyLimit bytes
  std::uint64_t body_size = 0;
  int status = 0;            // the answer's status; 0 when the connection was dropped
  std::string fault;         // "", "status", "raw", "drop", "cut" or "delay"
  double time = 0;           // Unix seconds when it arrived
};
inline constexpr std::size_t kLoggedBodyLimit = 64 * 1024;

}  // namespace sarvo::testserver
