// Watching a folder tree for changes: the service's runner only needs to know
// that something below its folder changed, never what. One watch per folder
// (links are never followed); folders that appear are watched and then walked,
// so a tree made in one go is covered. A lost event queue counts as a change.
// One thread waits; stop() may be called from any other.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo::platform {

struct WatchError {
  std::string call;  // the call that failed, with the folder it was for
  int code = 0;      // errno
  bool limit_reached = false;  // the user's limit of watches (ENOSPC)

  // "{call}: {system text}", and for the watch limit a hint at
  // fs.inotify.max_user_watches.
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }
};

class FolderWatcher {
 public:
  enum class Outcome {
    Changed,  // something below the folder changed (or events were lost)
    Stopped,  // stop() was called
    Ended,    // the folder itself was removed or moved away, or watching failed
  };
  struct Wait {
    Outcome outcome = Outcome::Changed;
    std::string reason;  // Ended: why
  };

  // Watches the folder and every folder below it. Fails when the folder
  // cannot be watched, or when a watch below it cannot be added for want of
  // watches (the limit): a partial watch would miss changes unseen.
  [[nodiscard]] static std::expected<std::unique_ptr<FolderWatcher>, WatchError> open(
      const std::filesystem::path& folder);

  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;
  ~FolderWatcher();

  // Blocks until the next change, stop() or the end; reads and drops all
  // events queued at that moment, adding watches for new folders. After
  // Stopped or Ended every later call gives the same at once.
  [[nodiscard]] Wait wait();
  // Safe from any thread, also before or during wait().
  void stop();
  // Folders watched now; from the waiting thread, or while no wait runs.
  [[nodiscard]] std::size_t watch_count() const;

  struct Impl;

 private:
  explicit FolderWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Names the calling thread as the system shows it (at most 15 bytes kept).
void set_thread_name(std::string_view name);

}  // namespace sarvo::platform
