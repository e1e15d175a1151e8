// What the service's runner costs while nothing happens and how fast it
// reacts, against the sarvo-testserver program on loopback: ITEMS small files
// (20,000 unless told) are synced first; then the CPU time and resident memory
// of this process (the runner and its watcher; the server runs apart) over
// IDLE seconds (120 unless told) with nothing changing; then, three times
// each, the time from a file's write in the folder to its node on the web, and
// from the console client's upload ending to the file in the folder.
//
//   cmake --build build --target bench_runner_reaction sarvo sarvo-testserver
//   build/bench_runner_reaction [items] [idle_seconds]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/src/api.h"
#include "core/src/paths.h"
#include "core/src/session.h"
#include "platform/env.h"
#include "syncd/src/daemon_state.h"
#include "syncd/src/sync_runner.h"
#include "tests/e2e/harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace sarvo;

namespace {

constexpr char kEmail[] = "bench@example.com";
constexpr char kPassword[] = "bench password";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

template <typename F>
double seconds_until(F done, std::chrono::seconds bound) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    if (std::chrono::steady_clock::now() - start > bound) fail("timed out");
    std::this_thread::sleep_for(20ms);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int items = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int idle = argc > 2 ? std::atoi(argv[2]) : 120;
  e2e::TempDir dir;
  platform::set_env("LOCALAPPDATA", (dir.path() / "local").string());
  e2e::ServerProcess server(SARVO_TESTSERVER_PATH, {"--account", fmt::format("{}:{}:pbkdf2", kEmail, kPassword)},
                         dir.path());
  auto session = core::sign_in(server.url(), kEmail, kPassword, "bench", std::nullopt);
  auto other = core::sign_in(server.url(), kEmail, kPassword, "bench other", std::nullopt);
  if (!session || !other) fail("sign-in failed");
  const fs::path folder = dir.path() / "Sync";
  for (int i = 0; i < items; ++i) {
    const fs::path sub = folder / fmt::format("d{:03}", i / 100);
    if (i % 100 == 0) fs::create_directories(sub);
    std::ofstream(sub / fmt::format("f{}.txt", i)) << "item " << i;
  }
  fs::create_directories(folder);

  auto state = std::make_unique<syncd::DaemonState>(core::data_dir(), server.url(), false);
  syncd::start_runner(*state, *session, folder.string(), core::sync::SyncMode::sync, {}, false, false, {});
  auto view = [&] {
    std::lock_guard lock(state->runner_slot_mu);
    return syncd::read_runner(*state->runner_slot, 12);
  };
  auto web_count = [&] {
    auto children = core::list_children((*other)->client, "root");
    return children ? children->size() : 0;
  };
  // Uploads so far, from the passes' own log lines (a pass that finds files
  // still settling reads "Up to date" too, so the status alone does not tell).
  auto uploaded = [&] {
    long total = 0;
    for (const auto& e : fs::directory_iterator(core::data_dir())) {
      if (!e.path().filename().string().starts_with("syncd-")) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        const auto at = line.find("] sync pass finished in ");
        if (at == std::string::npos) continue;
        const auto colon = line.find(": ", at);
        total += std::strtol(line.c_str() + colon + 2, nullptr, 10);
      }
    }
    return total;
  };
  const double first = seconds_until(
      [&] {
        const auto v = view();
        return uploaded() >= items && v.status == syncd::SyncStatus::idle && v.note == "Up to date";
      },
      3600s);
  std::printf("first sync of %d items: %.1f s\n", items, first);

  const double cpu0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  const double cpu = cpu_seconds() - cpu0;
  std::printf("idle %d s with %d items: CPU %.3f s (%.3f%% of one core; target < 0.5%%), resident %.1f MiB (target < 32)\n",
              idle, items, cpu, 100 * cpu / idle, rss_kib() / 1024.0);

  auto env = e2e::isolated_env(dir.path() / "cli");
  e2e::set_env(env, "SARVO_EMAIL", kEmail);
  e2e::set_env(env, "SARVO_PASSWORD", kPassword);
  for (int round = 0; round < 3; ++round) {
    const auto before = web_count();
    std::ofstream(folder / fmt::format("up{}.txt", round)) << "reaction " << round;
    const double up = seconds_until([&] { return web_count() > before; }, 120s);
    const fs::path source = dir.path() / fmt::format("down{}.txt", round);
    std::ofstream(source) << "from the web " << round;
    const auto r = e2e::run_program(SARVO_PATH, {"--server", server.url(), "upload", source.string()}, env);
    if (r.exit_code != 0) fail("upload failed: " + r.err);
    const double down = seconds_until([&] { return fs::exists(folder / source.filename()); }, 120s);
    std::printf("reaction %d: local write -> on the web %.2f s (target about 6); web upload -> in the folder %.2f s "
                "(target <= 11)\n",
                round + 1, up, down);
  }
  syncd::stop_runner(*state);
  (void)syncd::wait_for_idle(*state);
  std::fflush(stdout);
  std::_Exit(0);
}
