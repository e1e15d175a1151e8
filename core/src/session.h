// Sign-in and the signed-in session: turns an e-mail address, a password and an
// optional two-step code into a UserSession (server client with its token, the
// account's address and master key), and the readers every other operation of
// the core uses on a session: node metadata, file keys and folder creation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/crypto.h"
#include "core/src/io_error.h"
#include "core/src/progress.h"

namespace sarvo::core {

// The error of sign-in and of the session's operations.
struct SessionError {
  enum class Kind { Api, Crypto, TotpRequired, BadTotp, UnsupportedKdf, Io, Cancelled };
  // The payload of each case that needs one; all of them in the order of Kind.
  struct TotpRequired {
    bool operator==(const TotpRequired&) const = default;
  };
  struct BadTotp {
    bool operator==(const BadTotp&) const = default;
  };
  struct UnsupportedKdf {
    std::string kdf;  // the server's kdf name
    bool operator==(const UnsupportedKdf&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  using Payload = std::variant<ApiError, CryptoError, TotpRequired, BadTotp, UnsupportedKdf, IoError, Cancelled>;

  Kind kind;  // always the case the payload holds

  [[nodiscard]] static SessionError from_api(ApiError error);
  [[nodiscard]] static SessionError from_crypto(CryptoError error);
  [[nodiscard]] static SessionError totp_required();
  [[nodiscard]] static SessionError bad_totp();
  [[nodiscard]] static SessionError unsupported_kdf(std::string kdf);
  // Io with a text of its own and, when a system error lies below, its code.
  [[nodiscard]] static SessionError io(std::string text, std::error_code code = {});
  // Io with the system's text, after "{context}: " when a context is given.
  [[nodiscard]] static SessionError io(std::error_code code, std::string_view context = {});
  [[nodiscard]] static SessionError cancelled();

  // The payload of the Api, Crypto and Io cases; null for the others.
  [[nodiscard]] const ApiError* api() const { return std::get_if<ApiError>(&payload_); }
  [[nodiscard]] const CryptoError* crypto() const { return std::get_if<CryptoError>(&payload_); }
  [[nodiscard]] const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  [[nodiscard]] IoError* io_error() { return std::get_if<IoError>(&payload_); }
  // UnsupportedKdf: the server's kdf name; empty for the others.
  [[nodiscard]] std::string_view unsupported_kdf_name() const;

  [[nodiscard]] std::string message() const;
  // Crypto: the crypto error's causes; Io: the system's error text; else none.
  [[nodiscard]] std::vector<std::string> causes() const;
  bool operator==(const SessionError&) const = default;

 private:
  explicit SessionError(Payload payload);
  Payload payload_;
};

// JPEG bytes of a thumbnail for a file, or none when none can be made.
using Thumbnailer = std::function<std::optional<Bytes>(const std::filesystem::path&)>;

// The signed-in session. Shared between threads through std::shared_ptr; client,
// email and master_key never change and are read without locks. Dropping the
// last reference wipes the master key.
class UserSession {
 public:
  UserSession(ApiClient client, std::string email, SecretKey master_key);
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;

  const ApiClient client;
  const std::string email;  // trimmed and lower-cased by sign_in
  const SecretKey master_key;

  // A copy of the installed provider (empty when none); taken under the read lock.
  [[nodiscard]] Thumbnailer thumbnailer() const;
  // The installed progress object, or null.
  [[nodiscard]] std::shared_ptr<SyncProgress> progress() const;

 private:
  friend void set_thumbnailer(UserSession& session, Thumbnailer thumbnailer);
  friend void set_progress(UserSession& session, std::shared_ptr<SyncProgress> progress);
  friend void report_transfer_bytes(const UserSession& session, std::uint64_t done,
                                    std::uint64_t total);

  mutable std::shared_mutex thumbnailer_mu_;
  Thumbnailer thumbnailer_;  // guarded by thumbnailer_mu_
  mutable std::shared_mutex progress_mu_;
  std::shared_ptr<SyncProgress> progress_;  // guarded by progress_mu_
};

// The opened `meta` of a node. Members of the wrong type read as their defaults.
struct NodeMeta {
  std::string name;
  std::optional<std::string> mime;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // Unix milliseconds
  std::optional<std::int64_t> taken;
  bool operator==(const NodeMeta&) const = default;
};

// Signs in. The address is trimmed and lower-cased before it is sent; the
// password goes to the key derivation as given. `code` is sent only when given
// (even empty). No request is retried; no partial session ever exists.
[[nodiscard]] std::expected<std::shared_ptr<UserSession>, SessionError> sign_in(
    std::string_view server, std::string_view email, std::string_view password,
    std::string_view device, std::optional<std::string_view> code);

// Store under the write lock, held only for the store.
void set_thumbnailer(UserSession& session, Thumbnailer thumbnailer);
void set_progress(UserSession& session, std::shared_ptr<SyncProgress> progress);
// Reports the calling thread's transfer bytes to the installed progress object;
// does nothing when none is installed.
void report_transfer_bytes(const UserSession& session, std::uint64_t done, std::uint64_t total);

// Fails only with Crypto (OpenFailed, Base64, TooShort, or BadMeta for text that
// is not JSON).
[[nodiscard]] std::expected<NodeMeta, SessionError> node_metadata(const UserSession& session,
                                                                 std::string_view meta);
[[nodiscard]] std::expected<std::string, SessionError> node_name(const UserSession& session,
                                                                std::string_view meta);
// Reads opened metadata as JSON. A failure is BadMeta with the kind of fault
// and its byte offset only: the text never quotes the bytes, which are the
// user's private names. `strict` also refuses a member given twice.
[[nodiscard]] std::expected<nlohmann::json, CryptoError> read_opened_meta(std::span<const std::uint8_t> plain,
                                                                         bool strict = false);
// The node's 32-byte content key; fails only with Crypto.
[[nodiscard]] std::expected<SecretKey, SessionError> file_key(const UserSession& session,
                                                             const Node& node);
// Creates a folder under `parent_id` (the top folder when none). Fails only with Api.
[[nodiscard]] std::expected<Node, SessionError> create_folder(
    const UserSession& session, const std::optional<std::string>& parent_id,
    std::string_view name);

}  // namespace sarvo::core
