// `sarvo sync` killed with SIGKILL at seeded random moments, over and over,
// while both sides keep changing (new files of one to three chunks, edits,
// deletions on each side), then left to run to the end. However the kills
// fell: the faultless passes settle, the sides agree, one more pass changes
// nothing, no content became two web nodes, no part file was ever sent as a
// user file, and every content still meant to exist does (in the folder, or
// on the web, trash included). The seed is printed; SARVO_KILL_SEED repeats a run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/fault_world.h"

namespace sarvo::e2e {
namespace {

constexpr int kMaxDelayMs = 5000;  // the longest wait before a kill
constexpr int kKills = 50;
constexpr std::uint64_t kChunk = 8'388'608;

class KillAnyMoment : public FaultWorld {
 protected:
  // Starts `sarvo sync` with its output thrown away.
  pid_t start_sync() {
    detail::ExecStrings strings(SARVO_PATH, {"--server", server_->url(), "sync", folder_.string()}, env_);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(strings.argv[0], strings.argv.data(), strings.envp.data());
      ::_exit(127);
    }
    return pid;
  }

  // A content of `size` bytes that no other write repeats.
  std::string content(std::uint64_t size) {
    std::string out = fmt::format("content {}\n", ++written_);
    std::mt19937_64 gen(written_);
    out.reserve(size);
    while (out.size() < size) out.push_back(static_cast<char>('a' + gen() % 26));
    return out;
  }
  // Files of several chunks met again without a saved entry are taken as one
  // by their size and time alone (their bytes are not fetched to compare), so
  // each write of one gets a size of its own: a rewrite of the same size
  // within the time slack, just after a kill, is what that rule cannot tell.
  std::uint64_t size_pick() {
    const std::uint64_t spread = rng_() % 4096;
    switch (rng_() % 6) {
      case 0: return kChunk + 1000 + spread;  // two chunks
      case 1: return (kSanitized ? kChunk + 5 : 2 * kChunk + 77) + spread;  // three chunks
      default: return 100 + rng_() % 5000;  // small
    }
  }
  // Each web write at its own time, as on a real device.
  std::int64_t web_time() { return 1'700'000'000'000 + static_cast<std::int64_t>(written_) * 1000; }
  template <class Map>
  std::string pick(const Map& m) {
    auto it = m.begin();
    std::advance(it, static_cast<long>(rng_() % m.size()));
    return it->first;
  }

  // One change on one side; `alive` keeps the contents that must exist.
  void change() {
    switch (rng_() % 6) {
      case 0: {  // new here
        const std::string path = fmt::format("L{}.bin", ++made_);
        const std::string c = content(size_pick());
        write(path, c);
        local_[path] = sha_of(c);
        alive_.insert(local_[path]);
        break;
      }
      case 1: {  // changed here (a file made here and still here)
        if (local_.empty()) return;
        const std::string path = pick(local_);
        if (!fs::exists(at(path))) return;
        const std::string c = content(size_pick());
        alive_.erase(local_[path]);
        write(path, c);
        local_[path] = sha_of(c);
        alive_.insert(local_[path]);
        break;
      }
      case 2: {  // new on the web
        const std::string path = fmt::format("W{}.bin", ++made_);
        const std::string c = content(size_pick());
        device_->put(path, c, web_time());
        web_[path] = sha_of(c);
        alive_.insert(web_[path]);
        break;
      }
      case 3: {  // changed on the web (a file made there and still there)
        if (web_.empty()) return;
        const std::string path = pick(web_);
        if (!device_->node_at(path)) return;
        const std::string c = content(size_pick());
        alive_.erase(web_[path]);
        device_->edit(path, c, web_time());
        web_[path] = sha_of(c);
        alive_.insert(web_[path]);
        break;
      }
      case 4: {  // deleted here (a web file that has come down)
        if (web_.empty()) return;
        const std::string path = pick(web_);
        if (fs::exists(at(path))) fs::remove(at(path));
        break;
      }
      case 5: {  // trashed on the web (a file sent up from here)
        if (local_.empty()) return;
        const std::string path = pick(local_);
        if (device_->node_at(path)) device_->trash(path);
        break;
      }
    }
  }

  std::mt19937 rng_;
  std::uint64_t written_ = 0;
  int made_ = 0;
  std::map<std::string, std::string> local_, web_;  // files made on each side → current content
  std::set<std::string> alive_;                     // contents that must exist at the end
};

TEST_F(KillAnyMoment, KillsAtRandomMomentsLoseNothingAndSendNothingTwice) {
  std::uint32_t seed = std::random_device{}();
  if (const char* given = std::getenv("SARVO_KILL_SEED")) seed = static_cast<std::uint32_t>(std::stoul(given));
  std::cout << "kill seed: " << seed << " (SARVO_KILL_SEED repeats it)" << std::endl;
  RecordProperty("kill_seed", std::to_string(seed));
  SCOPED_TRACE("kill seed " + std::to_string(seed));
  rng_.seed(seed);

  for (int i = 0; i < 4; ++i) change();
  // Kill moments are drawn over the length of the passes seen to end by
  // themselves, so they fall all over a pass whatever the machine's speed.
  double pass_ms = 200;
  int kills = 0, finished = 0;
  for (int attempt = 0; attempt < 4 * kKills && kills < kKills; ++attempt) {
    const auto delay = std::chrono::microseconds(
        static_cast<std::int64_t>(std::uniform_real_distribution<double>(0, pass_ms * 1000)(rng_)));
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = start_sync();
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - started < delay) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++kills;
    } else {
      ++finished;
      const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      pass_ms = std::min<double>(kMaxDelayMs, 0.6 * pass_ms + 0.4 * took);
    }
    change();
    if (rng_() % 3 == 0) change();
  }
  std::cout << kills << " kills, " << finished << " passes ended before their kill" << std::endl;
  RecordProperty("kills", kills);
  EXPECT_GE(kills, kKills);

  expect_settles(alive_, 6);
  // No part file was taken for a user file, on the web or as a synced entry.
  for (const auto& node : all_file_nodes()) {
    auto name = core::node_name(*session_, node.meta);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->find(".sarvo-part"), std::string::npos) << *name;
  }
  // No content lives in two web nodes: every write was unique.
  std::map<std::string, std::string> first_at;  // content → the first path holding it
  for (const auto& [path, item] : core::sync::testing::web_listing(*session_, dir_.path() / "scratch")) {
    if (item.is_dir) continue;
    const auto [at, fresh] = first_at.emplace(item.sha256, path);
    EXPECT_TRUE(fresh) << path << " and " << at->second << " hold the same content: sent twice";
  }
}

}  // namespace
}  // namespace sarvo::e2e
