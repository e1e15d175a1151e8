// A world for transfer tests: an in-process test server on a loopback port with
// one account, a signed-in session, a temporary folder for local files, short
// retry waits, and helpers to read what the server received.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/crypto.h"
#include "core/src/session.h"
#include "tests/support/faults.h"
#include "tests/support/files.h"
#include "testserver/control.h"
#include "testserver/server.h"

namespace sarvo::core::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SetUp creates the account from this pair and signs in with it; the node helpers below look nodes
// up under the same address.
inline constexpr const char* kEmail = "ann@example.com";
inline constexpr const char* kPassword = "correct horse";

using test_support::delay_fault;
using test_support::kind_fault;
using test_support::raw_fault;
using test_support::status_fault;

inline testserver::TransferSettings transfer_settings(testserver::TransferMode mode, bool batches = true,
                                                      std::uint32_t expires_in = 900) {
  testserver::TransferSettings t;
  t.mode = mode;
  t.batches = batches;
  t.expires_in = expires_in;
  return t;
}

class TransferWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.emplace("sarvo-transfer", test_support::kOpenFolder).path();
    testserver::ServerOptions options;
    testserver::CommandLineAccount account;
    account.email = kEmail;
    account.password = kPassword;
    account.kdf = "pbkdf2";
    options.accounts.push_back(std::move(account));
    auto started = testserver::TestServer::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    auto signed_in = sign_in(server_->base_url(), kEmail, kPassword, "test device", std::nullopt);
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    session_ = std::move(*signed_in);
    set_retry_delays_for_tests({1ms, 1ms, 1ms, 1ms, 1ms});
    server_->clear_requests();
  }
  void TearDown() override {
    set_retry_delays_for_tests({1000ms, 2000ms, 4000ms, 8000ms, 16000ms});
    server_.reset();
    tmp_.reset();
  }

  // A file of `size` bytes from a generator seeded with `seed`.
  fs::path write_file(const std::string& name, std::uint64_t size, std::uint32_t seed = 1) {
    const fs::path path = root_ / name;
    test_support::write_random_file(path, size, seed);
    return path;
  }

  static std::string file_sha256(const fs::path& path) {
    return test_support::file_sha256(path);
  }

  // Requests whose method and path match (path as a glob, "*" for any run).
  std::vector<testserver::RequestRecord> requests(std::string_view method, std::string_view path) const {
    // A method of "*" takes any method. Matches keep the order of the server's log.
    std::vector<testserver::RequestRecord> out;
    for (auto& r : server_->requests())
      if ((method == "*" || r.method == method) && testserver::glob_match(path, r.path))
        out.push_back(std::move(r));
    return out;
  }

  // "pending", "live", "trashed", or "gone" when the server knows no such node.
  std::string node_state(std::string_view id) const {
    auto got = server_->inspect_node(kEmail, id);
    // Any failed lookup reads as "gone", so a mistyped id looks the same as a deleted node.
    if (!got) return "gone";
    return nlohmann::json::parse(*got)["state"].get<std::string>();
  }

  // Stores a file node record as given, its meta sealed from `meta`; gives its id.
  std::string insert_file_node(const nlohmann::json& meta, std::uint64_t chunk_count,
                               std::uint64_t chunk_size = 8'388'608) {
    // Puts the record straight into the server, without an upload, so chunk_count and chunk_size
    // can be values no upload would have produced. No chunks are stored, and size stays 0 whatever
    // chunk_count says.
    const SecretKey key = SecretKey::random();
    nlohmann::json node = {{"id", ""},
                           {"parent_id", nullptr},
                           {"type", "file"},
                           {"meta", seal_b64(session_->master_key, meta.dump())},
                           {"wrapped_key", seal_b64(session_->master_key, key.bytes())},
                           {"size", 0},
                           {"chunk_size", chunk_size},
                           {"chunk_count", chunk_count},
                           {"has_thumb", false},
                           {"seq", 0}};
    auto stored = server_->insert_node(kEmail, node.dump());
    EXPECT_TRUE(stored) << (stored ? "" : stored.error());
    if (!stored) return {};
    // The id is read from the record the server returns, not from the one sent. Callers get an
    // empty string if storing failed.
    return nlohmann::json::parse(*stored)["id"].get<std::string>();
  }

  std::optional<test_support::TempDir> tmp_;
  fs::path root_;
  std::unique_ptr<testserver::TestServer> server_;
  std::shared_ptr<UserSession> session_;
};

}  // namespace sarvo::core::testing
