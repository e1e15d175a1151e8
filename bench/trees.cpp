// How long the three views of a pass take to build for a large folder, and how
// much memory they need: a folder of 100,000 files in 1,000 folders, a
// matching web tree in a local test server (its own process), the local scan
// next to `find` on the same warm folder, a 100,000-entry state file loaded
// and saved, the web tree from the changes feed and from the saved remote
// cache, and the peak memory of a fresh process holding all three views.
//
//   cmake --build build && cmake --build build --target bench_trees
//   build/bench_trees [--items N] [--folders N] [--keep]
//
// The test server program is taken from beside this one, or from the
// variable SARVO_TESTSERVER.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/crypto.h"
#include "core/src/session.h"
#include "core/src/sync_engine/ignore.h"
#include "core/src/sync_engine/local_scan.h"
#include "core/src/sync_engine/state.h"
#include "core/src/sync_engine/web_tree.h"
#include "platform/env.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace sarvo::core;
using namespace sarvo::core::sync;

namespace {

// The server's --account argument, the sign-in, the saved state and the inserted nodes use this
// same account, so a change here reaches them together.
constexpr std::string_view kEmail = "bench@example.com";
constexpr std::string_view kPassword = "bench password";

using Clock = std::chrono::steady_clock;

// Returns the fastest run, not the mean, because other load on the machine can only make a run
// slower. The work is repeated as it stands, so it must start from the same conditions each time.
double seconds_of(const std::function<void()>& work, int runs) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Takes the field with its colon, such as "VmRSS:". The number is parsed from the character after
// the colon; stoull skips the padding and stops at the unit. A field that is not found gives 0.
std::uint64_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

// The local folders and the web nodes both take their names from these two helpers, which is what
// makes the trees match. The folder name also serves as the folder's node id on the server.
std::string folder_name(std::size_t i) { return fmt::format("d{:04}", i); }
std::string file_name(std::size_t i) { return fmt::format("f{:06}.txt", i); }

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "trees: " << what << "\n";
  std::exit(1);
}

std::shared_ptr<UserSession> signed_in(const std::string& url) {
  auto session = sign_in(url, kEmail, kPassword, "bench", std::nullopt);
  if (!session) fail("sign-in: " + session.error().message());
  return *session;
}

// Forgets the peak so far, so that the next phase's own peak can be read.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The measuring child: a fresh process that builds what a pass holds at once,
// with the peak of each step over what the process held before it.
int measure(const std::string& url, const fs::path& folder, const fs::path& state_path, std::size_t items) {
  // Signing in comes before the first reading, so the session's memory counts as the starting
  // point and not as part of a view.
  auto session = signed_in(url);
  const std::uint64_t start_kib = status_kib("VmRSS:");
  // Reads the resident size, resets the peak, runs the step and then reads both again; resetting
  // any later would lose part of the step's own peak. With 100,000 items, a peak 30,000 KiB above
  // the start prints as 307 bytes per item. Memory kept is floored at 0, since the unsigned
  // difference would wrap if the process shrank.
  auto phase = [&](std::string_view name, const std::function<void()>& work) {
    const std::uint64_t before = status_kib("VmRSS:");
    reset_peak();
    work();
    const std::uint64_t peak = status_kib("VmHWM:");
    const std::uint64_t after = status_kib("VmRSS:");
    std::cout << fmt::format("  {}: peak {:.0f} bytes per item above the step's start, {:.0f} kept\n", name,
                             (peak - before) * 1024.0 / items, (after > before ? after - before : 0) * 1024.0 / items);
    return peak;
  };
  // These live outside the steps so that each view stays in memory while the next is built. The
  // last peak therefore covers all three together.
  std::expected<BaseState, StateError> base;
  LocalScan scan;
  ScanOutput out;
  std::expected<WebTree, SyncError> tree;
  std::uint64_t peak_kib = 0;
  // In the pass's order, each map taking the keys of the paths the earlier ones hold.
  peak_kib = std::max(peak_kib, phase("state file", [&] {
    base = load_base_state(state_path, session->email, session->client.base_url);
  }));
  // The next step dereferences base, so a failed load has to end the run here.
  if (!base) fail(base.error().message());
  peak_kib = std::max(peak_kib, phase("web tree from the saved cache", [&] {
    tree = load_web_tree(*session, state_path, true, {}, {}, nullptr, PathKeys(base->entries));
  }));
  if (!tree) fail(tree.error().message());
  peak_kib = std::max(peak_kib, phase("local scan", [&] {
    if (auto r = scan_local(folder, "", {}, {}, scan, out, nullptr, PathKeys(*tree, base->entries)); !r)
      fail(r.error().message());
  }));
  // The total is given twice per item: once for the whole process, and once without the memory the
  // signed-in process had before any view was loaded.
  std::cout << fmt::format(
      "peak memory: {:.1f} MiB with {} base entries, {} scanned items and {} web items held at once\n"
      "  = {:.0f} bytes per tracked item, {:.0f} above the signed-in process's {:.1f} MiB\n",
      peak_kib / 1024.0, base->entries.size(), scan.size(), tree->size(), peak_kib * 1024.0 / items,
      (peak_kib - start_kib) * 1024.0 / items, start_kib / 1024.0);
  return 0;
}

