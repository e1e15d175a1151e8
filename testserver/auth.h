// Sign-in material of the test server: provisioning an account the way a client
// derives its keys (so only an auth-key hash and sealed values are kept), two-step
// codes (RFC 6238 TOTP and single-use backup codes), tokens and keyed hashes.
// Used by the store, the routes and tests that need a valid two-step code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/crypto.h"

namespace sarvo::testserver {

inline constexpr std::uint32_t kArgon2Iters = 3;  // sent for Argon2id, which ignores it
inline constexpr std::size_t kBackupCodeCount = 10;
inline constexpr std::size_t kBackupCodeLength = 10;

// What the server keeps of a provisioned account's keys.
struct Credentials {
  std::string kdf;             // "argon2id-v1" or "pbkdf2-sha256"
  std::string salt;            // base64 of 16 random bytes
  std::uint32_t iters = 0;
  std::string auth_hash;       // hex SHA-256 of the auth key
  std::string wrapped_master;  // seal_b64(kek, master key)
};

// The kdf name of a provisioning given ("argon2id" or "pbkdf2") as sent to clients;
// nullopt for any other text.
[[nodiscard]] std::optional<std::string> kdf_wire_name(std::string_view kdf_option);

struct Provisioned {
  Credentials creds;
  std::vector<std::string> folder_metas;  // sealed {"name": …} of each folder asked for
};
// Derives the password key exactly as a client does and seals a fresh random master
// key of `master_length` bytes (32 for a usable account) under the key-encryption key;
// the master key also seals the metadata of `folder_names`, then it is forgotten.
[[nodiscard]] std::expected<Provisioned, std::string> provision_credentials(
    std::string_view password, std::string_view kdf_wire, std::uint32_t iters,
    std::size_t master_length = core::kKeySize, std::span<const std::string> folder_names = {});
// Reseals `length` random bytes under the key-encryption key of these parameters,
// for tests of a master key of the wrong length. Fails on a wrong password.
[[nodiscard]] std::expected<std::string, std::string> reseal_master(const Credentials& creds,
                                                                  std::string_view password,
                                                                  std::size_t length);
// Whether this base64 auth key hashes to `auth_hash` (constant-time comparison).
[[nodiscard]] bool auth_key_matches(std::span<const std::uint8_t> auth_key, std::string_view auth_hash);

// RFC 4648 base32 (upper or lower case, "=" padding and spaces optional).
[[nodiscard]] std::optional<core::Bytes> base32_decode(std::string_view text);
// The 6-digit RFC 6238 code (SHA-1, 30-second steps) of a base32 secret at a Unix time.
[[nodiscard]] std::expected<std::string, std::string> totp_code(std::string_view base32_secret,
                                                              std::int64_t unix_time);
// Whether `code` is the TOTP code of the step of `unix_time` or one step either side.
[[nodiscard]] bool totp_accepts(std::string_view base32_secret, std::string_view code,
                                std::int64_t unix_time);

// Ten fresh codes of ten characters (lower-case letters and digits).
[[nodiscard]] std::vector<std::string> make_backup_codes();
// A code as typed with its spaces and dashes removed and letters lower-cased.
[[nodiscard]] std::string normalise_backup_code(std::string_view typed);
// Hex SHA-256 of a text (tokens and backup codes are kept only this way).
[[nodiscard]] std::string hash_hex(std::string_view text);

// 32 random bytes in unpadded base64url.
[[nodiscard]] std::string new_token();
// 16 random bytes in unpadded base64url: a URL-path-safe node id that never begins with "-".
[[nodiscard]] std::string new_node_id();
[[nodiscard]] std::string base64url(std::span<const std::uint8_t> bytes);

[[nodiscard]] std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                                      std::string_view data);
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

// Stable made-up sign-in parameters for an address without an account, so that
// the answer does not tell whether the address is known.
[[nodiscard]] Credentials made_up_params(std::span<const std::uint8_t> server_secret,
                                         std::string_view email);

}  // namespace sarvo::testserver
