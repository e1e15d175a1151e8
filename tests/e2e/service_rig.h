// Rig for tests of the service as a process: the real sarvo-syncd started in
// its own session with a given environment, and a stand-in for an older
// service on a socket name. Test code only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_socket.h"
#include "syncd/src/pipe_transport.h"
#include "syncd/src/protocol.h"
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace sarvo::e2e {

// The service as a process of its own, killed with the object unless it ended.
class Service {
 public:
  // own_session false: started as the window starts it, inside the
  // starter's process group.
  Service(const Env& env, const fs::path& out, std::vector<std::string> args = {}, bool own_session = true) {
    detail::ExecStrings strings(SARVO_SYNCD_PATH, args, env);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (own_session) ::setsid();
      ::execve(strings.argv[0], strings.argv.data(), strings.envp.data());
      ::_exit(127);
    }
  }
  ~Service() {
    if (pid_ > 0) detail::reap(pid_, true);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The exit code once it ended within the bound; none while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

// A stand-in for an older service on a socket name: answers status, and on
// shutdown quits when `quits` (else keeps answering); a frozen one accepts
// and never answers.
class FakeOldService {
 public:
  enum class Kind { Quits, Stays, Frozen };
  FakeOldService(const fs::path& folder, std::string name, Kind kind) : kind_(kind) {
    auto listener = platform::LocalListener::listen(folder, name);
    if (!listener) throw std::runtime_error("fake service: " + listener.error().message());
    listener_.emplace(std::move(*listener));
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeOldService() {
    done_ = true;
    thread_.join();
  }
  [[nodiscard]] int connections() const { return connections_; }

 private:
  void serve() {
    std::vector<platform::LocalSocket> held;
    while (!done_) {
      auto c = listener_->accept(100ms);
      if (!c || !*c) continue;
      ++connections_;
      if (kind_ == Kind::Frozen) {
        held.push_back(std::move(**c));
        continue;
      }
      auto line = (*c)->read_line(syncd::kMaxRequestBytes, 2s);
      if (!line) continue;
      auto request = syncd::read_request(*line);
      if (!request) continue;
      const bool shutdown = std::holds_alternative<syncd::Request::Shutdown>(request->value);
      syncd::Response reply{syncd::Response::Status{}};
      if (shutdown) reply = syncd::Response{syncd::Response::Ok{}};
      (void)syncd::write_response(**c, reply, 2s);
      if (shutdown && kind_ == Kind::Quits) {
        listener_.reset();
        return;
      }
    }
  }
  Kind kind_;
  std::optional<platform::LocalListener> listener_;
  std::atomic<bool> done_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A world per test: its own home tree and a socket name of its own.
class ServiceWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = isolated_env(dir_.path());
    set_env(env_, "SARVO_PIPE", fmt::format("sarvo-test-{}", ::getpid()));
  }
  fs::path data() const { return dir_.path() / "data" / "Sarvo"; }
  fs::path runtime() const { return dir_.path() / "run" / "sarvo"; }
  std::string log() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data(), ec)) {
      if (!e.path().filename().string().starts_with("syncd-")) continue;
      std::ifstream in(e.path());
      std::stringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }
  bool logged(std::string_view line, std::chrono::seconds bound = 20s) const {
    const std::string needle = fmt::format("] {}\n", line);
    const auto until = std::chrono::steady_clock::now() + bound;
    while (log().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  fs::path out(std::string_view name) const { return dir_.path() / fmt::format("{}.out", name); }
  std::optional<syncd::Response> ask(const syncd::Request& request, std::string_view name = {}) {
    const std::string pipe = name.empty() ? fmt::format("sarvo-test-{}", ::getpid()) : std::string(name);
    auto got = syncd::request_exchange(runtime(), pipe, request, 5s);
    if (!got) return std::nullopt;
    return *got;
  }
  // Started and listening.
  bool serving() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!ask(syncd::Request{syncd::Request::Status{}})) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  TempDir dir_;
  Env env_;
};

}  // namespace sarvo::e2e
