/*
 * Pins down the byte formats and failure rules of the crypto layer: sealing and opening, base64,
 * key derivation, random bytes, hashing and key wiping. Known answers fix the results that other
 * implementations must share, and round trips cover what depends on a random nonce. A sealed value
 * is nonce, ciphertext and tag in that order, and its text form is base64 of those bytes. The
 * helpers at the top turn hex text and plain strings into the byte types the functions take.
 */
#include "core/src/crypto.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace sarvo::core {
namespace {

// Reads two digits at a time, so "0aff" gives the bytes 10 and 255. Writing the bound as i + 1 <
// size keeps an empty string from underflowing and drops an odd last digit.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Needs 64 hex digits, since the fixed-size span takes exactly kKeySize bytes from the vector.
SecretKey key_from_hex(std::string_view h) {
  const Bytes b = hex(h);
  EXPECT_EQ(b.size(), kKeySize);
  return SecretKey(std::span<const std::uint8_t, kKeySize>(b.data(), kKeySize));
}

// A key of one repeated byte, used as a key that is certainly not the one a vector was sealed
// with.
SecretKey key_filled(std::uint8_t v) {
  std::array<std::uint8_t, kKeySize> b{};
  b.fill(v);
  return SecretKey(b);
}

// Joins nonce, ciphertext and tag, which the vectors list separately, into the one buffer that
// open expects.
Bytes concat(const Bytes& a, const Bytes& b, const Bytes& c) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

constexpr std::string_view kGcmKey = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr std::string_view kGcmIv = "cafebabefacedbaddecaf888";
constexpr std::string_view kGcmPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
constexpr std::string_view kGcmCipher =
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
    "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
constexpr std::string_view kZeroKey = "0000000000000000000000000000000000000000000000000000000000000000";

// All fields but the name are hex text. Case 16 takes the first 120 digits of the shared texts,
// which is 60 bytes: three full blocks and one of 12 bytes.
struct GcmCase {
  std::string_view name, key, iv, aad, plain, cipher, tag;
};
// AES-256 cases 13-16 of the original GCM test vectors (96-bit IV).
const GcmCase kGcmCases[] = {
    {"13 empty", kZeroKey, "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"14 one zero block", kZeroKey, "000000000000000000000000", "", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"15 four blocks", kGcmKey, kGcmIv, "", kGcmPlain, kGcmCipher, "b094dac5d93471bdec1a502270e3cc6c"},
    {"16 partial block with aad", kGcmKey, kGcmIv, "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     kGcmPlain.substr(0, 120), kGcmCipher.substr(0, 120), "76fc6ece0f4e1768cddf8853bb2d551b"},
};

// Sealing draws its own nonce, so fixed vectors can be checked through open alone. The round-trip
// tests then tie seal to open.
TEST(Open, PublishedGcmVectorsAndTheirAlterations) {
  for (const GcmCase& c : kGcmCases) {
    SCOPED_TRACE(c.name);
    const SecretKey key = key_from_hex(c.key);
    const Bytes aad = hex(c.aad);
    // For case 14 this is 12 + 16 + 16 = 44 bytes; for case 13 there is no ciphertext, and the tag
    // follows the nonce directly.
    const Bytes sealed = concat(hex(c.iv), hex(c.cipher), hex(c.tag));
    auto opened = open(key, sealed, aad);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(to_hex(*opened), c.plain);

    // Any altered byte (nonce, ciphertext, tag) or altered additional data must fail.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      Bytes bad = sealed;
      // Flipping one bit is the smallest change possible, and it has to be noticed wherever it
      // falls.
      bad[i] ^= 0x01;
      auto r = open(key, bad, aad);
      ASSERT_FALSE(r.has_value()) << "byte " << i;
      // The same error for nonce, ciphertext and tag: the caller is not told which part was wrong.
      EXPECT_EQ(r.error(), CryptoError::open_failed());
    }
    Bytes bad_aad = aad;
    // A zero byte at the end must count, because GCM authenticates the length of the additional
    // data too. For cases without such data this compares none with a single zero byte.
    bad_aad.push_back(0);
    EXPECT_FALSE(open(key, sealed, bad_aad).has_value());
    EXPECT_FALSE(open(key_filled(0x55), sealed, aad).has_value());
  }
}

// 15, 16 and 17 lie around the 16-byte AES block and 0 has no ciphertext at all. The size grows by
// kSealOverhead, 12 bytes of nonce and 16 of tag, with no padding: 17 bytes seal to 45.
TEST(Seal, RoundTripsAtEveryLengthWithTheFixedOverhead) {
  const SecretKey key = SecretKey::random();
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u, 65537u}) {
    SCOPED_TRACE(n);
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes sealed = seal(key, plain);
    ASSERT_EQ(sealed.size(), n + kSealOverhead);
    auto opened = open(key, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);
    // A fresh nonce each time: the same plaintext never seals to the same bytes.
    const Bytes again = seal(key, plain);
    EXPECT_NE(sealed, again);
    // Compares the leading nonces alone. A repeated nonce under one key would break GCM, so it is
    // not enough that the buffers differ somewhere.
    EXPECT_FALSE(std::equal(sealed.begin(), sealed.begin() + kNonceSize, again.begin()));
  }
}

