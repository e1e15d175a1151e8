// The key scheme of the system: password key derivation, HKDF key separation,
// AES-256-GCM sealing of metadata, keys, chunks and thumbnails, and the strict
// base64 text form sealed values travel in. Pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo::core {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;  // 28

inline constexpr std::string_view kKdfArgon2id = "argon2id-v1";
inline constexpr std::string_view kKdfPbkdf2 = "pbkdf2-sha256";
inline constexpr std::string_view kInfoAuth = "upload/auth/v1";
inline constexpr std::string_view kInfoKek = "upload/kek/v1";

// 32 bytes of key material. Move-only; zeroed with OPENSSL_cleanse when it dies
// or is moved from. Use clone() where a second copy is really wanted.
class SecretKey {
 public:
  SecretKey() noexcept;  // all zeros
  explicit SecretKey(std::span<const std::uint8_t, kKeySize> bytes) noexcept;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

  // 32 fresh bytes from the secure random generator.
  [[nodiscard]] static SecretKey random();
  [[nodiscard]] SecretKey clone() const;
  [[nodiscard]] std::span<const std::uint8_t, kKeySize> bytes() const noexcept { return key_; }
  [[nodiscard]] std::uint8_t* data() noexcept { return key_.data(); }
  void wipe() noexcept;

 private:
  std::array<std::uint8_t, kKeySize> key_;
};

// The error of opening, decoding and deriving. message() is the display text.
struct CryptoError {
  enum class Kind { TooShort, OpenFailed, Base64, Argon2, InvalidKeyLength, BadMeta };
  Kind kind = Kind::OpenFailed;
  std::string text;         // Base64: the decoder's description; Argon2, BadMeta: the text
  std::uint64_t length = 0; // InvalidKeyLength: the byte count

  static CryptoError too_short();
  static CryptoError open_failed();
  static CryptoError base64(std::string description);
  static CryptoError argon2(std::string text);
  static CryptoError invalid_key_length(std::uint64_t length);
  static CryptoError bad_meta(std::string text);

  [[nodiscard]] std::string message() const;
  // The cause chain below this error, outermost first (Base64: the decoder's text).
  [[nodiscard]] std::vector<std::string> causes() const;
  bool operator==(const CryptoError&) const = default;
};

// Overwrites a buffer that held secret bytes (OPENSSL_cleanse), then clears it.
void wipe(Bytes& bytes) noexcept;
void wipe(std::string& text) noexcept;

// Standard base64 with "=" padding.
[[nodiscard]] std::string b64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string b64_encode(std::string_view bytes);
// Trims white space at both ends only, then accepts correctly padded standard
// base64 whose last symbol carries no stray bits; anything else is Base64.
[[nodiscard]] std::expected<Bytes, CryptoError> b64_decode(std::string_view text);

// Additional data of chunk `index` of a file of `count` chunks: both big-endian u32.
[[nodiscard]] std::array<std::uint8_t, 8> chunk_aad(std::uint32_t index, std::uint32_t count);
inline constexpr std::string_view kThumbAad = "thumb";

// nonce(12) || ciphertext || tag(16), fresh random nonce per call.
[[nodiscard]] Bytes seal(const SecretKey& key, std::span<const std::uint8_t> plaintext,
                         std::span<const std::uint8_t> aad = {});
// TooShort under 28 bytes; OpenFailed on any tag mismatch.
[[nodiscard]] std::expected<Bytes, CryptoError> open(const SecretKey& key,
                                                     std::span<const std::uint8_t> sealed,
                                                     std::span<const std::uint8_t> aad = {});
// seal without a new buffer, for large chunks: `sealed` is the plaintext's
// length + 28 bytes with the plaintext at offset 12; the nonce, ciphertext and
// tag replace it there.
void seal_in_place(const SecretKey& key, std::span<std::uint8_t> sealed,
                   std::span<const std::uint8_t> aad = {});
// The same on up to `workers` threads (this one among them), for a chunk that
// must be ready sooner than one core seals it; the sealed value is the same as
// one thread makes with that nonce.
void seal_in_place(const SecretKey& key, std::span<std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                   unsigned workers);
// open without a new buffer: decrypts the sealed value where it lies and gives
// the plaintext, the part of `sealed` after its 12-byte nonce. On OpenFailed
// that part is wiped.
[[nodiscard]] std::expected<std::span<std::uint8_t>, CryptoError> open_in_place(
    const SecretKey& key, std::span<std::uint8_t> sealed, std::span<const std::uint8_t> aad = {});
[[nodiscard]] std::string seal_b64(const SecretKey& key, std::span<const std::uint8_t> plaintext);
[[nodiscard]] std::string seal_b64(const SecretKey& key, std::string_view plaintext);
[[nodiscard]] std::expected<Bytes, CryptoError> open_b64(const SecretKey& key, std::string_view text);

// HKDF-SHA256, empty salt, one 32-byte output block.
[[nodiscard]] SecretKey hkdf32(const SecretKey& input, std::string_view info);

[[nodiscard]] bool is_known_kdf(std::string_view kdf);
// Password key for a known kdf name (callers check is_known_kdf first; another
// name is a bug). The password is NFKC-normalised here. Argon2 carries the
// derivation's own error text, "salt is too short" for a salt under 8 bytes.
[[nodiscard]] std::expected<SecretKey, CryptoError> derive_password_key(
    std::string_view kdf, std::span<const std::uint8_t> salt, std::uint32_t iterations,
    std::string_view password);

[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::string_view bytes);
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);  // lower case
// Fills with bytes from the secure random generator (thread-safe).
void random_bytes(std::span<std::uint8_t> out);

}  // namespace sarvo::core
