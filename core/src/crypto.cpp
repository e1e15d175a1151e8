#include "core/src/crypto.h"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/src/invariant.h"
#include "core/src/text.h"
#include "platform/random.h"

namespace sarvo::core {
namespace {

// Algorithms are fetched once and shared: fetched objects are immutable and
// safe to use from many threads, and fetching per call is slow.
const EVP_CIPHER* fetch_cipher(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) fail_invariant(fmt::format("crypto: {} unavailable", name));
  return c;
}

const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* cipher = fetch_cipher("AES-256-GCM");
  return cipher;
}

// Counter mode and single blocks, for sealing one chunk on several threads.
const EVP_CIPHER* aes_256_ctr() {
  static const EVP_CIPHER* cipher = fetch_cipher("AES-256-CTR");
  return cipher;
}

const EVP_CIPHER* aes_256_ecb() {
  static const EVP_CIPHER* cipher = fetch_cipher("AES-256-ECB");
  return cipher;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (m == nullptr) fail_invariant("crypto: SHA-256 unavailable");
    return m;
  }();
  return md;
}

EVP_KDF* fetch_kdf(const char* name) {
  EVP_KDF* k = EVP_KDF_fetch(nullptr, name, nullptr);
  if (k == nullptr) fail_invariant("crypto: key derivation unavailable");
  return k;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, CtxFree>;

CipherCtx new_cipher_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail_invariant("crypto: out of memory for a cipher context");
  return ctx;
}

// The EVP update calls take int lengths; feed larger inputs in pieces.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;

bool cipher_update(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* out, const std::uint8_t* in,
                   std::size_t len) {
  while (len > 0) {
    const int step = static_cast<int>(std::min(len, kMaxStep));
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, step)
                           : EVP_DecryptUpdate(ctx, out, &written, in, step);
    if (ok != 1) return false;
    if (out != nullptr) out += written;
    in += step;
    len -= static_cast<std::size_t>(step);
  }
  return true;
}

// Additional data goes in with a null output pointer.
bool add_aad(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const std::uint8_t> aad) {
  return cipher_update(ctx, encrypt, nullptr, aad.data(), aad.size());
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr char kB64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// libargon2's messages start with a capital letter; ours are lower case
// ("Salt is too short" -> "salt is too short").
std::string argon2_text(int code) {
  std::string text = argon2_error_message(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::expected<SecretKey, CryptoError> derive_argon2id(std::span<const std::uint8_t> salt,
                                                      std::string_view password) {
  if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX) {
    return std::unexpected(CryptoError::argon2("input too long"));
  }
  SecretKey key;
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = kKeySize;
  // libargon2 never writes through pwd/salt (no ARGON2_FLAG_CLEAR_*).
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = 3;
  ctx.m_cost = 65536;  // KiB
  ctx.lanes = 1;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    key.wipe();
    return std::unexpected(CryptoError::argon2(argon2_text(rc)));
  }
  return key;
}

SecretKey derive_pbkdf2(std::span<const std::uint8_t> salt, std::uint32_t iterations,
                        std::string_view password) {
  static EVP_KDF* kdf = fetch_kdf("PBKDF2");
  KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) fail_invariant("crypto: out of memory for a PBKDF2 context");
  // OpenSSL refuses a count of 0; one round is what 0 means here.
  std::uint64_t iter = std::max<std::uint32_t>(iterations, 1);
  int pkcs5 = 1;  // plain PKCS #5: no SP 800-132 minimums on salt or count
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  SecretKey key;
  if (EVP_KDF_derive(ctx.get(), key.data(), kKeySize, params) != 1) {
    fail_invariant("crypto: PBKDF2-HMAC-SHA256 failed");
  }
  return key;
}

}  // namespace

// ---- SecretKey ----

SecretKey::SecretKey() noexcept : key_{} {}

SecretKey::SecretKey(std::span<const std::uint8_t, kKeySize> bytes) noexcept {
  std::memcpy(key_.data(), bytes.data(), kKeySize);
}

SecretKey::SecretKey(SecretKey&& other) noexcept : key_(other.key_) { other.wipe(); }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    other.wipe();
  }
  return *this;
}

SecretKey::~SecretKey() { wipe(); }

SecretKey SecretKey::random() {
  SecretKey key;
  random_bytes({key.data(), kKeySize});
  return key;
}

SecretKey SecretKey::clone() const { return SecretKey(bytes()); }

void SecretKey::wipe() noexcept { OPENSSL_cleanse(key_.data(), key_.size()); }

