// The status screen's share of a frame: lays out and renders (to draw lists,
// no GPU) the status screen with a snapshot from the middle of a first sync of
// 20,000 files (progress with the current file and bytes, twelve recent
// records, seven problems), FRAMES times (default 5000). Prints one line: the
// mean and the 99th percentile per frame in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/src/progress.h"
#include "tests/ui_headless.h"
#include "ui/src/app_state.h"
#include "ui/src/screens_status.h"

int main() {
  using namespace sarvo;
  const char* frames_env = std::getenv("FRAMES");
  const int frames = frames_env ? std::max(1, std::atoi(frames_env)) : 5000;
  testing::HeadlessUi ui;
  ui::AppState app;
  auto& s = app.snapshot;
  s.logged_in_as = "bench@example.com";
  s.syncing_path = s.saved_path = "/home/bench/Sarvo";
  s.sync_status = syncd::SyncStatus::syncing;
  const std::uint64_t now = core::now_unix_secs();
  s.progress = syncd::ProgressInfo{"Uploading", 8'000, 20'000, "dir012/sub0345/file008123.bin", 2'048, 4'096, 1, 500,
                                   now - 120};
  for (int i = 0; i < 12; ++i)
    s.recent.push_back({now - i, syncd::ActivityKind::uploaded, fmt::format("dir{:03d}/sub{:04d}/file{:06d}.bin", i, i, i),
                        std::nullopt});
  for (int i = 0; i < 7; ++i)
    s.problems.push_back({now, syncd::ActivityKind::error, fmt::format("dir{:03d}/refused{:02d}.bin", i, i),
                          "server error 400 bad_request: That is not allowed."});
  s.last_check = now;
  app.folder_path = *s.saved_path;
  app.screen = ui::Screen::StatusScreen;

  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    s.progress->done = 8'000 + static_cast<std::uint32_t>(i % 1'000);  // the counts move every frame
    const auto start = std::chrono::steady_clock::now();
    ui.frame([&] { ui::draw_status_screen(app); });
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  double sum = 0;
  for (double m : micros) sum += m;
  std::sort(micros.begin(), micros.end());
  std::printf("status screen frame (layout and draw lists, no GPU): mean %.0f us, p99 %.0f us over %d frames\n",
              sum / frames, micros[static_cast<std::size_t>(frames * 0.99)], frames);
}
