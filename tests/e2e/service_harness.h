// The real `sarvo-syncd` as a process of its own, in an isolated environment:
// under dbus-run-session (a private session bus, optionally with a real
// gnome-keyring whose files live in the world's data folder, so a restart
// finds the same keyring) or started straight, driven over its real socket
// with the shared protocol library; and a stand-in for an older service on a
// socket name. Test code only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/src/session.h"
#include "platform/local_socket.h"
#include "syncd/src/pipe_transport.h"
#include "syncd/src/protocol.h"
#include "tests/desktop_rig.h"
#include "tests/e2e/harness.h"
#include "tests/web_device.h"

namespace sarvo::e2e {

using sarvo::testing::eventually;

// Everything the service logged in the data folder, oldest day first.
inline std::string daily_logs(const fs::path& data_folder) {
  std::string all;
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(data_folder, ec))
    if (e.path().filename().string().starts_with("syncd-")) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// How the service is started.
struct ServiceLaunch {
  bool bus = true;           // under dbus-run-session with a private session bus
  bool keyring = false;      // with gnome-keyring on that bus (its login collection unlocked)
  bool own_session = true;   // false: started straight, inside the starter's process group, as the window does
  std::vector<std::string> args;
  fs::path out;              // its standard output and error; empty: `root`/syncd.out
};

// The service as a process, killed with the object unless it ended.
class ServiceProcess {
 public:
  // `root` holds the environment (isolated_env); `keyring` starts a
  // gnome-keyring with an unlocked login collection on the service's bus.
  ServiceProcess(const fs::path& root, Env env, bool keyring, const std::vector<std::string>& args = {})
      : ServiceProcess(root, std::move(env), launch_with(keyring, args)) {}
  ServiceProcess(const fs::path& root, Env env, const ServiceLaunch& launch) {
    const fs::path out = launch.out.empty() ? root / "syncd.out" : launch.out;
    std::vector<std::string> argv = launch.args;
    std::string program = SARVO_SYNCD_PATH;
    if (launch.bus) {
      write_bus_config(root);
      std::string script = keyring_script(launch.keyring);
      script += fmt::format("exec '{}'", SARVO_SYNCD_PATH);
      for (const auto& a : launch.args) script += fmt::format(" '{}'", a);
      set_env(env, "PATH", std::string("/usr/bin:/bin"));
      program = "/usr/bin/dbus-run-session";
      argv = {"--config-file=" + (root / "bus.conf").string(), "--", "/bin/sh", "-c", script};
    }
    group_ = launch.bus || launch.own_session;
    detail::ExecStrings strings(program, argv, env);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (launch.bus) ::setpgid(0, 0);
      else if (launch.own_session) ::setsid();
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int null = ::open("/dev/null", O_RDONLY);
      if (fd < 0 || null < 0) ::_exit(126);
      ::dup2(null, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(strings.argv[0], strings.argv.data(), strings.envp.data());
      ::_exit(127);
    }
  }
  ~ServiceProcess() { kill(); }
  static ServiceLaunch launch_with(bool keyring, const std::vector<std::string>& args) {
    ServiceLaunch launch;
    launch.keyring = keyring;
    launch.args = args;
    return launch;
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // The started process: the service itself when not under a bus.
  [[nodiscard]] pid_t pid() const { return pid_; }

  // A private session bus in `root` (dbus-run-session's configuration).
  static void write_bus_config(const fs::path& root) {
    std::ofstream(root / "bus.conf") << fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir={}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)",
                                                    root.string());
  }
  // Shell commands that start gnome-keyring with its login collection
  // unlocked, when `keyring`.
  static std::string keyring_script(bool keyring) {
    if (!keyring) return {};
    return "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
           "gdbus wait --session --timeout 15 org.freedesktop.secrets || exit 3; ";
  }

  // The exit code once the process has ended by itself within the bound, else -1.
  int wait_exit(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return exit_code_;
    int status = 0;
    const auto ended = [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; };
    if (!(ended() || (bound.count() > 0 && eventually(ended, std::chrono::ceil<std::chrono::seconds>(bound)))))
      return -1;
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }
  void kill() {
    if (pid_ <= 0) return;
    // The service leads a session of its own, so it has left the group of
    // the bus runner that started it: it is ended by its own id.
    {
      std::ifstream children(fmt::format("/proc/{}/task/{}/children", pid_, pid_));
      for (pid_t child = 0; children >> child;) ::kill(child, SIGKILL);
    }
    ::kill(group_ ? -pid_ : pid_, SIGKILL);
    detail::reap(pid_, true);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool group_ = true;
  int exit_code_ = -1;
};

// A stand-in for an older service on a socket name: answers status, and on
// shutdown quits (Quits) or keeps answering (Stays); a Frozen one accepts and
// never answers.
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

// A world for tests of the service's start-up: its own home tree and socket
// name, no server.
class ServiceAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = isolated_env(dir_.path());
    set_env(env_, "SARVO_PIPE", pipe_name());
  }
  static std::string pipe_name() { return fmt::format("sarvo-test-{}", ::getpid()); }
  fs::path data() const { return dir_.path() / "data" / "Sarvo"; }
  fs::path runtime() const { return dir_.path() / "run" / "sarvo"; }
  std::string log() const { return daily_logs(data()); }
  bool logged(std::string_view line, std::chrono::seconds bound = 20s) const {
    const std::string needle = fmt::format("] {}\n", line);
    return eventually([&] { return log().find(needle) != std::string::npos; }, bound);
  }
  fs::path out(std::string_view name) const { return dir_.path() / fmt::format("{}.out", name); }
  // The service started straight (no bus), as in `Service s(env, out("x"))`.
  std::unique_ptr<ServiceProcess> start(const Env& env, std::string_view name, std::vector<std::string> args = {},
                                        bool own_session = true) const {
    ServiceLaunch launch;
    launch.bus = false;
    launch.own_session = own_session;
    launch.args = std::move(args);
    launch.out = out(name);
    return std::make_unique<ServiceProcess>(dir_.path(), env, launch);
  }
  std::optional<syncd::Response> ask(const syncd::Request& request, std::string_view name = {}) {
    const std::string pipe = name.empty() ? pipe_name() : std::string(name);
    auto got = syncd::request_exchange(runtime(), pipe, request, 5s);
    if (!got) return std::nullopt;
    return *got;
  }
  // Started and listening.
  bool serving() {
    return eventually([&] { return ask(syncd::Request{syncd::Request::Status{}}).has_value(); }, 20s);
  }

  TempDir dir_;
  Env env_;
};

