// Rig for the window's tests without a window: a home tree of its own with a
// unique socket name, and a scripted stand-in for the service on a socket that
// answers every request with given bytes (or never), keeping the request lines.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/local_socket.h"
#include "syncd/src/pipe_transport.h"
#include "tests/desktop_rig.h"
#include "ui/src/app_state.h"

namespace sarvo::testing {

using namespace std::chrono_literals;

class ScriptedService {
 public:
  // reply: the raw bytes each connection gets before it is closed; none keeps
  // every connection open without a word.
  ScriptedService(std::string_view name, std::optional<std::string> reply) : reply_(std::move(reply)) {
    auto listener = platform::LocalListener::listen(syncd::pipe_folder(), name);
    if (!listener) throw std::runtime_error("scripted service: " + listener.error().message());
    listener_.emplace(std::move(*listener));
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedService() {
    done_ = true;
    thread_.join();
  }
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  [[nodiscard]] int connections() const { return connections_; }
  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    std::vector<platform::LocalSocket> held;
    while (!done_) {
      auto c = listener_->accept(50ms);
      if (!c || !*c) continue;
      ++connections_;
      if (!reply_) {
        held.push_back(std::move(**c));
        continue;
      }
      if (auto line = (*c)->read_line(syncd::kMaxRequestBytes, 2s)) {
        std::lock_guard lock(mu_);
        requests_.push_back(*line);
      }
      (void)(*c)->send_all(*reply_, 2s);
    }
  }

  std::optional<std::string> reply_;
  std::optional<platform::LocalListener> listener_;
  std::atomic<bool> done_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::thread thread_;
};

// Waits for the answer of the one request the state sent (a poll or a busy
// request), so that no worker of this test outlives its environment.
inline bool settle(ui::AppState& state) {
  if (!state.status_outstanding && !state.busy) return true;
  return eventually([&] { return state.results->try_receive().has_value(); });
}

// A fresh desktop tree with SARVO_PIPE set to a name of this test only.
class WindowWorld : public DesktopTree {
 protected:
  void SetUp() override {
    DesktopTree::SetUp();
    pipe_ = fmt::format("ui-test-{}", root_.filename().string().substr(11));
    platform::set_env("SARVO_PIPE", pipe_);
  }
  void TearDown() override {
    platform::unset_env("SARVO_PIPE");
    DesktopTree::TearDown();
  }
  std::string pipe_;
};

}  // namespace sarvo::testing