TEST(Open, ShortestSealedValueIs28Bytes) {
  const SecretKey key = SecretKey::random();
  for (std::size_t n : {0u, 1u, 27u}) {
    SCOPED_TRACE(n);
    // Zero bytes, fewer than nonce and tag together need.
    auto r = open(key, Bytes(n));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CryptoError::Kind::TooShort);
    EXPECT_EQ(r.error().message(), "ciphertext too short");
  }
  // Just long enough for a nonce and a tag with empty plaintext, so the length check passes and
  // the tag check refuses it.
  auto r = open(key, Bytes(28));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CryptoError::Kind::OpenFailed);
  EXPECT_EQ(r.error().message(), "AES-GCM open failed (wrong key or tampered data)");
}

// The additional data binds a chunk to its index and to the total number of chunks, and a
// thumbnail to a constant of its own. Moving a chunk, changing the count or passing one kind off
// as the other therefore makes the open fail, even with the right key.
TEST(Seal, ChunkAndThumbnailDataBindThePlace) {
  EXPECT_EQ(to_hex(chunk_aad(0, 3)), "0000000000000003");
  // Index first, then count, each as four bytes with the highest first. This order is part of the
  // format, as both sides have to build the same eight bytes.
  EXPECT_EQ(to_hex(chunk_aad(0x01020304, 0xa0b0c0d0)), "01020304a0b0c0d0");

  const SecretKey key = SecretKey::random();
  const Bytes plain = bytes_of("chunk or thumbnail bytes");
  const Bytes thumb(kThumbAad.begin(), kThumbAad.end());
  const auto c02 = chunk_aad(0, 2);
  const Bytes chunk = seal(key, plain, c02);
  const Bytes thumbnail = seal(key, plain, thumb);

  struct Case {
    std::string_view name;
    // A reference: the two sealed buffers above outlive the table, so they need no copies.
    const Bytes& sealed;
    Bytes aad;
    bool opens;
  };
  // chunk_aad returns a fixed array; the table holds Bytes, so that eight-byte, thumbnail and
  // empty data fit one field.
  auto arr = [](std::array<std::uint8_t, 8> a) { return Bytes(a.begin(), a.end()); };
  const Case cases[] = {
      {"chunk 0/2 as 0/2", chunk, arr(c02), true},
      {"chunk 0/2 as 1/2", chunk, arr(chunk_aad(1, 2)), false},
      {"chunk 0/2 as 0/3", chunk, arr(chunk_aad(0, 3)), false},
      {"chunk as thumbnail", chunk, thumb, false},
      {"chunk without data", chunk, {}, false},
      {"thumbnail as thumbnail", thumbnail, thumb, true},
      {"thumbnail as chunk 0/1", thumbnail, arr(chunk_aad(0, 1)), false},
      {"thumbnail as chunk 0/2", thumbnail, arr(c02), false},
      {"thumbnail without data", thumbnail, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open(key, c.sealed, c.aad);
    EXPECT_EQ(r.has_value(), c.opens);
    if (r) {
      EXPECT_EQ(*r, plain);
    } else {
      EXPECT_EQ(r.error().kind, CryptoError::Kind::OpenFailed);
    }
  }
}

// Four threads share one key and seal and open at the same time, so hidden shared state in the
// cipher code would show up as a failed round trip.
TEST(Seal, WorksFromManyThreadsAtOnce) {
  const SecretKey key = SecretKey::random();
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized. Each thread writes its own element, so no
  // lock is needed.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 200; ++i) {
        // Lengths run from 100 to 299 and the fill byte is the thread's number, so data mixed up
        // between threads would not compare equal.
        const Bytes plain(100 + i, static_cast<std::uint8_t>(t));
        const auto aad = chunk_aad(i, 200);
        auto r = open(key, seal(key, plain, aad), aad);
        if (!r || *r != plain) ++failures[t];
      }
    });
  }
  // The counts may be read once all threads have ended; the join also makes their writes visible
  // here.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(Seal, InPlaceOnAnyNumberOfThreadsOpensAsAnOrdinarySeal) {
  // The one-pass open checks both the ciphertext and the tag against the
  // standard cipher, so a value it opens is what a one-pass seal would give.
  const SecretKey key = SecretKey::random();
  // A length that is not a multiple of the 16-byte block, so the additional data has to be padded
  // inside the tag computation.
  const Bytes twenty(20, 0x5a);
  const auto place = chunk_aad(3, 9);
  const Bytes chunk(place.begin(), place.end());
  // The sizes run from empty to 8 MiB. Several miss a block boundary: 1 MiB + 5 leaves 5 bytes in
  // the last block, 8 MiB - 1 leaves 15.
  for (const std::size_t n : {std::size_t{0}, std::size_t{17}, std::size_t{512} << 10, (std::size_t{1} << 20) + 5,
                              (std::size_t{3} << 20) + 15, (std::size_t{8} << 20) - 1, std::size_t{8} << 20}) {
    // Among the counts are 3 and 7, which do not divide these power-of-two sizes evenly, so the
    // shares of the work cannot all be equal.
    for (const unsigned workers : {1u, 2u, 3u, 4u, 7u}) {
      // The cast gives all three list entries the same pointer type; null stands for no additional
      // data.
      for (const Bytes* aad : {&chunk, &twenty, static_cast<const Bytes*>(nullptr)}) {
        SCOPED_TRACE(testing::Message() << n << " bytes, " << workers << " workers, aad " << (aad ? aad->size() : 0));
        const std::span<const std::uint8_t> data = aad ? std::span<const std::uint8_t>(*aad) : std::span<const std::uint8_t>();
        Bytes plain(n);
        // Adding n shifts the pattern, so different sizes do not all start with the same bytes.
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + n);
        Bytes sealed(n + kSealOverhead);
        // The caller lays the plaintext after the room for the nonce and leaves room for the tag
        // behind it; seal_in_place fills in both ends and encrypts the middle.
        std::copy(plain.begin(), plain.end(), sealed.begin() + kNonceSize);
        seal_in_place(key, sealed, data, workers);
        // This open works on its own output and has to come before the in-place one, which
        // overwrites the ciphertext in sealed.
        auto opened = open(key, sealed, data);
        ASSERT_TRUE(opened.has_value());
        // Compared inside ASSERT_TRUE so that a failure does not print megabytes of bytes.
        ASSERT_TRUE(*opened == plain);
        // Opened where it lies, it gives the same plaintext inside the buffer.
        auto in_place = open_in_place(key, sealed, data);
        ASSERT_TRUE(in_place.has_value());
        // The returned view points into the caller's buffer just behind the nonce, so it is valid
        // only as long as that buffer.
        EXPECT_EQ(in_place->data(), sealed.data() + kNonceSize);
        EXPECT_TRUE(std::equal(in_place->begin(), in_place->end(), plain.begin(), plain.end()));
      }
    }
  }
}

