/*
 * Tells a caller that something below a folder has changed, without saying what. open places an
 * inotify watch on the folder and on each folder it can reach below; wait then sleeps in poll on
 * the inotify descriptor and on an eventfd that stop writes to. Each batch of events passes
 * through Impl::handle, which keeps the set of watches in step with folders that appear or vanish.
 * Once the watch has ended or been stopped, the result is stored and later waits return it at
 * once. Impl has no lock: stop is the call meant for another thread.
 */
#include "platform/watcher.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace sarvo::platform {

namespace fs = std::filesystem;

namespace {

// What a folder's watch reports: names made, removed or moved, contents
// written, times changed.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// One event takes at most 16 + 256 = 272 bytes with the longest file name, so a read has room for
// at least 240 events.
constexpr std::size_t kBufferSize = 64 * 1024;

// For inotify_add_watch, ENOSPC means the user's watch limit and not a full disk; message adds a
// hint because the system's own text suggests the latter.
WatchError watch_error(std::string call, int code) {
  return WatchError{std::move(call), code, code == ENOSPC};
}

}  // namespace

std::string WatchError::message() const {
  std::string text = fmt::format("{}: {}", call, std::error_code(code, std::generic_category()).message());
  if (limit_reached) text += " (the limit of folder watches is reached; see fs.inotify.max_user_watches)";
  return text;
}

// Owns both descriptors, so an early error return in open closes whatever was already opened.
struct FolderWatcher::Impl {
  int inotify_fd = -1;
  int stop_fd = -1;
  int root_wd = -1;
  fs::path root;
  std::unordered_map<int, fs::path> folders;  // watcher thread only (and open)
  std::optional<Wait> finished;               // watcher thread only
  // Events are read in place through a cast pointer, so the buffer needs their alignment; the
  // kernel pads names to keep the following events aligned too.
  alignas(inotify_event) std::array<char, kBufferSize> buffer{};

  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Watches one folder; a folder that went away or cannot be read is
  // skipped. Only running out of watches (or of memory) is an error.
  std::expected<bool, WatchError> add(const fs::path& folder) {
    // Adding a folder that is already watched returns the same descriptor, so walking a tree again
    // makes no duplicates.
    const int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), kWatchMask);
    if (wd < 0) {
      if (errno == ENOSPC || errno == ENOMEM) return std::unexpected(watch_error("inotify_add_watch " + folder.string(), errno));
      return false;
    }
    folders[wd] = folder;  // a moved folder keeps its watch: only the path changes
    return true;
  }

  // Watches the folder and, after that, every folder found below it, so that
  // nothing made while walking goes unseen.
  std::expected<void, WatchError> add_tree(const fs::path& top) {
    std::vector<fs::path> todo{top};
    while (!todo.empty()) {
      fs::path folder = std::move(todo.back());
      todo.pop_back();
      auto added = add(folder);
      if (!added) return std::unexpected(added.error());
      if (!*added) continue;
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // symlink_status does not follow links, so a link to a parent folder cannot make the walk
        // endless.
        if (it->symlink_status(type_ec).type() == fs::file_type::directory) todo.push_back(it->path());
      }
    }
    return {};
  }

  // Handles one batch of events; false when the watch has ended.
  bool handle(std::size_t length) {
    for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      // Moves on before any continue below can skip it. A name "new" is padded to 16 bytes, so its
      // record takes 16 + 16 = 32.
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        // Events were lost, among them perhaps new folders: walk it all again.
        if (auto added = add_tree(root); !added) return end_with(added.error().message());
        continue;
      }
      // Without its root the watcher has nothing left to report, so this ends it; the same events
      // on a subfolder do not.
      if (event->wd == root_wd && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)))
        return end_with("the folder was removed or moved");
      // The kernel has already dropped this watch, so its path must go too.
      if (event->mask & IN_IGNORED) {
        folders.erase(event->wd);
        continue;
      }
      if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && event->len > 0) {
        const auto parent = folders.find(event->wd);
        if (parent == folders.end()) continue;
        // Event name "b" on the watch of /data/a walks /data/a/b, including folders made inside it
        // before the watch was in place.
        if (auto added = add_tree(parent->second / event->name); !added) return end_with(added.error().message());
      }
    }
    return true;
  }

  // Returns false so that handle can pass it straight on as "ended".
  bool end_with(std::string reason) {
    finished = Wait{Outcome::Ended, std::move(reason)};
    return false;
  }
};

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderWatcher::~FolderWatcher() = default;

std::expected<std::unique_ptr<FolderWatcher>, WatchError> FolderWatcher::open(const fs::path& folder) {
  auto impl = std::make_unique<Impl>();
  impl->root = folder;
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return std::unexpected(watch_error("inotify_init1", errno));
  impl->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->stop_fd < 0) return std::unexpected(watch_error("eventfd", errno));
  impl->root_wd = ::inotify_add_watch(impl->inotify_fd, folder.c_str(), kWatchMask);
  // The root does not go through add, which would quietly skip a folder that is missing or
  // unreadable; here that is an error.
  if (impl->root_wd < 0) return std::unexpected(watch_error("inotify_add_watch " + folder.string(), errno));
  impl->folders[impl->root_wd] = folder;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    if (auto added = impl->add_tree(it->path()); !added) return std::unexpected(added.error());
  }
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

FolderWatcher::Wait FolderWatcher::wait() {
  auto& d = *impl_;
  if (d.finished) return *d.finished;
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{d.stop_fd, POLLIN, 0}, pollfd{d.inotify_fd, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      d.end_with(watch_error("poll", errno).message());
      return *d.finished;
    }
    // Tested before the inotify descriptor, so a stop wins over pending changes. The counter is
    // never read back, so a stop made before wait is still seen.
    if (fds[0].revents != 0) {
      d.finished = Wait{Outcome::Stopped, {}};
      return *d.finished;
    }
    if (fds[1].revents == 0) continue;
    bool any = false;
    // Reads until EAGAIN, which folds a burst of events into one Changed; this relies on the
    // descriptor being non-blocking.
    for (;;) {
      const ssize_t n = ::read(d.inotify_fd, d.buffer.data(), d.buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      // A read of zero bytes sets no errno, so EIO stands in for it.
      if (n <= 0) {
        d.end_with(watch_error("read inotify", n < 0 ? errno : EIO).message());
        return *d.finished;
      }
      any = true;
      if (!d.handle(static_cast<std::size_t>(n))) return *d.finished;
    }
    if (any) return Wait{Outcome::Changed, {}};
  }
}

void FolderWatcher::stop() {
  // An eventfd takes its value as exactly eight bytes.
  const std::uint64_t one = 1;
  // A full counter already means "stop"; nothing else can fail here.
  [[maybe_unused]] const auto written = ::write(impl_->stop_fd, &one, sizeof one);
}

// Reads the map without a lock, so it must not run while another thread is in wait.
std::size_t FolderWatcher::watch_count() const { return impl_->folders.size(); }

// Linux allows 15 characters plus the NUL and rejects longer names, so "folder-watcher-main"
// becomes "folder-watcher-".
void set_thread_name(std::string_view name) {
  const std::string text(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), text.c_str());
}

}  // namespace sarvo::platform