// ---- CryptoError ----

CryptoError CryptoError::too_short() { return {Kind::TooShort, {}, 0}; }
CryptoError CryptoError::open_failed() { return {Kind::OpenFailed, {}, 0}; }
CryptoError CryptoError::base64(std::string description) {
  return {Kind::Base64, std::move(description), 0};
}
CryptoError CryptoError::argon2(std::string text) { return {Kind::Argon2, std::move(text), 0}; }
CryptoError CryptoError::invalid_key_length(std::uint64_t length) {
  return {Kind::InvalidKeyLength, {}, length};
}
CryptoError CryptoError::bad_meta(std::string text) { return {Kind::BadMeta, std::move(text), 0}; }

std::string CryptoError::message() const {
  switch (kind) {
    case Kind::TooShort:
      return "ciphertext too short";
    case Kind::OpenFailed:
      return "AES-GCM open failed (wrong key or tampered data)";
    case Kind::Base64:
      return fmt::format("invalid base64: {}", text);
    case Kind::Argon2:
      return fmt::format("argon2 failed: {}", text);
    case Kind::InvalidKeyLength:
      return fmt::format("expected a 32-byte key, got {} bytes", length);
    case Kind::BadMeta:
      return fmt::format("invalid metadata JSON: {}", text);
  }
  return "unknown crypto error";
}

std::vector<std::string> CryptoError::causes() const {
  if (kind == Kind::Base64) return {text};
  return {};
}

// ---- wiping ----