TEST(Open, InPlaceRefusesAlteredValuesAndWipesWhatItDecrypted) {
  const SecretKey key = SecretKey::random();
  const Bytes plain(1000, 0x77);
  const auto aad = chunk_aad(0, 1);
  Bytes sealed = seal(key, plain, aad);
  // The ciphertext occupies bytes 12 to 1011 of the buffer, so this alters plaintext position 488.
  sealed[500] ^= 1;
  auto r = open_in_place(key, sealed, aad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CryptoError::open_failed());
  // The buffer may already hold decrypted bytes when the tag turns out wrong, so the whole middle
  // is zeroed. Nonce and tag lie outside the checked range.
  EXPECT_TRUE(std::all_of(sealed.begin() + kNonceSize, sealed.end() - kTagSize, [](auto b) { return b == 0; }));
  Bytes short_value(27);
  auto too_short = open_in_place(key, short_value);
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().kind, CryptoError::Kind::TooShort);
}

// ---- base64 ----

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(b64_encode(plain), text);
    auto d = b64_decode(text);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(*d, bytes_of(plain));
  }
  // Every byte value once, which no text vector covers. 256 is 85 groups of three and one byte
  // over, so the text ends in two pads.
  const Bytes all = [] {
    Bytes b(256);
    for (int i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
  }();
  auto d = b64_decode(b64_encode(all));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, all);
}

