// The --data folder: the server's state (accounts, sessions, nodes) in one JSON
// file, its secret, and the blob folder; and the writer that keeps the state
// file up to date. Used by TestServer.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace sarvo::testserver {

// Creates the folder (and its blob folder) when missing.
[[nodiscard]] std::expected<void, std::string> prepare_data_dir(const std::filesystem::path& dir);
[[nodiscard]] std::filesystem::path blob_dir(const std::filesystem::path& dir);
// The stored state, nullopt when there is none yet; a damaged file is an error.
[[nodiscard]] std::expected<std::optional<nlohmann::json>, std::string> read_state(
    const std::filesystem::path& dir);
// Replaces the state file crash-safely (written beside it, flushed, renamed over it).
[[nodiscard]] std::expected<void, std::string> write_state(const std::filesystem::path& dir,
                                                           const nlohmann::json& state);
// The server's 32-byte secret (made-up sign-in parameters, pre-signed addresses),
// made once and then kept, so both stay the same across restarts.
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, std::string> load_or_make_secret(
    const std::filesystem::path& dir);

struct StateToWrite {
  nlohmann::json state;
  std::vector<std::string> retired;  // blob namespaces no node of `state` names
};

// Writes the state file on a thread of its own, at most once a second and once
// more at stop(): rewriting the whole file after every change made an upload of
// n files cost O(n²). A change that finds the last write a second old or more is
// written at once.
//
// What survives a SIGKILL: the state file always holds one whole state, the one
// of the last write that finished; a change is in it once a write that began
// after the change was answered has finished: about a second plus the write's
// own time. Changes answered in that last stretch before the kill are lost. The
// blobs of nodes removed by such a lost change are still there, because `done`
// removes them only after the write that no longer names them; blobs that no
// node of the stored state names are litter, removed at the next start.
class StateWriter {
 public:
  // take: the state to write now (called on the writer's thread);
  // done: called with what a written state let go.
  StateWriter(std::filesystem::path dir, std::function<StateToWrite()> take,
              std::function<void(const std::vector<std::string>&)> done,
              std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~StateWriter();  // stop()
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Notes that the state changed. Cheap, from any thread (even under the lock `take` takes).
  void note_change();
  // Writes what changed since the last write, if anything, and stops the thread.
  void stop();

 private:
  void run();
  void write_once();

  const std::filesystem::path dir_;
  const std::function<StateToWrite()> take_;
  const std::function<void(const std::vector<std::string>&)> done_;
  const std::chrono::milliseconds interval_;
  std::vector<std::string> unreleased_;  // retired by writes that failed; writer thread only
  std::mutex mu_;
  std::condition_variable cv_;
  bool dirty_ = false;     // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace sarvo::testserver