void wipe(Bytes& bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

void wipe(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// ---- base64 ----

std::string b64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kB64Alphabet[(v >> 18) & 63]);
    out.push_back(kB64Alphabet[(v >> 12) & 63]);
    out.push_back(kB64Alphabet[(v >> 6) & 63]);
    out.push_back(kB64Alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kB64Alphabet[(v >> 18) & 63]);
    out.push_back(kB64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string b64_encode(std::string_view bytes) { return b64_encode(as_bytes(bytes)); }

std::expected<Bytes, CryptoError> b64_decode(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_ascii_space(text[begin])) ++begin;
  while (end > begin && is_ascii_space(text[end - 1])) --end;
  const std::string_view body = text.substr(begin, end - begin);
  if (body.size() % 4 != 0) {
    return std::unexpected(CryptoError::base64(
        fmt::format("invalid length {} (not a multiple of 4)", body.size())));
  }
  std::size_t pad = 0;
  if (!body.empty() && body.back() == '=') pad = body[body.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = body.size() - pad;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (b64_value(static_cast<unsigned char>(body[i])) < 0) {
      // Offsets count from the start of the text as given, not the trimmed text.
      const std::size_t at = begin + i;
      if (body[i] == '=') {
        return std::unexpected(CryptoError::base64(fmt::format("misplaced padding at offset {}", at)));
      }
      return std::unexpected(CryptoError::base64(fmt::format("invalid symbol at offset {}", at)));
    }
  }
  Bytes out;
  out.reserve(body.size() / 4 * 3 - pad);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(b64_value(static_cast<unsigned char>(body[i])));
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  // pad 2: two symbols left = 12 bits, one byte plus 4 stray bits.
  // pad 1: three symbols left = 18 bits, two bytes plus 2 stray bits.
  if (pad == 2) {
    if ((acc & 0x0F) != 0) {
      return std::unexpected(CryptoError::base64("non-zero trailing bits"));
    }
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (pad == 1) {
    if ((acc & 0x03) != 0) {
      return std::unexpected(CryptoError::base64("non-zero trailing bits"));
    }
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

// ---- sealing ----

std::array<std::uint8_t, 8> chunk_aad(std::uint32_t index, std::uint32_t count) {
  return {static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
          static_cast<std::uint8_t>(index >> 8),  static_cast<std::uint8_t>(index),
          static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
          static_cast<std::uint8_t>(count >> 8),  static_cast<std::uint8_t>(count)};
}

void seal_in_place(const SecretKey& key, std::span<std::uint8_t> sealed,
                   std::span<const std::uint8_t> aad) {
  if (sealed.size() < kSealOverhead) fail_invariant("crypto: AES-GCM seal needs room for the nonce and tag");
  const std::size_t n = sealed.size() - kSealOverhead;
  std::uint8_t* nonce = sealed.data();
  std::uint8_t* body = sealed.data() + kNonceSize;
  std::uint8_t* tag = body + n;
  random_bytes({nonce, kNonceSize});

  CipherCtx ctx = new_cipher_ctx();
  // The cipher's default IV length is the 12 bytes used here; GCM encrypts in place.
  if (EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key.bytes().data(), nonce, nullptr) != 1 ||
      !add_aad(ctx.get(), true, aad) || !cipher_update(ctx.get(), true, body, body, n)) {
    fail_invariant("crypto: AES-GCM seal failed");
  }
  int written = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), tag, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    fail_invariant("crypto: AES-GCM seal failed");
  }
}

namespace {

// An element of GHASH's field GF(2^128): the 16 bytes of a block as two
// big-endian halves, in the block's own bit order.
struct Gf128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  Gf128 operator^(Gf128 o) const { return {hi ^ o.hi, lo ^ o.lo}; }
};

constexpr Gf128 kGfOne{std::uint64_t{1} << 63, 0};

Gf128 gf_load(const std::uint8_t* p) {
  Gf128 x;
  for (int i = 0; i < 8; ++i) x.hi = (x.hi << 8) | p[i];
  for (int i = 8; i < 16; ++i) x.lo = (x.lo << 8) | p[i];
  return x;
}

void gf_store(Gf128 x, std::uint8_t* p) {
  for (int i = 7; i >= 0; --i, x.hi >>= 8) p[i] = static_cast<std::uint8_t>(x.hi);
  for (int i = 15; i >= 8; --i, x.lo >>= 8) p[i] = static_cast<std::uint8_t>(x.lo);
}

// The product in GCM's field (NIST SP 800-38D, algorithm 1). Used a few dozen
// times a chunk, so the plain bit-serial form is fast enough. The operands
// hold the hash key, so no branch or memory access depends on their bits:
// each step adds or reduces through a mask.
Gf128 gf_mul(Gf128 x, Gf128 y) {
  Gf128 z;
  Gf128 v = y;
  for (int i = 0; i < 128; ++i) {
    const std::uint64_t bit = i < 64 ? (x.hi >> (63 - i)) & 1 : (x.lo >> (127 - i)) & 1;
    const std::uint64_t take = 0 - bit;
    z.hi ^= v.hi & take;
    z.lo ^= v.lo & take;
    const std::uint64_t reduce = 0 - (v.lo & 1);
    v.lo = (v.lo >> 1) | (v.hi << 63);
    v.hi >>= 1;
    v.hi ^= (std::uint64_t{0xE1} << 56) & reduce;
  }
  return z;
}

Gf128 gf_pow(Gf128 x, std::uint64_t e) {
  Gf128 r = kGfOne;
  for (; e > 0; e >>= 1, x = gf_mul(x, x))
    if (e & 1) r = gf_mul(r, x);
  return r;
}

// G·H, where G is the GHASH of `bytes` (zero-padded to whole blocks) alone. An
// AES-GCM run with the same key and nonce that takes them as additional data
// and has no text gives the tag E(J0) ^ (G ^ L)·H, L being that run's length
// block, which leaves G·H = tag ^ E(J0) ^ L·H.
Gf128 ghash_times_h(const SecretKey& key, const std::uint8_t* nonce, std::span<const std::uint8_t> bytes,
                    Gf128 h, Gf128 ej0) {
  CipherCtx ctx = new_cipher_ctx();
  std::uint8_t tag[kTagSize];
  int written = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key.bytes().data(), nonce, nullptr) != 1 ||
      !add_aad(ctx.get(), true, bytes) || EVP_EncryptFinal_ex(ctx.get(), tag, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    fail_invariant("crypto: AES-GCM hash failed");
  }
  const Gf128 length{8 * static_cast<std::uint64_t>(bytes.size()), 0};
  return gf_load(tag) ^ ej0 ^ gf_mul(length, h);
}

// GCM's counter mode from keystream block `first` on (block 0 is counter 2).
void ctr_in_place(const SecretKey& key, const std::uint8_t* nonce, std::uint8_t* data, std::size_t n,
                  std::uint64_t first) {
  std::uint8_t counter[16];
  std::memcpy(counter, nonce, kNonceSize);
  // At most 2^32 - 2 blocks: the 32-bit counter never wraps into the nonce.
  const auto start = static_cast<std::uint32_t>(first + 2);
  for (int i = 0; i < 4; ++i) counter[12 + i] = static_cast<std::uint8_t>(start >> (24 - 8 * i));
  CipherCtx ctx = new_cipher_ctx();
  if (EVP_EncryptInit_ex2(ctx.get(), aes_256_ctr(), key.bytes().data(), counter, nullptr) != 1 ||
      !cipher_update(ctx.get(), true, data, data, n)) {
    fail_invariant("crypto: AES-CTR failed");
  }
}

