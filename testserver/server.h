// The local test server, run in-process by tests (and by the sarvo-testserver
// program): the whole server API on a loopback port, with provisioned accounts,
// and a control interface for tests both as C++ methods here and as JSON routes
// under /__test/ on the same port.
//
// Typical use in a test:
//
//   ServerOptions opt;
//   opt.accounts.push_back(CommandLineAccount::pbkdf2("ann@example.com", "pw"));
//   auto server = TestServer::start(std::move(opt));
//   ASSERT_TRUE(server) << server.error();
//   auto client = new_api_client((*server)->base_url());      // "http://127.0.0.1:PORT"
//   (*server)->add_fault(Fault::drop("GET", "/api/v1/nodes"));
//   ... (*server)->requests() ...
//
// Behaviour clients can rely on:
// - Node ids are [A-Za-z0-9_-]; the top folder is "root" in requests and a null
//   parent_id in records; children list in creation order; every visible change
//   bumps the account's sequence number and sets the node's seq to it.
// - Error bodies are {"error": code, "message": text}: 400 "bad_request" for anything
//   malformed (with a message saying what), 401 "unauthorized" for a missing, unknown
//   or revoked token, 401 "bad_credentials"/"totp_required"/"bad_totp" at sign-in,
//   403 "account_suspended" (the suspension message), 403 "account_locked",
//   404 "not_found", 409 "not_pending"/"incomplete"/"seq_mismatch"/"invalid_move",
//   413 "quota_exceeded" (and a 413 for any body above 8,388,636 bytes).
// - Two-step: RFC 6238 (SHA-1, 6 digits, 30 s, one step either side) and ten
//   single-use backup codes of ten characters (spaces and dashes ignored).
// - The server keeps no password or key: only a hash of the auth key and the
//   sealed master key. Storage is in memory unless a data folder is given.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testserver/types.h"

namespace sarvo::testserver {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;                          // 0 picks a free port
  std::vector<CommandLineAccount> accounts;  // provisioned at start (skipped when already stored)
  bool test_control = true;              // the request log, faults and /__test/ routes
  // Keep accounts, nodes and blobs here across restarts; the state is written
  // at most once a second and at stop() (what a kill keeps: StateWriter).
  std::optional<std::string> data_dir;
  std::optional<std::string> tls_cert;   // PEM files: serve HTTPS (both or neither)
  std::optional<std::string> tls_key;
  std::size_t threads = 64;              // worker threads (one per open connection)
};

class TestServer {
 public:
  // Provisions the accounts, binds and starts serving; the text says what failed.
  [[nodiscard]] static std::expected<std::unique_ptr<TestServer>, std::string> start(ServerOptions options);
  ~TestServer();  // stops
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] int port() const;
  // "http://127.0.0.1:PORT" (https with TLS), no trailing "/".
  [[nodiscard]] std::string base_url() const;
  // Requests answered so far and the time their handlers took (from the parsed
  // request head to the answer handed back for writing, so a body's reading is
  // in it), summed over the serving threads: how much of a client's measured
  // time the server itself accounts for.
  struct Workload {
    std::uint64_t requests = 0;
    double handler_seconds = 0;
  };
  [[nodiscard]] Workload workload() const;
  // Stops serving and waits for the workers; open connections are closed. Idempotent.
  void stop();

  // ---- accounts -------------------------------------------------------------
  // Provisions one more account; gives its backup codes (none without two-step).
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> add_account(const CommandLineAccount& given);
  // The ten backup codes issued when the account was provisioned by this server
  // (used ones included; each works once). Empty for an unknown account.
  [[nodiscard]] std::vector<std::string> backup_codes(std::string_view email) const;
  [[nodiscard]] std::expected<AccountState, std::string> account(std::string_view email) const;

  // Account switches. Each fails only for an unknown e-mail. E-mails are normalised.
  [[nodiscard]] std::expected<void, std::string> revoke_tokens(std::string_view email);  // → 401
  // With a message: every request of the account (and its sign-in) gets 403
  // "account_suspended" with that message; nullopt lifts the suspension.
  [[nodiscard]] std::expected<void, std::string> suspend(std::string_view email,
                                                         std::optional<std::string> message);
  [[nodiscard]] std::expected<void, std::string> set_quota(std::string_view email, std::uint64_t bytes);
  [[nodiscard]] std::expected<void, std::string> set_plan(std::string_view email, std::string plan);
  // The storage lock (/seq "locked"; 403 "account_locked" on new files, completion, replace).
  // It is also on by itself while used > quota.
  [[nodiscard]] std::expected<void, std::string> set_locked(std::string_view email, bool locked);
  // Empties the account and sets wiped_at to now.
  [[nodiscard]] std::expected<void, std::string> wipe(std::string_view email);
  // Replaces what auth/params and the login answer say (AuthOverride{} resets).
  [[nodiscard]] std::expected<void, std::string> set_auth_override(std::string_view email, AuthOverride o);
  // Seals `length` random bytes as the account's new wrapped_master (e.g. 31 for a
  // master key of the wrong length). Needs the password to derive the sealing key.
  [[nodiscard]] std::expected<void, std::string> reseal_master(std::string_view email,
                                                               std::string_view password,
                                                               std::size_t length);

  // ---- answer modes -----------------------------------------------------------
  void set_transfer(TransferSettings settings);
  [[nodiscard]] TransferSettings transfer() const;
  void expire_transfer_addresses();  // every pre-signed address given so far → 403
  void set_feed(FeedSettings settings);
  void set_seq_mode(SeqMode mode);
  // Moves the server's clock (pending/trash/tombstone retention, address expiry).
  void advance_clock(std::int64_t seconds);

  // ---- direct edits ("another device", or states no client makes) -------------
  // A node record as given (any type or meta); an empty id gets a fresh one; a
  // deleted_at makes it trashed. Bumps the sequence number. Gives the record.
  [[nodiscard]] std::expected<std::string, std::string> insert_node(std::string_view email,
                                                                    const std::string& node_json);
  // {"state": "pending"|"live"|"trashed", "node": {…}} as JSON text.
  [[nodiscard]] std::expected<std::string, std::string> inspect_node(std::string_view email,
                                                                     std::string_view id) const;
  [[nodiscard]] std::expected<void, std::string> restore_node(std::string_view email, std::string_view id);
  // Deletes a live or trashed node (and what is below it) for good; tombstones go in the feed.
  [[nodiscard]] std::expected<void, std::string> purge_node(std::string_view email, std::string_view id);
  // Forgets the tombstones, as if 30 days had passed: older cursors get no "purged".
  [[nodiscard]] std::expected<void, std::string> drop_tombstones(std::string_view email);

  // ---- request log and faults (only with test_control) ------------------------
  // Every request but those to /__test/, oldest first.
  [[nodiscard]] std::vector<RequestRecord> requests() const;
  void clear_requests();
  void add_fault(Fault fault);
  void clear_faults();

  struct Impl;

 private:
  explicit TestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The current 6-digit code of a base32 two-step secret (for tests that sign in).
[[nodiscard]] std::expected<std::string, std::string> current_totp_code(std::string_view base32_secret);

}  // namespace sarvo::testserver
