// Four transfer workers at full tilt against the in-process test server, built
// to be run under ThreadSanitizer as well: uploads and downloads of files of
// several chunks share the workers while a reader polls the progress object
// and takes its events, and failing chunk sends and completions push uploads
// through the pending-upload registry from several threads at once. A second
// phase retries what failed. At the end every name is one web node with the
// right content and every download is on disk intact.
#include "core/src/sync_engine/parallel.h"

#include <atomic>
#include <iostream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/item_world.h"

namespace sarvo::core::testing {
namespace {

using sync::TransferJob;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kFilesEachWay = 8;  // the sanitizers are slow; the race window is the same
#else
constexpr int kFilesEachWay = 16;
#endif
// The first two files each way span two chunks, so chunks are sealed and
// opened beside their neighbours' transfers; the rest are small.
constexpr int kLargeFiles = 2;

class TransferStress : public ItemWorld {
 protected:
  // Runs the jobs with a reader thread polling progress and taking events.
  void run(const std::vector<TransferJob>& jobs) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop.load()) {
        if (const auto info = progress_->info()) {
          EXPECT_LE(info->done, info->total);
        }
        for (auto& event : progress_->take_events()) taken_.push_back(std::move(event));
        std::this_thread::yield();
      }
    });
    sync::run_transfers(*session_, folder(), options_, jobs, web_, {}, base_, report_, progress_.get(),
                        nullptr);
    stop = true;
    reader.join();
    for (auto& event : progress_->take_events()) taken_.push_back(std::move(event));
  }

  static std::string content_of(std::string_view kind, int i) {
    const std::uint64_t size = i < kLargeFiles ? kChunkSize + 1000 : 3000;
    return std::string(size + 97 * static_cast<std::uint64_t>(i), static_cast<char>('a' + i % 26)) +
           fmt::format("{} {}", kind, i);
  }

  sync::WebTree web_;
  sync::SyncOptions options_;
  sync::BaseState base_;
  sync::SyncReport report_;
  std::shared_ptr<SyncProgress> progress_ = std::make_shared<SyncProgress>();
  std::vector<ActivityEvent> taken_;  // reader thread only, until joined
};

TEST_F(TransferStress, FourWorkersWithFailingChunksAndCompletions) {
  std::vector<TransferJob> jobs;
  std::map<std::string, std::string> want;  // relative path → content
  for (int i = 0; i < kFilesEachWay; ++i) {
    const std::string down = fmt::format("down{}.bin", i);
    web_[down] = item(web_file(down, content_of("down", i)));
    want[down] = content_of("down", i);
    const std::string up = fmt::format("up{}.bin", i);
    put(sync_ / up, content_of("up", i));
    want[up] = content_of("up", i);
    auto info = platform::entry_info(sync_ / up, false);
    ASSERT_TRUE(info);
    jobs.push_back(TransferJob::upload(up, info->mtime_ms, info->size));
    jobs.push_back(TransferJob::download(down));
  }
  server_->clear_requests();
  // Enough failures on chunk sends and completions that some uploads run out
  // of retries and are remembered as pending, while others recover; cut
  // chunk answers make downloads retry.
  server_->add_fault(status_fault("PUT", "/api/v1/blobs/*/0", 503, "unavailable", "", 4 * kFilesEachWay));
  server_->add_fault(status_fault("PUT", "/api/v1/blobs/*/1", 503, "unavailable", "", 6));
  server_->add_fault(status_fault("POST", "/api/v1/nodes/*/complete", 503, "unavailable", "", 2 * kFilesEachWay));
  server_->add_fault(kind_fault("GET", "/api/v1/blobs/*/0", testserver::FaultKind::Cut, kFilesEachWay));
  report_.progress = progress_;
  run(jobs);
  const auto total = static_cast<std::uint32_t>(jobs.size());
  ASSERT_TRUE(progress_->info());
  EXPECT_EQ(progress_->info()->done, total);
  EXPECT_EQ(progress_->info()->total, total);
  EXPECT_EQ(report_.uploaded + report_.downloaded + report_.errors.size() + report_.problems.size(), total);

  // What failed goes again, faults gone; remembered uploads resume.
  server_->clear_faults();
  std::vector<TransferJob> again;
  for (const auto& job : jobs)
    if (!base_.entries.contains(job.relative_path)) again.push_back(job);
  std::cerr << again.size() << " of " << jobs.size() << " transfers failed under faults\n";
  ASSERT_FALSE(again.empty());
  report_ = {};
  report_.progress = progress_;
  run(again);
  EXPECT_TRUE(report_.errors.empty()) << report_.errors.front();
  EXPECT_TRUE(report_.problems.empty()) << report_.problems.front().text;

  for (const auto& [path, content] : want) {
    SCOPED_TRACE(path);
    EXPECT_EQ(read(sync_ / path), content);
    ASSERT_TRUE(base_.entries.contains(path));
  }
  // One live node per name: a resumed upload never made a second node.
  std::map<std::string, int> names;
  for (const auto& [name, node] : web_children("root")) {
    ++names[name];
    if (name.starts_with("up")) {
      EXPECT_EQ(web_content(node), want[name]) << name;
    }
  }
  for (const auto& [path, content] : want) EXPECT_EQ(names[path], 1) << path;
  EXPECT_EQ(names.size(), want.size());
  EXPECT_EQ(server_->account(kEmail)->pending_nodes, 0u);
  std::size_t finished = 0;
  for (const auto& e : taken_)
    if (e.kind == ActivityKind::uploaded || e.kind == ActivityKind::downloaded) ++finished;
  EXPECT_EQ(finished, want.size());
}

}  // namespace
}  // namespace sarvo::core::testing