// A plain record of the running server. Nothing stops the process when it is destroyed; main does
// that with the pid, which stays text because it only goes into a kill command.
struct Server {
  std::string url;
  std::string pid;
};

// A non-empty SARVO_TESTSERVER wins and is returned without a check that the file exists. Only the
// program looked for beside this one is checked.
fs::path server_program() {
  if (auto given = sarvo::platform::get_env("SARVO_TESTSERVER"); given && !given->empty()) return *given;
  const auto self = sarvo::platform::program_path();
  if (!self) fail("cannot find this program");
  const fs::path beside = self->parent_path() / "sarvo-testserver";
  if (!fs::exists(beside)) fail(beside.string() + " is missing: build the test server first");
  return beside;
}

// Starts the server in the background through the shell. Port 0 lets the system pick a free port,
// so the address has to be read from the first line the server prints into its output file.
Server start_server(const fs::path& work) {
  const fs::path out = work / "server.out";
  const fs::path pid = work / "server.pid";
  const std::string command = fmt::format(
      "'{}' --listen 127.0.0.1:0 --test-control --account '{}:{}:pbkdf2' > '{}' 2>&1 & echo $! > '{}'",
      server_program().string(), kEmail, kPassword, out.string(), pid.string());
  // The status is that of the shell's last command, the echo. A server that does not come up is
  // noticed by the wait below, which gives it about 10 s (100 tries, 100 ms apart).
  if (std::system(command.c_str()) != 0) fail("cannot start the test server");
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(out);
    std::string line;
    if (std::getline(in, line) && line.starts_with("listening on ")) {
      // The pid file is already complete, because system() returned only after the shell had run
      // its echo.
      std::ifstream p(pid);
      Server s;
      s.url = line.substr(std::string_view("listening on ").size());
      std::getline(p, s.pid);
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  fail("the test server did not start");
}

// Fills the account through the server's test route, which is why start_server passes
// --test-control. The folders go in first, on this thread, so every file's parent exists before
// eight threads insert the files.
void populate_server(const UserSession& session, std::size_t folders, std::size_t items) {
  // Sealed once and shared by every file node, which saves a seal per file; no file content is
  // uploaded here.
  const std::string wrapped = seal_b64(session.master_key, std::string(32, 'k'));
  auto insert = [&](const std::string& id, const std::optional<std::string>& parent, bool folder,
                    const std::string& name) {
    nlohmann::json meta = {{"name", name}, {"mtime", 1'700'000'000'000}};
    if (!folder) {
      meta["mime"] = "text/plain";
      // The same ten bytes that main writes into each local file.
      meta["size"] = 10;
    }
    nlohmann::json node = {{"id", id}, {"type", folder ? "folder" : "file"},
                           {"meta", seal_b64(session.master_key, json_compact(meta))}};
    node["parent_id"] = parent ? nlohmann::json(*parent) : nlohmann::json(nullptr);
    if (!folder) {
      node["wrapped_key"] = wrapped;
      node["size"] = 38;
      // 8 << 20 is 8,388,608 bytes, so each of these small files fits in a single chunk.
      node["chunk_size"] = 8 << 20;
      node["chunk_count"] = 1;
    }
    // This also runs on the worker threads, where a failure ends the whole process and not just
    // that thread.
    auto done = post_json(session.client, "/__test/nodes/insert", {{"email", kEmail}, {"node", node}});
    if (!done) fail("inserting a node: " + done.error().message());
  };
  for (std::size_t f = 0; f < folders; ++f) insert(folder_name(f), std::nullopt, true, folder_name(f));
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&] {
      // fetch_add hands each index to exactly one worker, and a worker stops at its first index
      // past the end. With 1,000 folders, item 2345 becomes f002345.txt in d0345, the same place
      // main gives it on disk.
      for (std::size_t i; (i = next.fetch_add(1)) < items;)
        insert(fmt::format("n{:06}", i), folder_name(i % folders), false, file_name(i));
    });
  // The workers hold references to next and insert, so they must finish before this function
  // returns.
  for (auto& w : workers) w.join();
}

}  // namespace

