// The shared set-up of the end-to-end tests of the console client: a
// temporary world, a real `sarvo-testserver` process with one account and its
// test controls, the client's isolated environment holding that account's
// credentials, and the control interface (its request log among it). The
// fixtures of `sarvo sync`, the node commands and the fault tests build on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/session.h"
#include "tests/e2e/harness.h"

namespace sarvo::e2e {

class CliWorld : public ::testing::Test {
 protected:
  // Starts the server with `email`'s account (a fast key derivation) and its
  // test controls, and gives the client's environment that account.
  void start_world(std::string email, std::string password) {
    email_ = std::move(email);
    password_ = std::move(password);
    env_ = isolated_env(dir_.path() / "client");
    set_env(env_, "SARVO_EMAIL", email_);
    set_env(env_, "SARVO_PASSWORD", password_);
    server_ = std::make_unique<ServerProcess>(SARVO_TESTSERVER_PATH, account_options(email_, password_),
                                              dir_.path());
    admin_ = core::new_api_client(server_->url());
  }

  // The account signed in again as another device, to arrange and read the
  // web drive; null (and the test failed) when it cannot sign in.
  std::shared_ptr<core::UserSession> sign_in_elsewhere(const std::string& device_name) {
    auto session = core::sign_in(server_->url(), email_, password_, device_name, std::nullopt);
    EXPECT_TRUE(session) << session.error().message();
    return session ? *session : nullptr;
  }

  // POSTs `body` to the control route /__test/`path`; a failure fails the test.
  void control(const std::string& path, const nlohmann::json& body) {
    auto done = core::post_json_unread(admin_, "/__test/" + path, body);
    ASSERT_TRUE(done) << path << ": " << done.error().message();
  }
  void clear_log() { control("log/clear", nlohmann::json::object()); }
  // The requests the server logged since the last clear.
  nlohmann::json log() {
    auto got = core::get_json(admin_, "/__test/log");
    EXPECT_TRUE(got) << got.error().message();
    return got ? (*got)["requests"] : nlohmann::json::array();
  }
  // Logged requests of `method` whose path starts with `prefix` (and ends with `suffix`).
  std::vector<nlohmann::json> logged(const std::string& method, const std::string& prefix,
                                     const std::string& suffix = "") {
    std::vector<nlohmann::json> out;
    for (auto& r : log()) {
      const std::string path = r["path"];
      if (r["method"] == method && path.starts_with(prefix) && path.ends_with(suffix)) out.push_back(r);
    }
    return out;
  }

  TempDir dir_;
  Env env_;  // the client's: isolated below dir_/client, with the account's credentials
  std::unique_ptr<ServerProcess> server_;
  core::ApiClient admin_;  // for the control routes
  std::string email_, password_;
};

}  // namespace sarvo::e2e
