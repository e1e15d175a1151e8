// HTTPS to the test server with a certificate made for this test: refused while
// only the system store is trusted, accepted once SSL_CERT_FILE names it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/src/api.h"
#include "core/src/crypto.h"
#include "platform/env.h"
#include "testserver/server.h"

namespace sarvo::core {
namespace {

namespace fs = std::filesystem;

// A self-signed P-256 certificate for 127.0.0.1 and localhost, valid for an hour.
bool write_certificate(const fs::path& cert_file, const fs::path& key_file) {
  // The custom deleters free the key and the certificate on the early returns too.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                         EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return false;
  // The version field counts from zero, so 2 means X.509 v3, the version that may carry the
  // extension added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Backdated by a minute, so a clock read in the same second, or one slightly behind, does not
  // find the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("sarvo test server"), -1, -1, 0);
  // Issuer and subject are the same name, so the certificate can act as its own trust anchor. The
  // name is copied here, so its entry has to be added first.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  if (!san) return false;
  // X509_add_ext stores a copy, so the extension is still ours to free.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // The signature covers all the fields set above, so signing comes last.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;

  std::unique_ptr<BIO, decltype(&BIO_free)> c(BIO_new_file(cert_file.c_str(), "w"), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> k(BIO_new_file(key_file.c_str(), "w"), BIO_free);
  return c && k && PEM_write_bio_X509(c.get(), cert.get()) == 1 &&
         PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

class ApiTls : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::uint8_t, 8> tag{};
    random_bytes(tag);
    dir = platform::temp_dir() / ("sarvo-api-tls-" + to_hex(tag));
    fs::create_directories(dir);
    ASSERT_TRUE(write_certificate(dir / "cert.pem", dir / "key.pem"));
    testserver::ServerOptions opt;
    opt.tls_cert = (dir / "cert.pem").string();
    opt.tls_key = (dir / "key.pem").string();
    auto started = testserver::TestServer::start(std::move(opt));
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    ASSERT_TRUE(server->base_url().starts_with("https://")) << server->base_url();
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when server may still be null; reset
    // accepts that. The server goes before the folder with its certificate and key.
    server.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  fs::path dir;
  std::unique_ptr<testserver::TestServer> server;
};

TEST_F(ApiTls, TrustsTheSystemStoreAndSslCertFile) {
  const auto params = [&](const ApiClient& c) {
    return get_json(c, "/api/v1/auth/params", {{"email", "ann@example.test"}});
  };

  // The environment belongs to the whole process, so a value inherited from outside has to go
  // before the first client is made.
  ASSERT_TRUE(platform::unset_env("SSL_CERT_FILE"));
  const auto untrusted = params(new_api_client(server->base_url()));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, ApiError::Kind::Transport) << untrusted.error().message();
  // The handshake fails before any HTTP is sent, so the server has recorded nothing.
  EXPECT_TRUE(server->requests().empty());

  // The file is read when a client is made.
  ASSERT_TRUE(platform::set_env("SSL_CERT_FILE", (dir / "cert.pem").string()));
  const auto by_address = params(new_api_client(server->base_url()));
  EXPECT_TRUE(by_address.has_value()) << by_address.error().message();
  const auto by_name =
      params(new_api_client("https://localhost:" + std::to_string(server->port()) + "/"));
  EXPECT_TRUE(by_name.has_value()) << by_name.error().message();
  // One request for each of the two accepted calls, and still none from the refused one.
  EXPECT_EQ(server->requests().size(), 2u);
}

}  // namespace
}  // namespace sarvo::core
