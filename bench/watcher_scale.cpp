// Start-up of the service's folder watcher on a large tree: the time to watch
// FOLDERS folders (10,000 unless told), the watches held and the memory the
// process holds before and after.
//
//   cmake --build build --target bench_watcher_scale
//   build/bench_watcher_scale [folders]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/watcher.h"

namespace fs = std::filesystem;

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("sarvo-bench-watch-" + std::to_string(rd()));
  // 100 folders of up to 100 each, two levels, as a photo library might be.
  int made = 0;
  for (int a = 0; made < folders; ++a) {
    fs::create_directories(root / std::to_string(a));
    ++made;
    for (int b = 0; b < 99 && made < folders; ++b, ++made) fs::create_directories(root / std::to_string(a) / std::to_string(b));
  }
  const long before = rss_kib();
  const auto start = std::chrono::steady_clock::now();
  auto watcher = sarvo::platform::FolderWatcher::open(root);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!watcher) {
    std::fprintf(stderr, "bench: %s\n", watcher.error().message().c_str());
    fs::remove_all(root);
    return 1;
  }
  std::printf("watcher start on %d folders: %.3f s, %zu watches, resident memory %+ld KiB (%.0f B/folder)\n", folders,
              secs, (*watcher)->watch_count(), rss_kib() - before,
              static_cast<double>(rss_kib() - before) * 1024 / folders);
  watcher->reset();
  fs::remove_all(root);
  return 0;
}