// A world for one service test: a test server with one account, the
// isolated environment, and the service's socket.
class LiveService : public ::testing::Test {
 protected:
  static constexpr std::string_view kEmail = "alice@example.com";
  static constexpr std::string_view kPassword = "correct horse";

  void SetUp() override {
    root_ = dir_.path() / "desk";
    env_ = isolated_env(root_);
    pipe_ = fmt::format("sarvo-e2e-{}", ::getpid());
    set_env(env_, "SARVO_PIPE", pipe_);
    start_server();
    fs::create_directories(sync_folder());
  }
  // The server keeps its store in the world's folder, so one started again
  // on the same port is the same server come back.
  void start_server(int port = 0) {
    server_.reset();
    server_ = std::make_unique<ServerProcess>(
        SARVO_TESTSERVER_PATH,
        account_options(kEmail, kPassword, {"--data", (dir_.path() / "server-data").string()}), dir_.path(), 60s,
        port);
  }
  // The other device: a second sign-in on the same account.
  core::sync::testing::WebDevice other_device() {
    auto session = core::sign_in(server_->url(), kEmail, kPassword, "test device", std::nullopt);
    EXPECT_TRUE(session) << (session ? "" : session.error().message());
    return core::sync::testing::WebDevice(*session, dir_.path() / "other");
  }
  // The console client on the service's own data folder and account.
  RunResult sarvo(std::vector<std::string> args) {
    Env env = env_;
    set_env(env, "SARVO_EMAIL", std::string(kEmail));
    set_env(env, "SARVO_PASSWORD", std::string(kPassword));
    args.insert(args.begin(), {"--server", server_->url()});
    return run_program(SARVO_PATH, args, env, {}, 120s);
  }
  void TearDown() override {
    service_.reset();
    server_.reset();
  }

  fs::path data() const { return root_ / "data" / "Sarvo"; }
  fs::path sync_folder() const { return root_ / "home" / "Sync"; }

  // Starts the service and waits until it answers a status.
  void start_service(bool keyring) {
    service_ = std::make_unique<ServiceProcess>(root_, env_, keyring);
    ASSERT_TRUE(eventually([&] { return ask(syncd::Request::Status{}, 2s).has_value(); }, 30s)) << service_log();
  }
  // Asks for shutdown and waits for the process to end.
  int stop_service() {
    auto reply = ask(syncd::Request::Shutdown{});
    EXPECT_TRUE(reply && *reply == syncd::Response{syncd::Response::Ok{}});
    const int code = service_->wait_exit(15s);
    service_.reset();
    return code;
  }

  std::expected<syncd::Response, syncd::ExchangeError> ask(const syncd::Request::Variant& request,
                                                           std::chrono::milliseconds timeout = 30s) {
    return syncd::request_exchange(root_ / "run" / "sarvo", pipe_, syncd::Request{request}, timeout);
  }
  syncd::DaemonStatus status() {
    auto reply = ask(syncd::Request::Status{});
    EXPECT_TRUE(reply) << reply.error().message();
    if (!reply) return {};
    const auto* s = std::get_if<syncd::Response::Status>(&reply->value);
    EXPECT_NE(s, nullptr);
    return s ? s->status : syncd::DaemonStatus{};
  }
  syncd::Response reply_to(const syncd::Request::Variant& request) {
    auto reply = ask(request);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : syncd::Response{syncd::Response::Error{"no reply"}};
  }
  syncd::Response login(bool remember, std::string email = std::string(kEmail)) {
    return reply_to(syncd::Request::Login{server_->url(), std::move(email), std::string(kPassword), std::nullopt, remember});
  }

  std::string service_log() const { return daily_logs(data()); }

  // Whether the keyring (started anew on its files) holds an item with this
  // instance id.
  bool keyring_holds(const std::string& instance) {
    ServiceProcess::write_bus_config(root_);
    Env env = env_;
    set_env(env, "PATH", std::string("/usr/bin:/bin"));
    const std::string script =
        ServiceProcess::keyring_script(true) +
        fmt::format("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                    "--method org.freedesktop.Secret.Service.SearchItems \"{{'instance': '{}'}}\"",
                    instance);
    const RunResult r = run_program("/usr/bin/dbus-run-session",
                                    {"--config-file=" + (root_ / "bus.conf").string(), "--", "/bin/sh", "-c", script},
                                    env, {}, 30s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out.find("/collection/") != std::string::npos;
  }

  TempDir dir_;
  fs::path root_;
  Env env_;
  std::string pipe_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<ServiceProcess> service_;
};

inline const syncd::Response kOk{syncd::Response::Ok{}};

}  // namespace sarvo::e2e