TEST(Base64, TrimsOnlyTheEnds) {
  // Blanks, tabs, line breaks, vertical tabs and form feeds are dropped at both ends. Text made of
  // blanks alone becomes empty, which is valid and decodes to no bytes.
  const std::string_view accepted[] = {" Zm9v", "Zm9v\n", "\r\n\tZm8=  \n", "\f\vZg==\v", "   "};
  for (std::string_view text : accepted) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(b64_decode(text).has_value());
  }
  EXPECT_EQ(*b64_decode("  Zm9vYmE=\r\n"), bytes_of("fooba"));
}

// The length after trimming is checked before the symbols, so "Zm9v Zm9v" is reported as nine
// characters and not as a blank at offset 4, while "Zm9 Zm9v" passes the length check and fails at
// the blank.
TEST(Base64, RefusesAnythingNotStrictlyPadded) {
  struct Case {
    std::string_view name, text, description;
  };
  // Bits that no byte uses have to be zero, so each value has one text. In "Zh==" the second
  // symbol is 33, binary 100001, whose last four bits are unused and not zero; "Zg==" with 32 is
  // the valid form. Offsets count from the start of the untrimmed text: in "  Zm*v" the star is at
  // 4.
  const Case cases[] = {
      {"padding removed", "Zm8", "invalid length 3 (not a multiple of 4)"},
      {"one of two pads removed", "Zg=", "invalid length 3 (not a multiple of 4)"},
      {"a single symbol", "Z", "invalid length 1 (not a multiple of 4)"},
      {"stray bits before ==", "Zh==", "non-zero trailing bits"},
      {"stray bits before =", "Zm9=", "non-zero trailing bits"},
      {"symbol outside the alphabet", "Zm9-", "invalid symbol at offset 3"},
      {"url-safe alphabet", "ab_d", "invalid symbol at offset 2"},
      {"offset counts the trimmed blank", "  Zm*v", "invalid symbol at offset 4"},
      {"inner space", "Zm9v Zm9v", "invalid length 9 (not a multiple of 4)"},
      {"inner line break", "Zm9v\nZm9vYg==", "invalid length 13 (not a multiple of 4)"},
      {"inner space, length a multiple of 4", "Zm9 Zm9v", "invalid symbol at offset 3"},
      {"three pads", "Z===", "misplaced padding at offset 1"},
      {"all pads", "====", "misplaced padding at offset 0"},
      {"pad in the middle", "Zg==Zm9v", "misplaced padding at offset 2"},
      {"pad inside a quantum", "Z=9v", "misplaced padding at offset 1"},
      {"non-ASCII byte", "Zm9\xc3\xa9v==", "invalid symbol at offset 3"},
      {"NUL byte", std::string_view("Zm9\0", 4), "invalid symbol at offset 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = b64_decode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CryptoError::Kind::Base64);
    EXPECT_EQ(r.error().message(), "invalid base64: " + std::string(c.description));
    // The cause is the description without the "invalid base64: " prefix that the message adds.
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{std::string(c.description)});
  }
}

