/*
 * Makes and checks the sign-in secrets of the test server with OpenSSL and the core crypto
 * helpers. A password and salt go through derive(), which gives an auth key, kept as a hash, and a
 * key-encryption key, which seals the master key; provisioning and resealing both rest on it.
 * Two-step codes run from base32 text through base32_decode() to hotp(), counted in 30-second
 * steps. Tokens and node ids are random bytes put through base64url(). The functions share no
 * mutable state, so no order of calls is needed.
 */
#include "testserver/auth.h"

#include <array>
#include <cctype>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace sarvo::testserver {
namespace {

std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 20> out{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

std::string hotp(std::span<const std::uint8_t> secret, std::uint64_t counter) {
  std::array<std::uint8_t, 8> msg{};
  // Filled from the last byte back, so the message is big-endian on any host: counter 258 ends in
  // the bytes 1, 2.
  for (int i = 7; i >= 0; --i) {
    msg[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  const auto mac = hmac_sha1(secret, msg);
  // The offset is 0 to 15, so offset + 3 is at most 18 and stays inside the 20-byte MAC.
  const unsigned offset = mac[19] & 0x0f;
  const std::uint32_t bin = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                            (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                            (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                            static_cast<std::uint32_t>(mac[offset + 3]);
  // The padding keeps leading zeros: 7000042 leaves 42, printed as "000042". totp_accepts()
  // refuses a code that is not six characters long.
  return fmt::format("{:06}", bin % 1000000);
}

struct Keys {
  core::SecretKey auth;
  core::SecretKey kek;
};

std::expected<Keys, std::string> derive(std::string_view password, std::string_view kdf,
                                        std::span<const std::uint8_t> salt, std::uint32_t iters) {
  if (!core::is_known_kdf(kdf)) return std::unexpected(fmt::format("unknown kdf {}", kdf));
  auto pk = core::derive_password_key(kdf, salt, iters, password);
  if (!pk) return std::unexpected(pk.error().message());
  // Two info labels turn one password key into two separate keys. With another label, stored auth
  // hashes would no longer match and sealed master keys would no longer open.
  return Keys{core::hkdf32(*pk, core::kInfoAuth), core::hkdf32(*pk, core::kInfoKek)};
}

std::string seal_random(const core::SecretKey& kek, std::size_t length) {
  core::Bytes master(length);
  core::random_bytes(master);
  auto sealed = core::seal_b64(kek, master);
  // Clears the plain bytes once sealed; the caller gets the sealed text alone.
  core::wipe(master);
  return sealed;
}

std::string folder_meta(std::string_view name) {
  // With the replace handler, a name with invalid UTF-8 gets replacement characters; the default
  // handler would throw.
  return nlohmann::json{{"name", std::string(name)}}.dump(-1, ' ', false,
                                                          nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> kdf_wire_name(std::string_view kdf_option) {
  if (kdf_option == "argon2id" || kdf_option == core::kKdfArgon2id) return std::string(core::kKdfArgon2id);
  if (kdf_option == "pbkdf2" || kdf_option == core::kKdfPbkdf2) return std::string(core::kKdfPbkdf2);
  return std::nullopt;
}

// Draws a new salt per call, so the same password gives different credentials each time. An
// unknown kdf or a failed derivation comes back as the error text from derive().
std::expected<Provisioned, std::string> provision_credentials(std::string_view password,
                                                              std::string_view kdf_wire,
                                                              std::uint32_t iters,
                                                              std::size_t master_length,
                                                              std::span<const std::string> folder_names) {
  core::Bytes salt(16);
  core::random_bytes(salt);
  auto keys = derive(password, kdf_wire, salt, iters);
  if (!keys) return std::unexpected(keys.error());
  Credentials c;
  c.kdf = std::string(kdf_wire);
  c.salt = core::b64_encode(salt);
  c.iters = iters;
  c.auth_hash = core::to_hex(core::sha256(keys->auth.bytes()));
  Provisioned p;
  // Folder metadata needs a real SecretKey to seal with, so it is made for the standard length
  // alone. With another length the master is plain random bytes and folder_metas stays empty.
  if (master_length == core::kKeySize) {
    auto master = core::SecretKey::random();
    c.wrapped_master = core::seal_b64(keys->kek, master.bytes());
    for (const auto& name : folder_names) p.folder_metas.push_back(core::seal_b64(master, folder_meta(name)));
  } else {
    c.wrapped_master = seal_random(keys->kek, master_length);
  }
  p.creds = std::move(c);
  return p;
}

std::expected<std::string, std::string> reseal_master(const Credentials& creds,
                                                      std::string_view password,
                                                      std::size_t length) {
  auto salt = core::b64_decode(creds.salt);
  if (!salt) return std::unexpected("the stored salt does not decode");
  auto keys = derive(password, creds.kdf, *salt, creds.iters);
  if (!keys) return std::unexpected(keys.error());
  // Checked before sealing: a wrong password would derive another key-encryption key, and the
  // result could not be opened with the right one.
  if (!auth_key_matches(keys->auth.bytes(), creds.auth_hash))
    return std::unexpected("wrong password for this account");
  return seal_random(keys->kek, length);
}

bool auth_key_matches(std::span<const std::uint8_t> auth_key, std::string_view auth_hash) {
  return constant_time_equal(core::to_hex(core::sha256(auth_key)), auth_hash);
}

std::optional<core::Bytes> base32_decode(std::string_view text) {
  core::Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  bool padding = false;
  for (char ch : text) {
    if (ch == ' ') continue;
    if (ch == '=') {
      padding = true;
      continue;
    }
    if (padding) return std::nullopt;  // data after padding
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    // Each character adds five bits, and a byte is taken from the top once eight are there. "MY"
    // is 12 then 24: the buffer holds 408 in 10 bits, 408 >> 2 gives 102, and the 2 bits left over
    // are dropped. Older bits may shift out of the buffer because they have already been written.
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
  // Text too short for one byte, such as a single character, counts as invalid, so callers never
  // get an empty secret.
  if (out.empty()) return std::nullopt;
  return out;
}

std::expected<std::string, std::string> totp_code(std::string_view base32_secret,
                                                  std::int64_t unix_time) {
  auto secret = base32_decode(base32_secret);
  if (!secret) return std::unexpected("the two-step secret is not base32");
  if (unix_time < 0) unix_time = 0;
  return hotp(*secret, static_cast<std::uint64_t>(unix_time / 30));
}

bool totp_accepts(std::string_view base32_secret, std::string_view code, std::int64_t unix_time) {
  auto secret = base32_decode(base32_secret);
  if (!secret || code.size() != 6) return false;
  const std::int64_t step = unix_time < 0 ? 0 : unix_time / 30;
  bool ok = false;
  // Time 59 is step 1, so counters 0, 1 and 2 are tried; at step 0 the counter -1 is skipped. The
  // loop does not stop at a match.
  for (std::int64_t s = step - 1; s <= step + 1; ++s) {
    if (s < 0) continue;
    ok |= constant_time_equal(hotp(*secret, static_cast<std::uint64_t>(s)), code);
  }
  return ok;
}

std::vector<std::string> make_backup_codes() {
  static constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";  // 32 symbols
  std::vector<std::string> codes;
  for (std::size_t i = 0; i < kBackupCodeCount; ++i) {
    std::array<std::uint8_t, kBackupCodeLength> raw{};
    core::random_bytes(raw);
    std::string code;
    // 256 is a multiple of the 32 symbols, so the remainder favours none of them. Another alphabet
    // size could lose that.
    for (auto b : raw) code.push_back(kAlphabet[b % kAlphabet.size()]);
    codes.push_back(std::move(code));
  }
  return codes;
}

// Only spaces and dashes go; other characters stay, so a mistyped code simply fails to match
// later.
std::string normalise_backup_code(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c == ' ' || c == '-') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string hash_hex(std::string_view text) { return core::to_hex(core::sha256(text)); }

std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string s = core::b64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (auto& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::string new_token() {
  std::array<std::uint8_t, 32> raw{};
  core::random_bytes(raw);
  return base64url(raw);
}

std::string new_node_id() {
  // An id that begins with "-" reads as an option on a command line, so draw again.
  for (;;) {
    std::array<std::uint8_t, 16> raw{};
    core::random_bytes(raw);
    auto id = base64url(raw);
    // The first character is "-" when the top six bits are 62, about one draw in 64, so the loop
    // rarely repeats.
    if (id.front() != '-') return id;
  }
}

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

// CRYPTO_memcmp needs equal lengths, so the sizes are compared first and a difference returns at
// once.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The salt is the first 16 bytes of a MAC over the address, so the same secret and email give the
// same answer on each call without storing anything. The hash and wrapped master stay empty.
Credentials made_up_params(std::span<const std::uint8_t> server_secret, std::string_view email) {
  const auto mac = hmac_sha256(server_secret, fmt::format("made-up-salt\n{}", email));
  Credentials c;
  c.kdf = std::string(core::kKdfArgon2id);
  c.salt = core::b64_encode(std::span<const std::uint8_t>(mac.data(), 16));
  c.iters = kArgon2Iters;
  return c;
}

}  // namespace sarvo::testserver
