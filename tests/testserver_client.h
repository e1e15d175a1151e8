// A small client for the test server's own tests: libcurl with one kept-alive
// connection, and the key derivation and sealing a real client does, so tests
// can sign in, create folders and upload sealed chunks. Test code only.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/crypto.h"

namespace sarvo::testserver::client {

using nlohmann::json;

// A request can fail in two ways: code tells whether the transfer worked, and status is what the
// server answered. The status stays 0 when no response arrived.
struct Resp {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  // Parsing runs with exceptions off, so a body that is not JSON gives a discarded value. The
  // error text below checks for an object first and is then simply empty.
  [[nodiscard]] json js() const { return json::parse(body, nullptr, false); }
  [[nodiscard]] std::string error() const {
    auto j = js();
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
};

// A plain libcurl client with one connection kept open, as a real client would.
class Http {
 public:
  explicit Http(std::string base) : base_(std::move(base)), curl_(curl_easy_init()) {}
  ~Http() { curl_easy_cleanup(curl_); }
  // The curl handle has one owner; a copy would clean it up a second time.
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  Resp call(const std::string& method, const std::string& path, std::optional<std::string> body = {},
            std::optional<std::string> token = {}, std::string type = "application/json",
            const std::vector<std::string>& extra_headers = {}) {
    Resp r;
    // The reset drops the options of the last call, such as its body and headers, but keeps the
    // open connection. Without it a GET after a POST would still carry the old body settings.
    curl_easy_reset(curl_);
    const std::string url = path.starts_with("http") ? path : base_ + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // The star turns proxies off for every host, including those set in the environment.
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!ca_.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
    curl_slist* headers = nullptr;
    if (token) headers = curl_slist_append(headers, ("Authorization: Bearer " + *token).c_str());
    if (body) {
      if (!type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + type).c_str());
      // libcurl does not copy this data, so the body must outlive the transfer, which it does as a
      // parameter. The size is set separately because sealed chunks can contain zero bytes.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    // An empty value removes the header that libcurl would add by itself for larger bodies, and
    // with it the wait for a "100 Continue" reply.
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& h : extra_headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    // The plus sign turns the lambda into a plain function pointer, which a variadic C call needs.
    // Returning fewer bytes than were offered would abort the transfer.
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    r.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    // The list may be freed only after the transfer, since libcurl reads it during the call.
    curl_slist_free_all(headers);
    return r;
  }
  // Trust this PEM file for HTTPS.
  void set_ca(std::string file) { ca_ = std::move(file); }
  Resp get(const std::string& path, std::optional<std::string> token = {}) {
    return call("GET", path, std::nullopt, std::move(token));
  }
  Resp post(const std::string& path, const json& body, std::optional<std::string> token = {}) {
    return call("POST", path, body.dump(), std::move(token));
  }

 private:
  std::string base_;
  std::string ca_;
  CURL* curl_;
};

// The escaped text belongs to libcurl, so it is copied and then released with its own free
// function.
inline std::string url_encode(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out(e);
  curl_free(e);
  return out;
}

// Both values come from the same password key under different labels. The first is sent at login,
// while the second stays here and opens the wrapped master key.
struct Keys {
  std::string auth_b64;
  core::SecretKey kek;
};

// What a client derives from auth/params and the password.
inline Keys derive_keys(Http& http, const std::string& email, const std::string& password) {
  auto params = http.get("/api/v1/auth/params?email=" + url_encode(email)).js();
  auto salt = core::b64_decode(params["salt"].get<std::string>());
  EXPECT_TRUE(salt.has_value());
  auto pk = core::derive_password_key(params["kdf"].get<std::string>(), *salt,
                                      params["iters"].get<std::uint32_t>(), password);
  EXPECT_TRUE(pk.has_value());
  return Keys{core::b64_encode(core::hkdf32(*pk, core::kInfoAuth).bytes()), core::hkdf32(*pk, core::kInfoKek)};
}

inline json login_body(const std::string& email, const std::string& auth_b64, std::optional<std::string> code = {}) {
  json b = {{"auth_key", auth_b64}, {"device", "Sarvo Desktop 0.1.1 (test)"}, {"email", email}};
  // Without a code the member is left out altogether, not sent as null.
  if (code) b["code"] = *code;
  return b;
}

struct Signed {
  std::string token;
  core::SecretKey master;
};

inline Signed sign_in(Http& http, const std::string& email, const std::string& password,
               std::optional<std::string> code = {}) {
  auto keys = derive_keys(http, email, password);
  auto r = http.post("/api/v1/auth/login", login_body(email, keys.auth_b64, code));
  EXPECT_EQ(r.status, 200) << r.body;
  auto j = r.js();
  auto master = core::open_b64(keys.kek, j["wrapped_master"].get<std::string>());
  EXPECT_TRUE(master.has_value());
  EXPECT_EQ(master->size(), core::kKeySize);
  std::array<std::uint8_t, 32> raw{};
  // The copy is capped at 32 bytes so that a longer key cannot overrun the array. A wrong length
  // has already failed the test above.
  std::copy_n(master->begin(), std::min<std::size_t>(master->size(), 32), raw.begin());
  return Signed{j["token"].get<std::string>(), core::SecretKey(raw)};
}

inline std::string folder_meta(const core::SecretKey& master, const std::string& name) {
  return core::seal_b64(master, json{{"name", name}}.dump());
}

// A file sealed the way a client seals it: chunks with their additional data.
struct SealedFile {
  std::string meta;
  std::string wrapped_key;
  std::uint64_t chunk_size = 0;
  std::vector<std::string> chunks;
  std::uint64_t size = 0;  // stored: plain + 28 per chunk
};

// A new random key seals the chunks, and the master key seals only that key and the metadata.
inline SealedFile seal_file(const core::SecretKey& master, const std::string& name, const std::string& plain,
                            std::uint64_t chunk_size = 8388608) {
  SealedFile f;
  auto key = core::SecretKey::random();
  f.wrapped_key = core::seal_b64(master, key.bytes());
  f.chunk_size = chunk_size;
  // The division rounds up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3 chunks, of 4, 4 and 2
  // bytes. An empty file gives no chunks.
  const std::uint64_t count = (plain.size() + chunk_size - 1) / chunk_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto part = std::string_view(plain).substr(i * chunk_size, chunk_size);
    // Index and total are bound into each chunk, so one that is moved, or taken from a set of
    // another length, does not open.
    const auto aad = core::chunk_aad(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(count));
    auto sealed = core::seal(key, std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()), aad);
    f.chunks.emplace_back(sealed.begin(), sealed.end());
  }
  // This is the stored size, while the metadata below keeps the plain one: 10 bytes in 3 chunks
  // give 10 + 84 = 94 here and 10 there.
  f.size = plain.size() + 28 * count;
  f.meta = core::seal_b64(master, json{{"name", name}, {"size", plain.size()}}.dump());
  return f;
}

// The E5 body of a sealed file.
inline json new_file_body(const SealedFile& f, json parent = nullptr, std::optional<std::string> replaces = {}) {
  // The parent is sent even when it is null, whereas "replaces" appears only when given.
  json b = {{"chunk_count", f.chunks.size()}, {"chunk_size", f.chunk_size}, {"has_thumb", false},
            {"meta", f.meta},                 {"parent_id", parent},          {"size", f.size},
            {"wrapped_key", f.wrapped_key}};
  if (replaces) b["replaces"] = *replaces;
  return b;
}

}  // namespace sarvo::testserver::client