TEST(SealB64, OpensTheTextFormWithBlanksAroundAndNotWithoutPadding) {
  const SecretKey key = SecretKey::random();
  // Empty plaintext gives the 28 bytes of overhead. These make nine groups of three and one byte
  // over, so ten groups of four symbols: 40 characters.
  const std::string text = seal_b64(key, std::string_view(""));  // 28 bytes: ends in "=="
  ASSERT_EQ(text.size(), 40u);
  ASSERT_EQ(text.substr(38), "==");
  for (const std::string& t : {text, "  " + text + " ", text + "\n", "\r\n" + text + "\r\n"}) {
    auto r = open_b64(key, t);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->empty());
  }
  // Cutting the pads leaves 38 characters, which is not a multiple of four, so it fails as base64
  // before anything is decrypted.
  auto unpadded = open_b64(key, text.substr(0, 38));
  ASSERT_FALSE(unpadded.has_value());
  EXPECT_EQ(unpadded.error().kind, CryptoError::Kind::Base64);

  auto meta = open_b64(key, seal_b64(key, std::string_view(R"({"name":"a"})")));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(std::string(meta->begin(), meta->end()), R"({"name":"a"})");

  // A valid text form of too few bytes is TooShort, not a decoding error.
  auto short_text = open_b64(key, b64_encode(Bytes(27)));
  ASSERT_FALSE(short_text.has_value());
  EXPECT_EQ(short_text.error().kind, CryptoError::Kind::TooShort);
}

// ---- key derivation ----

TEST(Hkdf32, KnownAnswers) {
  // Computed from the RFC 5869 definition (empty salt, T(1) only) with an
  // independent HMAC-SHA256 and cross-checked with the openssl command line.
  struct Case {
    std::string_view name;
    // Input byte i is start + i * step: step 0 repeats one byte 32 times, and step 1 from 0 counts
    // 00 to 1f.
    std::uint8_t ikm_start, ikm_step;
    // The info text separates the keys: one input gives unrelated results for kInfoAuth and
    // kInfoKek.
    std::string_view info, expected;
  };
  const Case cases[] = {
      {"0x0b x32, auth", 0x0b, 0, kInfoAuth, "da25b5b2da8e899936429d11c2da980e4cb3ce853638fde11b884a741bb040fc"},
      {"0x0b x32, kek", 0x0b, 0, kInfoKek, "ca958b9c78d87b2d583a1919b8591674bace6550d29f1961e42e881678d6250c"},
      {"0x0b x32, empty info", 0x0b, 0, "", "27488977d7c845fa17e618b4e225651a0a417521175396f455da2c465679eea8"},
      {"00..1f, auth", 0, 1, kInfoAuth, "7ca90e6c6d8318b762ea121a867b524cac2de57bfe7efd003030a08283849bc8"},
      {"00..1f, kek", 0, 1, kInfoKek, "e7613274b1525e94758bec2904e51ab83f02a0bfa3613a37044a28431ed6b039"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, kKeySize> ikm{};
    for (std::size_t i = 0; i < kKeySize; ++i) ikm[i] = static_cast<std::uint8_t>(c.ikm_start + i * c.ikm_step);
    EXPECT_EQ(to_hex(hkdf32(SecretKey(ikm), c.info).bytes()), c.expected);
  }
}

// The vectors use different round counts and one password and salt longer than the short ones, so
// a count or an input that was ignored would give a wrong key.
TEST(DerivePasswordKey, Pbkdf2PublishedVectors) {
  struct Case {
    std::string_view password, salt;
    std::uint32_t iters;
    std::string_view expected;
  };
  const Case cases[] = {
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1"},
      // A count of 0 is one round, like 1.
      {"password", "salt", 0, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.password) + " " + std::to_string(c.iters));
    // The result is the first 32 bytes of PBKDF2 with HMAC-SHA256; the rounds are taken as given,
    // without a minimum.
    auto key = derive_password_key(kKdfPbkdf2, bytes_of(c.salt), c.iters, c.password);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(to_hex(key->bytes()), c.expected);
  }
  // Empty salt and password are derived, not refused.
  EXPECT_TRUE(derive_password_key(kKdfPbkdf2, {}, 1, "").has_value());
}