// Below this much per worker, extra threads cost more than they save.
constexpr std::size_t kMinBytesPerWorker = 256 * 1024;

}  // namespace

void seal_in_place(const SecretKey& key, std::span<std::uint8_t> sealed, std::span<const std::uint8_t> aad,
                   unsigned workers) {
  if (sealed.size() < kSealOverhead) fail_invariant("crypto: AES-GCM seal needs room for the nonce and tag");
  const std::size_t n = sealed.size() - kSealOverhead;
  workers = static_cast<unsigned>(std::clamp<std::size_t>(n / kMinBytesPerWorker, 1, std::max(workers, 1u)));
  if (workers == 1) return seal_in_place(key, sealed, aad);
  // GCM is counter mode plus a polynomial hash of the ciphertext, and both
  // split: each worker encrypts its share of the blocks and hashes it on its
  // own; the shares' hashes, each moved past the blocks that follow it by a
  // power of H, add up to the whole text's hash. The result is exactly what
  // the one-pass seal gives for the same nonce.
  std::uint8_t* nonce = sealed.data();
  std::uint8_t* body = sealed.data() + kNonceSize;
  random_bytes({nonce, kNonceSize});
  std::uint8_t blocks[32] = {};  // 0^128, then J0 = nonce || 1
  std::memcpy(blocks + 16, nonce, kNonceSize);
  blocks[31] = 1;
  {
    CipherCtx ctx = new_cipher_ctx();
    if (EVP_EncryptInit_ex2(ctx.get(), aes_256_ecb(), key.bytes().data(), nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        !cipher_update(ctx.get(), true, blocks, blocks, sizeof blocks)) {
      fail_invariant("crypto: AES-GCM seal failed");
    }
  }
  const Gf128 h = gf_load(blocks);
  const Gf128 ej0 = gf_load(blocks + 16);
  OPENSSL_cleanse(blocks, sizeof blocks);

  const std::uint64_t total_blocks = (n + 15) / 16;
  const std::uint64_t share_blocks = (total_blocks + workers - 1) / workers;
  std::vector<Gf128> hashed(workers);
  const auto work = [&](unsigned k) {
    const std::uint64_t first = k * share_blocks;
    const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(first * 16, n));
    const std::size_t to = static_cast<std::size_t>(std::min<std::uint64_t>((first + share_blocks) * 16, n));
    if (from == to) return;
    ctr_in_place(key, nonce, body + from, to - from, first);
    hashed[k] = ghash_times_h(key, nonce, {body + from, to - from}, h, ej0);
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned k = 1; k < workers; ++k) helpers.emplace_back(work, k);
    work(0);
  }
  // S = A·H^(c+1) + sum of share_k·H^(blocks after share k + 1) + L·H, with
  // each hashed share already holding one factor H.
  const Gf128 length{8 * static_cast<std::uint64_t>(aad.size()), 8 * static_cast<std::uint64_t>(n)};
  Gf128 s = gf_mul(length, h);
  Gf128 after = kGfOne;  // H^(blocks after the share)
  for (unsigned k = workers; k-- > 0;) {
    const std::uint64_t first = std::min<std::uint64_t>(k * share_blocks, total_blocks);
    const std::uint64_t count = std::min<std::uint64_t>(share_blocks, total_blocks - first);
    if (count == 0) continue;
    s = s ^ gf_mul(hashed[k], after);
    after = gf_mul(after, gf_pow(h, count));
  }
  if (!aad.empty()) s = s ^ gf_mul(ghash_times_h(key, nonce, aad, h, ej0), after);
  gf_store(s ^ ej0, body + n);
}

Bytes seal(const SecretKey& key, std::span<const std::uint8_t> plaintext,
           std::span<const std::uint8_t> aad) {
  Bytes out(plaintext.size() + kSealOverhead);
  if (!plaintext.empty()) std::memcpy(out.data() + kNonceSize, plaintext.data(), plaintext.size());
  seal_in_place(key, out, aad);
  return out;
}

