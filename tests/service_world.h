// A world for the service's request and sign-in code run in the test process:
// the desktop tree of desktop_rig.h (so the data folder, the log and the
// bookmarks are the test's own), a real sarvo-testserver process with one
// account and its control routes, and the service's shared state on that
// data folder.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/src/paths.h"
#include "syncd/src/daemon_state.h"
#include "syncd/src/pipe_server.h"
#include "syncd/src/sync_runner.h"
#include "tests/desktop_rig.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/service_harness.h"
#include "tests/testserver_client.h"

namespace sarvo::testing {

inline constexpr std::string_view kEmail = "alice@example.com";
inline constexpr std::string_view kPassword = "correct horse";

class ServiceWorld : public DesktopTree {
 protected:
  void SetUp() override {
    DesktopTree::SetUp();
    fs::create_directories(root_ / "home" / "Sync");
  }
  void TearDown() override {
    drop_state();
    server_.reset();
    DesktopTree::TearDown();
  }

  // Stops the state's runner, waits for it to wind down and drops the state,
  // as the service's own quit does. The runner's session-lost handler holds
  // the state, so dropping it alone would leave that runner syncing beside
  // the next state's and past the fixture's folders and server. A runner that
  // is slow fails the test with the log to show where it hung, and is still
  // waited for (ctest's time-out bounds it).
  void drop_state() {
    if (!state_) return;
    syncd::stop_runner(*state_);
    const auto stopped = [&] { return state_->stopping->load() == 0; };
    if (!eventually(stopped, std::chrono::seconds(60))) {
      ADD_FAILURE() << "the stopped runner did not wind down within 60 s; the service log:\n" << service_log();
      while (!stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    state_.reset();
  }

  void start_server() {
    server_ = std::make_unique<e2e::ServerProcess>(SARVO_TESTSERVER_PATH, e2e::account_options(kEmail, kPassword),
                                                   root_);
  }
  // POSTs to a control route; true on a 2xx answer.
  bool control(const std::string& path, const nlohmann::json& body) {
    testserver::client::Http http(server_->url());
    const auto r = http.post(path, body);
    return r.status >= 200 && r.status < 300;
  }
  // Requests the server received so far, "METHOD path" each.
  std::vector<std::string> server_requests() {
    testserver::client::Http http(server_->url());
    std::vector<std::string> out;
    const auto log = http.get("/__test/log").js();
    for (const auto& r : log["requests"]) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }

  fs::path data() const { return core::data_dir(); }
  fs::path sync_folder() const { return root_ / "home" / "Sync"; }

  std::shared_ptr<syncd::DaemonState> make_state() {
    return std::make_shared<syncd::DaemonState>(data(), server_ ? server_->url() : "https://api.sarvo.example", false);
  }
  std::shared_ptr<syncd::DaemonState>& state() {
    if (!state_) state_ = make_state();
    return state_;
  }

  syncd::Response ask(const syncd::Request::Variant& request) {
    return syncd::answer_request(state(), syncd::Request{request});
  }
  syncd::Response login(std::string email, bool remember) {
    return ask(syncd::Request::Login{server_->url(), std::move(email), std::string(kPassword), std::nullopt, remember});
  }
  syncd::DaemonStatus status() { return syncd::daemon_status(*state()); }

  std::string service_log() const { return e2e::daily_logs(data()); }

  std::unique_ptr<e2e::ServerProcess> server_;
  std::shared_ptr<syncd::DaemonState> state_;
};

inline syncd::Response error_reply(std::string text) {
  return syncd::Response{syncd::Response::Error{std::move(text)}};
}
inline syncd::Response ok_reply() { return syncd::Response{syncd::Response::Ok{}}; }

}  // namespace sarvo::testing