// Runs in two roles. Started by a user, it builds the folder, times the scan, the state file and
// the web tree, and then starts itself again with --measure; that child only reports memory. The
// order matters: the state file is built from the scan, and the cache timings need a remote cache
// that an earlier load_web_tree has saved.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::size_t items = 100'000;
  std::size_t folders = 1'000;
  bool keep = false;
  // The order here must match the command line put together near the end of main: address, folder,
  // state file, item count.
  if (args.size() == 5 && args[0] == "--measure")
    return measure(args[1], args[2], args[3], std::stoull(args[4]));
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--items" && i + 1 < args.size()) items = std::stoull(args[++i]);
    else if (args[i] == "--folders" && i + 1 < args.size()) folders = std::stoull(args[++i]);
    else if (args[i] == "--keep") keep = true;
    else fail("usage: trees [--items N] [--folders N] [--keep]");
  }
  // At least one folder, because item numbers are taken modulo this count, and no more folders
  // than items, so that none stays empty. With --items 50 and the default 1,000 folders, 50 are
  // made.
  folders = std::max<std::size_t>(1, std::min(folders, items));

  // The random number keeps runs apart, so one does not scan or delete another's files.
  const fs::path work = sarvo::platform::temp_dir() / fmt::format("sarvo-bench-trees-{}", std::random_device{}());
  const fs::path folder = work / "sync";
  const fs::path state_path = work / "state" / "pair-0123456789abcdef.json";
  fs::create_directories(folder);
  fs::create_directories(state_path.parent_path());

  std::cout << fmt::format("building {} files in {} folders under {}\n", items, folders, folder.string());
  for (std::size_t f = 0; f < folders; ++f) fs::create_directory(folder / folder_name(f));
  for (std::size_t i = 0; i < items; ++i)
    std::ofstream(folder / folder_name(i % folders) / file_name(i), std::ios::binary) << "0123456789";

  // Local scan next to find on the same warm folder.
  const std::string find = fmt::format("find '{}' -printf '%s %T@\\n' > /dev/null", folder.string());
  // This untimed run warms the file system cache for both contestants and shows that find works
  // here, since the timed runs ignore its result.
  if (std::system(find.c_str()) != 0) fail("find failed");
  const double find_s = seconds_of([&] { (void)std::system(find.c_str()); }, 5);
  std::size_t scanned = 0;
  // Fresh maps in each run make it a full scan. They are destroyed inside the timed function, so
  // freeing them is part of the figure.
  const double scan_s = seconds_of([&] {
    LocalScan scan;
    ScanOutput out;
    if (auto r = scan_local(folder, "", {}, {}, scan, out, nullptr); !r) fail(r.error().message());
    scanned = scan.size();
  }, 5);
  std::cout << fmt::format("local scan: {:.3f} s for {} items; find: {:.3f} s; ratio {:.2f} (target at most 2)\n",
                           scan_s, scanned, find_s, scan_s / find_s);

  // The state file of a folder that size.
  LocalScan scan;
  ScanOutput out;
  if (auto r = scan_local(folder, "", {}, {}, scan, out, nullptr); !r) fail(r.error().message());
  BaseState state;
  state.version = 1;
  state.account = std::string(kEmail);
  std::size_t n = 0;
  // Braces evaluate their values from left to right, so n has already been raised when the third
  // value reads it: the first entry gets the id n000000 and the number 1.
  for (const auto& [path, item] : scan)
    state.entries[path] = BaseEntry{fmt::format("n{:06}", n++), item.is_dir, n, "v2:0123456789abcdef",
                                    item.mtime_ms, item.size};
  const double save_s = seconds_of([&] {
    if (auto r = save_base_state(state_path, state); !r) fail(r.error().message());
  }, 3);
  std::size_t loaded = 0;
  const double load_s = seconds_of([&] {
    auto r = load_base_state(state_path, kEmail, "");
    if (!r) fail(r.error().message());
    loaded = r->entries.size();
  }, 3);
  std::cout << fmt::format("state file ({:.1f} MB, {} entries): load {:.3f} s, save {:.3f} s (target under 1 s each)\n",
                           fs::file_size(state_path) / 1e6, loaded, load_s, save_s);

  // The web tree, from a test server in its own process.
  const Server server = start_server(work);
  auto session = signed_in(server.url);
  // The address is known only now. The state is saved again with it and the session's email
  // because the measuring child loads the file by these two values.
  state.server = server.url;
  state.account = session->email;
  if (auto r = save_base_state(state_path, state); !r) fail(r.error().message());
  const auto populate_start = Clock::now();
  populate_server(*session, folders, items);
  std::cout << fmt::format("web tree of {} nodes made in the test server in {:.1f} s\n", items + folders,
                           std::chrono::duration<double>(Clock::now() - populate_start).count());
  std::size_t web_items = 0;
  // The false argument has the tree built from the changes feed, and it is timed once. The runs
  // after it pass true to start from the saved cache.
  const double feed_s = seconds_of([&] {
    auto tree = load_web_tree(*session, state_path, false, {}, {});
    if (!tree) fail(tree.error().message());
    web_items = tree->size();
  }, 1);
  const double cache_s = seconds_of([&] {
    auto tree = load_web_tree(*session, state_path, true, {}, {});
    if (!tree) fail(tree.error().message());
    web_items = tree->size();
  }, 3);
  const double read_cache_s = seconds_of([&] {
    // An empty result would mean that the cache was turned down, and the time would then measure
    // nothing.
    auto cache = load_remote_cache(state_path, session->email, session->client.base_url, true, now_unix_secs());
    if (cache.nodes.empty()) fail("the saved remote cache was not reused");
  }, 3);
  std::cout << fmt::format(
      "web tree ({} items): from the changes feed {:.3f} s; from the saved remote cache ({:.1f} MB) {:.3f} s "
      "(target under 1 s), of which reading the cache file {:.3f} s\n",
      web_items, feed_s, fs::file_size(remote_cache_path(state_path)) / 1e6, cache_s, read_cache_s);

  // A new process is needed because this one still holds its own scan and state, which would blur
  // the memory figures.
  const auto self = sarvo::platform::program_path();
  if (!self) fail("cannot find this program");
  const std::string child = fmt::format("'{}' --measure '{}' '{}' '{}' {}", self->string(), server.url,
                                        folder.string(), state_path.string(), items);
  // The child writes to the same output, so lines still buffered here would otherwise appear after
  // its own.
  std::cout.flush();
  // The status is only kept for now, so the server is stopped and the folder removed even when the
  // child failed.
  const int child_rc = std::system(child.c_str());

  (void)std::system(fmt::format("kill {} 2>/dev/null", server.pid).c_str());
  if (!keep) fs::remove_all(work);
  else std::cout << "kept " << work.string() << "\n";
  // system() returns a wait status and not an exit code, hence the mapping to 0 or 1.
  return child_rc == 0 ? 0 : 1;
}