// Passwords are brought to a common Unicode form before derivation, so the same word typed on
// different keyboards or systems gives the same key. Letter case and blanks are kept, because they
// are part of what the user chose.
TEST(DerivePasswordKey, CompatibilityFormsAgreeButCaseDoesNot) {
  struct Case {
    std::string_view name, a, b;
    bool same;
  };
  const Case cases[] = {
      {"full-width letters", "\xef\xbd\x90\xef\xbd\x81ss", "pass", true},  // U+FF50 U+FF41
      {"ligature fi", "\xef\xac\x81le", "file", true},                      // U+FB01
      {"composed e-acute against e + U+0301", "caf\xc3\xa9", "cafe\xcc\x81", true},
      {"upper case", "Pass", "pass", false},
      {"trailing space kept", "pass ", "pass", false},
  };
  const Bytes salt = bytes_of("NaCl-salt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two rounds are enough, since only equality matters here and not a known value.
    auto ka = derive_password_key(kKdfPbkdf2, salt, 2, c.a);
    auto kb = derive_password_key(kKdfPbkdf2, salt, 2, c.b);
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(to_hex(ka->bytes()) == to_hex(kb->bytes()), c.same);
  }
}

TEST(DerivePasswordKey, Argon2idFixedValueAndShortSalt) {
  // Argon2id v19, m=65536 KiB, t=3, p=1, computed with an independent
  // implementation that reproduces the RFC 9106 vector.
  auto key = derive_password_key(kKdfArgon2id, bytes_of("somesalt"), 12345, "password");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  // The round count passed in is 12345, yet the value is that of three passes: for this method the
  // cost is fixed and the argument has no effect.
  EXPECT_EQ(to_hex(key->bytes()), "9e8789c8b42834220afc00085ac73acc308651216994abbfddd69b2592032efd");

  // Seven bytes are one short of the eight that "somesalt" has, the smallest salt Argon2 accepts.
  // The failure is returned as an error instead of a key.
  auto short_salt = derive_password_key(kKdfArgon2id, bytes_of("7 bytes"), 1, "password");
  ASSERT_FALSE(short_salt.has_value());
  EXPECT_EQ(short_salt.error(), CryptoError::argon2("salt is too short"));
  EXPECT_EQ(short_salt.error().message(), "argon2 failed: salt is too short");
  EXPECT_TRUE(short_salt.error().causes().empty());
}

TEST(Argon2Library, ReproducesRfc9106Vector) {
  // Anchors the installed library (secret and associated data are outside our interface).
  std::array<std::uint8_t, 32> pwd{}, out{};
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 8> secret{};
  std::array<std::uint8_t, 12> ad{};
  pwd.fill(1), salt.fill(2), secret.fill(3), ad.fill(4);
  // Zeroed first, so the allocation callbacks are null and the library uses its own memory
  // handling.
  argon2_context ctx{};
  ctx.out = out.data(), ctx.outlen = out.size();
  ctx.pwd = pwd.data(), ctx.pwdlen = pwd.size();
  ctx.salt = salt.data(), ctx.saltlen = salt.size();
  ctx.secret = secret.data(), ctx.secretlen = secret.size();
  ctx.ad = ad.data(), ctx.adlen = ad.size();
  // Three passes over 32 KiB in four lanes. Argon2 needs at least 8 KiB for each lane, so this is
  // the least memory that four lanes allow.
  ctx.t_cost = 3, ctx.m_cost = 32, ctx.lanes = 4, ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  EXPECT_EQ(to_hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// Names are compared byte for byte: no case folding, no trimming and no match on the part before
// the version.
TEST(IsKnownKdf, ExactNamesOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"argon2id-v1", true},  {"pbkdf2-sha256", true}, {"Argon2id-v1", false}, {"argon2id-V1", false},
      {"PBKDF2-sha256", false}, {"argon2id-v1 ", false}, {"argon2id", false},  {"", false},
  };
  for (const auto& [name, known] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_known_kdf(name), known);
  }
}

// ---- errors, keys, hashing ----

