// sarvo-syncd: the background service's entry. Takes the single-instance
// lock, hands over from an older service on the legacy name, opens the
// listener, builds the shared state, starts the service threads and runs the
// main loop. Also the clean-up run "--uninstall" [--remove-data]. Every way
// out ends with exit code 0.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/src/paths.h"
#include "platform/instance_lock.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "platform/session_bus.h"
#include "syncd/src/daemon_state.h"
#include "syncd/src/log.h"
#include "syncd/src/pipe_server.h"
#include "syncd/src/pipe_transport.h"
#include "syncd/src/protocol.h"
#include "syncd/src/session_restore.h"
#include "syncd/src/settings.h"
#include "syncd/src/shell.h"
#include "syncd/src/tray.h"

namespace sarvo::syncd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long one exchange with an older service may take: a frozen one that
// accepts and never answers counts as absent after this.
constexpr std::chrono::milliseconds kProbeTimeout{5000};
constexpr std::chrono::milliseconds kHandOverProbe{500};
constexpr std::chrono::seconds kHandOverWindow{60};
constexpr int kListenAttempts = 25;
constexpr std::chrono::milliseconds kListenRetry{200};

void log_panic(std::string_view description) {
  write_log(fmt::format("internal error (panic): {}", log_escape(description)));
}

[[noreturn]] void on_terminate() {
  std::string what = "terminate called without an active exception";
  if (const auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "an unknown exception";
    }
  }
  log_panic(what);
  std::abort();
}

bool timed_out(const ExchangeError& e) { return e.socket.kind == platform::LocalSocketError::Kind::TimedOut; }

std::optional<Response> probe_legacy(const Request& request) {
  auto answer = ipc_request(kLegacyPipeName, request, kProbeTimeout);
  if (answer) return *answer;
  if (timed_out(answer.error()))
    write_log(fmt::format("the service on the legacy name did not answer within {} s; going on without it",
                          kProbeTimeout.count() / 1000));
  return std::nullopt;
}

// False when an older service on the legacy name did not go away.
bool hand_over_from_legacy() {
  if (!legacy_name_allowed()) return true;
  if (!probe_legacy(Request{Request::Status{}})) return true;
  write_log("an older Sarvo background service is running: asking it to quit");
  (void)ipc_request(kLegacyPipeName, Request{Request::Shutdown{}}, kProbeTimeout);
  const auto deadline = std::chrono::steady_clock::now() + kHandOverWindow;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kHandOverProbe);
    if (!probe_legacy(Request{Request::Status{}})) {
      write_log("the older background service has quit");
      return true;
    }
  }
  write_log("syncd not started: the older background service did not quit (quit it from its tray icon)");
  return false;
}

std::optional<platform::LocalListener> open_listener(const std::string& name) {
  std::string last_error;
  for (int attempt = 0; attempt < kListenAttempts; ++attempt) {
    auto listener = listen_pipe(name);
    if (listener) return std::move(*listener);
    if (listener.error().kind == platform::LocalSocketError::Kind::BadName) {
      write_log(fmt::format("syncd not started: {}", listener.error().message()));
      return std::nullopt;
    }
    last_error = listener.error().message();
    std::this_thread::sleep_for(kListenRetry);
  }
  write_log(fmt::format("syncd not started: could not open the pipe {}: {}", log_escape(name), last_error));
  return std::nullopt;
}

// The clean-up run: every step's failure is ignored and the next one runs.
void uninstall(bool remove_data) {
  const fs::path data = core::data_dir();
  const Settings settings = load_settings(data);
  if (settings.local_path) (void)unpin_quick_access(*settings.local_path);
  (void)remove_autostart();
  if (!remove_data) return;
  log_out_remembered_device(data);
  std::error_code ignored;
  fs::remove_all(data, ignored);  // links inside are removed, never followed
}

// The service threads, each detached with its own reference to the state:
// the pipe listener, the session restore and the account refresh.
void start_service_threads(const std::shared_ptr<DaemonState>& state, platform::LocalListener listener) {
  std::thread(ipc_listener, std::move(listener), state).detach();
  std::thread([state] { restore_session(state); }).detach();
  std::thread([state] { account_refresh_loop(state); }).detach();
}

int service_main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto has = [&](std::string_view a) { return std::ranges::find(args, a) != args.end(); };
  if (has("--uninstall")) {
    uninstall(has("--remove-data"));
    return 0;
  }
  std::set_terminate(on_terminate);
  platform::ignore_sigpipe();
  platform::start_own_session();
  const fs::path data = core::data_dir();
  (void)core::ensure_data_dir(data);  // a failure shows in what needs the folder
  const std::string id = core::instance_id();

  // The data folder alone decides who runs: the lock lies in it, whatever the
  // session's runtime folder is. A lock that cannot be made is no reason to stop.
  auto lock = platform::InstanceLock::try_acquire(data / "run", "sarvo-syncd-" + id);
  if (!lock && lock.error().kind == platform::LocalSocketError::Kind::Held) {
    write_log("syncd not started: another Sarvo background service is already running for this user");
    return 0;
  }
  write_log("syncd starting");
  // Before the notifications, the keyring or a toolkit make the shared bus
  // connection: held here, the bus going away no longer ends the service.
  if (!platform::hold_session_bus()) write_log("no session bus: desktop notifications and the keyring are unavailable");
  if (!hand_over_from_legacy()) return 0;
  auto listener = open_listener(pipe_name());
  if (!listener) return 0;
  auto state = std::make_shared<DaemonState>();
  start_service_threads(state, std::move(*listener));
  if (lock) {
    // Held until the process ends; the kernel releases it then.
    static std::optional<platform::InstanceLock> held;
    held = std::move(*lock);
  }
  tray_main(std::move(state));
}

}  // namespace
}  // namespace sarvo::syncd

int main(int argc, char** argv) { return sarvo::syncd::service_main(argc, argv); }
