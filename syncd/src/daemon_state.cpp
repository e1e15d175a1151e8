#include "syncd/src/daemon_state.h"

#include <cstdlib>
#include <thread>
#include <utility>

#include "core/src/paths.h"
#include "syncd/src/log.h"
#include "syncd/src/shell.h"

namespace sarvo::syncd {

DaemonState::DaemonState() : DaemonState(core::data_dir(), std::string(kDefaultServer), autostart_enabled()) {}

DaemonState::DaemonState(std::filesystem::path folder, std::string server, bool autostart_on)
    : data_folder(std::move(folder)),
      stopping(std::make_shared<std::atomic<std::uint32_t>>(0)),
      autostart(autostart_on),
      server_url(std::move(server)),
      settings(load_settings(data_folder)) {}

// A runner still in the slot at destruction is told to stop and joined here,
// so no thread outlives the state it was started for (tests build and drop
// states; the service itself never destroys its state).
DaemonState::~DaemonState() {
  std::optional<RunnerHandle> left;
  {
    std::lock_guard lock(runner_slot_mu);
    left = std::move(runner_slot);
    runner_slot.reset();
  }
  if (left) {
    left->flags->stop = true;
    if (left->thread.joinable()) left->thread.join();
  }
}

bool wait_for_idle(const DaemonState& state) {
  const auto deadline = std::chrono::steady_clock::now() + kIdleWait;
  if (state.stopping->load() == 0) return true;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kIdlePoll);
    if (state.stopping->load() == 0) return true;
  }
}

void quit_service(DaemonState& state) {
  write_log("shutting down");
  stop_runner(state);
  if (!wait_for_idle(state)) write_log("quitting with a transfer still in flight; it is redone next time");
  // The log keeps nothing buffered, so the lines are on disk already; static
  // destructors must not run under the threads that are still working.
  std::_Exit(0);
}

std::shared_ptr<core::UserSession> current_session(DaemonState& state) {
  std::lock_guard lock(state.session_mu);
  return state.current_session;
}

bool quit_requested(DaemonState& state) {
  std::lock_guard lock(state.quit_mu);
  return state.quit;
}

void request_quit(DaemonState& state) {
  std::lock_guard lock(state.quit_mu);
  state.quit = true;
}

}  // namespace sarvo::syncd