namespace {

// Decrypts the sealed value's body into `out` (which may be the body itself) and
// checks the tag; on a mismatch the unverified plaintext is wiped.
bool open_to(const SecretKey& key, std::span<const std::uint8_t> sealed,
             std::span<const std::uint8_t> aad, std::uint8_t* out) {
  const std::uint8_t* nonce = sealed.data();
  const std::size_t n = sealed.size() - kSealOverhead;
  const std::uint8_t* body = sealed.data() + kNonceSize;
  // EVP takes the expected tag through a non-const pointer but only reads it.
  auto* tag = const_cast<std::uint8_t*>(body + n);

  CipherCtx ctx = new_cipher_ctx();
  if (EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key.bytes().data(), nonce, nullptr) != 1 ||
      !add_aad(ctx.get(), false, aad) || !cipher_update(ctx.get(), false, out, body, n) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    fail_invariant("crypto: AES-GCM open could not run");
  }
  int written = 0;
  // The final call compares the tag in constant time.
  if (EVP_DecryptFinal_ex(ctx.get(), out + n, &written) != 1) {
    // The unverified plaintext must not linger.
    OPENSSL_cleanse(out, n);
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace

std::expected<std::span<std::uint8_t>, CryptoError> open_in_place(
    const SecretKey& key, std::span<std::uint8_t> sealed, std::span<const std::uint8_t> aad) {
  if (sealed.size() < kSealOverhead) return std::unexpected(CryptoError::too_short());
  if (!open_to(key, sealed, aad, sealed.data() + kNonceSize))
    return std::unexpected(CryptoError::open_failed());
  return sealed.subspan(kNonceSize, sealed.size() - kSealOverhead);
}

std::expected<Bytes, CryptoError> open(const SecretKey& key, std::span<const std::uint8_t> sealed,
                                       std::span<const std::uint8_t> aad) {
  if (sealed.size() < kSealOverhead) return std::unexpected(CryptoError::too_short());
  Bytes out(sealed.size() - kSealOverhead);
  if (!open_to(key, sealed, aad, out.data())) {
    out.clear();
    return std::unexpected(CryptoError::open_failed());
  }
  return out;
}

std::string seal_b64(const SecretKey& key, std::span<const std::uint8_t> plaintext) {
  return b64_encode(seal(key, plaintext, {}));
}

std::string seal_b64(const SecretKey& key, std::string_view plaintext) {
  return seal_b64(key, as_bytes(plaintext));
}

std::expected<Bytes, CryptoError> open_b64(const SecretKey& key, std::string_view text) {
  auto sealed = b64_decode(text);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return open(key, *sealed, {});
}

// ---- key derivation ----

SecretKey hkdf32(const SecretKey& input, std::string_view info) {
  static EVP_KDF* kdf = fetch_kdf("HKDF");
  KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) fail_invariant("crypto: out of memory for an HKDF context");
  char digest[] = "SHA256";
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
  // No salt parameter: extract then uses an all-zero HMAC key of hash length.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(input.bytes().data()),
                                        kKeySize),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretKey out;
  if (EVP_KDF_derive(ctx.get(), out.data(), kKeySize, params) != 1) fail_invariant("crypto: HKDF failed");
  return out;
}

bool is_known_kdf(std::string_view kdf) { return kdf == kKdfArgon2id || kdf == kKdfPbkdf2; }

std::expected<SecretKey, CryptoError> derive_password_key(std::string_view kdf,
                                                          std::span<const std::uint8_t> salt,
                                                          std::uint32_t iterations,
                                                          std::string_view password) {
  if (!is_known_kdf(kdf)) fail_invariant("crypto: derive_password_key called with an unknown kdf name");
  std::string normalized = nfkc(password);
  std::expected<SecretKey, CryptoError> key =
      kdf == kKdfArgon2id ? derive_argon2id(salt, normalized)
                          : std::expected<SecretKey, CryptoError>(derive_pbkdf2(salt, iterations, normalized));
  wipe(normalized);
  return key;
}

// ---- hashing and randomness ----

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr) != 1 || len != 32) {
    fail_invariant("crypto: SHA-256 failed");
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

void random_bytes(std::span<std::uint8_t> out) {
  // The kernel's generator first: OpenSSL's takes locks shared by every thread
  // on each call, which made a nonce cost several times a system call once a
  // few threads seal at the same time.
  if (platform::system_random(out)) return;
  std::uint8_t* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const int step = static_cast<int>(std::min(left, kMaxStep));
    if (RAND_bytes(p, step) != 1) fail_invariant("crypto: the secure random generator failed");
    p += step;
    left -= static_cast<std::size_t>(step);
  }
}

}  // namespace sarvo::core