TEST(CryptoError, DisplayTextsAndCauses) {
  struct Case {
    CryptoError error;
    std::string_view message;
    // Of these errors only the base64 one lists its detail as a cause; the Argon2 and metadata
    // errors carry theirs in the message alone.
    std::vector<std::string> causes;
  };
  const Case cases[] = {
      {CryptoError::too_short(), "ciphertext too short", {}},
      {CryptoError::open_failed(), "AES-GCM open failed (wrong key or tampered data)", {}},
      {CryptoError::base64("bad"), "invalid base64: bad", {"bad"}},
      {CryptoError::argon2("memory allocation error"), "argon2 failed: memory allocation error", {}},
      {CryptoError::invalid_key_length(16), "expected a 32-byte key, got 16 bytes", {}},
      {CryptoError::bad_meta("missing name"), "invalid metadata JSON: missing name", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.causes(), c.causes);
  }
}

TEST(SecretKey, MoveLeavesZerosAndCloneCopies) {
  const std::array<std::uint8_t, kKeySize> zeros{};
  SecretKey a = SecretKey::random();
  const std::string original = to_hex(a.bytes());
  // If the random key were all zeros, the checks for wiped sources below would pass without
  // proving anything.
  ASSERT_NE(original, to_hex(zeros));
  EXPECT_NE(original, to_hex(SecretKey::random().bytes()));

  SecretKey copy = a.clone();
  // The copy has its own bytes; the source still holds the key and is moved from next.
  EXPECT_EQ(to_hex(copy.bytes()), original);
  SecretKey b = std::move(a);
  EXPECT_EQ(to_hex(b.bytes()), original);
  EXPECT_EQ(to_hex(a.bytes()), to_hex(zeros));  // NOLINT(bugprone-use-after-move)
  SecretKey c;
  // Assigning onto an existing key has to clear the source just as construction does, so that one
  // live copy of the bytes remains.
  c = std::move(b);
  EXPECT_EQ(to_hex(c.bytes()), original);
  EXPECT_EQ(to_hex(b.bytes()), to_hex(zeros));  // NOLINT(bugprone-use-after-move)
  c.wipe();
  EXPECT_EQ(to_hex(c.bytes()), to_hex(zeros));

  Bytes secret = bytes_of("secret");
  // Wiping a Bytes value also empties it, while a SecretKey keeps its fixed length and turns to
  // zeros.
  wipe(secret);
  EXPECT_TRUE(secret.empty());
}

// Every length is filled to its end, also past what one system call hands out
// (32 MiB), and no two draws repeat.
TEST(RandomBytes, FillsEveryLengthToItsEndWithFreshBytes) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{12}, std::size_t{257}}) {
    SCOPED_TRACE(n);
    Bytes a(n, 0), b(n, 0);
    random_bytes(a);
    random_bytes(b);
    // Two single bytes agree once in 256 draws, which would make the test fail by chance. From 12
    // bytes on, a match is practically impossible.
    if (n >= 12) {
      EXPECT_NE(a, b);
    }
  }
  Bytes none;
  // A request for no bytes is valid and leaves the buffer empty.
  random_bytes(none);
  EXPECT_TRUE(none.empty());
  // Four bytes more than 32 MiB, so filling it takes at least one further call for a very short
  // rest.
  Bytes large((std::size_t{32} << 20) + 4, 0);
  random_bytes(large);
  // About one byte in 256 is zero; an unfilled end would be all zeros.
  const auto zeros = static_cast<std::size_t>(std::count(large.begin(), large.end(), 0));
  // About 131,072 zeros are expected in this many bytes and the limit is 262,144, twice that, so
  // chance does not fail the test but a large unfilled stretch does.
  EXPECT_LT(zeros, large.size() / 128);
  // The last five bytes include the four beyond 32 MiB. Random data makes all five zero about once
  // in 2^40 runs.
  EXPECT_FALSE(std::all_of(large.end() - 5, large.end(), [](std::uint8_t v) { return v == 0; }));
}

TEST(Sha256, KnownAnswers) {
  // Empty input is hashed like any other and has a fixed digest of its own.
  EXPECT_EQ(to_hex(sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace sarvo::core
