// Rig for tests of the sync runner in this process: a test server in
// process, a signed-in session, another device on the same account, a folder
// and the service's shared state. Test code only.
#pragma once

#include "syncd/src/sync_runner.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/paths.h"
#include "core/src/session.h"
#include "platform/env.h"
#include "platform/process.h"
#include "syncd/src/daemon_state.h"
#include "syncd/src/log.h"
#include "testserver/server.h"
#include "tests/desktop_rig.h"
#include "tests/e2e/harness.h"
#include "tests/web_device.h"
#include "tests/support/wait.h"

namespace sarvo::syncd {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::TempDir;

inline constexpr char kEmail[] = "ann@example.com";
inline constexpr char kPassword[] = "ann password";

using test_support::eventually;

using test_support::read_text;

// The runner of a service in this process, on a fresh test server and folder,
// in a home tree of its own (the trash included).
class RunnerWorld : public sarvo::testing::DesktopTree {
 protected:
  void SetUp() override {
    DesktopTree::SetUp();
    // Each test runs in a process of its own, so the log follows this folder.
    platform::set_env("LOCALAPPDATA", (dir_.path() / "local").string());
    start_server(0);
    ASSERT_TRUE(server_);
    auto session = core::sign_in(server_->base_url(), kEmail, kPassword, "service test", std::nullopt);
    ASSERT_TRUE(session) << session.error().message();
    session_ = *session;
    auto other = core::sign_in(server_->base_url(), kEmail, kPassword, "other device", std::nullopt);
    ASSERT_TRUE(other) << other.error().message();
    web_ = std::make_unique<core::sync::testing::WebDevice>(*other, dir_.path() / "web-scratch");
    folder_ = dir_.path() / "Sync";
    fs::create_directories(folder_);
    state_ = std::make_unique<DaemonState>(core::data_dir(), server_->base_url(), false);
  }
  void TearDown() override {
    if (state_) {
      stop_runner(*state_);
      EXPECT_TRUE(eventually([&] { return state_->stopping->load() == 0; }, 30s));
    }
    state_.reset();
    DesktopTree::TearDown();
  }

  // A server keeping its accounts and files in this test's folder, so a
  // restart on the same port finds them again.
  void start_server(int port) {
    testserver::ServerOptions opt;
    opt.port = port;
    opt.data_dir = (dir_.path() / "server-data").string();
    opt.accounts.push_back(testserver::CommandLineAccount::pbkdf2(kEmail, kPassword));
    auto server = testserver::TestServer::start(std::move(opt));
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }

  void start(bool paused = false) {
    start_runner(*state_, session_, folder_.string(), SyncMode::sync, {}, false, paused,
                 [this](const std::shared_ptr<core::UserSession>& lost, const std::optional<std::string>& message) {
                   std::lock_guard lock(lost_mu_);
                   lost_sessions_.push_back(lost);
                   lost_messages_.push_back(message);
                   ++sessions_lost_;
                 });
  }
  RunnerView view() {
    std::lock_guard lock(state_->runner_slot_mu);
    EXPECT_TRUE(state_->runner_slot.has_value());
    return state_->runner_slot ? read_runner(*state_->runner_slot, 12) : RunnerView{};
  }
  template <typename F>
  void steer(F f) {
    std::lock_guard lock(state_->runner_slot_mu);
    ASSERT_TRUE(state_->runner_slot.has_value());
    f(*state_->runner_slot);
  }
  bool up_to_date() {
    const auto v = view();
    return v.status == SyncStatus::idle && v.note == "Up to date" && v.last_check.has_value();
  }
  std::string log_text() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(core::data_dir()))
      if (e.path().filename().string().starts_with("syncd-")) all += read_text(e.path());
    return all;
  }
  std::size_t count(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.method == method && r.path == path;
    return n;
  }
  e2e::RunResult sarvo(std::vector<std::string> args) {
    auto env = e2e::isolated_env(dir_.path() / "cli");
    e2e::set_env(env, "SARVO_EMAIL", kEmail);
    e2e::set_env(env, "SARVO_PASSWORD", kPassword);
    args.insert(args.begin(), {"--server", server_->base_url()});
    return e2e::run_program(SARVO_PATH, args, env, {}, 120s);
  }

  TempDir dir_;
  std::unique_ptr<testserver::TestServer> server_;
  std::shared_ptr<core::UserSession> session_;
  std::unique_ptr<core::sync::testing::WebDevice> web_;
  fs::path folder_;
  std::unique_ptr<DaemonState> state_;
  std::atomic<int> sessions_lost_{0};
  std::mutex lost_mu_;
  std::vector<std::shared_ptr<core::UserSession>> lost_sessions_;  // guarded by lost_mu_
  std::vector<std::optional<std::string>> lost_messages_;          // guarded by lost_mu_
};

}  // namespace sarvo::syncd
