// The transfer phase against the in-process test server: workers really run
// at once (and never more than four), every job is counted, a rejected
// sign-in, a full storage quota and cancelling stop what they must and no
// more, checkpoints are saved only for successes after the interval, and a
// download that kept the user's copy counts as a conflict.
#include "core/src/sync_engine/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/sync_engine/conflicts.h"
#include "tests/item_world.h"

namespace sarvo::core::testing {
namespace {

using sync::TransferJob;

class Transfers : public ItemWorld {
 protected:
  void TearDown() override {
    sync::set_checkpoint_interval_for_tests(std::chrono::seconds(60));
    ItemWorld::TearDown();
  }

  // Web files "{prefix}{i}.txt" for i in [from, to), in the tree and queued.
  void add_downloads(std::string_view prefix, int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string name = fmt::format("{}{}.txt", prefix, i);
      web_[name] = item(web_file(name, "web " + name));
      jobs_.push_back(TransferJob::download(name));
    }
  }
  void add_upload(const std::string& name) {
    put(sync_ / name, "local " + name);
    jobs_.push_back(TransferJob::upload(name, 1'000, 6 + name.size()));
  }

  void run(std::atomic<bool>* cancel = nullptr) {
    server_->clear_requests();
    sync::run_transfers(*session_, folder(), options_, jobs_, web_, {}, base_, report_, &progress_, cancel);
  }

  std::size_t downloads_fetched() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests())
      if (r.method == "GET" && testserver::glob_match("/api/v1/blobs/*/0", r.path)) ++n;
    return n;
  }

  // A free-space probe that holds each download until `release` says so
  // (at most 10 s), counting how many are held at once.
  void hold_downloads(std::function<bool(int inside)> release) {
    options_.free_space = [this, release = std::move(release)](const fs::path&) {
      std::unique_lock lock(gate_mu_);
      ++inside_;
      max_inside_ = std::max(max_inside_, inside_);
      gate_cv_.notify_all();
      // Polled as well: what releases a download need not pass through here.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!release(inside_) && std::chrono::steady_clock::now() < deadline)
        gate_cv_.wait_for(lock, std::chrono::milliseconds(5));
      --inside_;
      gate_cv_.notify_all();
      return std::optional<std::uint64_t>();
    };
  }
  // True once the progress object has counted `n` finished items.
  bool finished_at_least(std::uint32_t n) const {
    const auto info = progress_.info();
    return info && info->done >= n;
  }

  sync::WebTree web_;
  std::vector<TransferJob> jobs_;
  sync::SyncOptions options_;
  sync::BaseState base_;
  sync::SyncReport report_;
  SyncProgress progress_;
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  int inside_ = 0;      // guarded by gate_mu_
  int max_inside_ = 0;  // guarded by gate_mu_
};

TEST_F(Transfers, UpToFourWorkersRunAtOnce) {
  for (const int jobs : {1, 3, 10}) {
    SCOPED_TRACE(jobs);
    const int want = std::min(jobs, 4);
    web_.clear();
    jobs_.clear();
    base_ = {};
    report_ = {};
    fs::remove_all(sync_);
    fs::create_directories(sync_);
    {
      std::lock_guard lock(gate_mu_);
      max_inside_ = 0;
    }
    add_downloads(fmt::format("n{}-", jobs), 0, jobs);
    // Each held download waits until `want` are held together; once that
    // has happened, the gate stays open.
    auto opened = std::make_shared<bool>(false);
    hold_downloads([this, want, opened](int inside) {
      if (inside >= want) *opened = true;
      return *opened;
    });
    run();
    {
      std::lock_guard lock(gate_mu_);
      EXPECT_EQ(max_inside_, want);
    }
    EXPECT_EQ(report_.downloaded, static_cast<std::uint32_t>(jobs));
    EXPECT_EQ(base_.entries.size(), static_cast<std::size_t>(jobs));
    EXPECT_EQ(report_.events.size(), static_cast<std::size_t>(jobs));
    for (int i = 0; i < jobs; ++i) {
      const std::string name = fmt::format("n{}-{}.txt", jobs, i);
      EXPECT_EQ(read(sync_ / name), "web " + name);
      EXPECT_EQ(base_.entries[name].node_id, web_[name].node.id());
    }
    EXPECT_EQ(progress_.info()->done, static_cast<std::uint32_t>(jobs));
    EXPECT_EQ(progress_.info()->total, static_cast<std::uint32_t>(jobs));
  }
}

TEST_F(Transfers, EveryJobIsCountedEvenWhenItFails) {
  struct Case {
    std::string_view name;
    int uploads, downloads;
    bool failing_upload, failing_download;
    std::string_view verb;
  };
  const Case cases[] = {
      {"uploads only", 3, 0, true, false, "Uploading"},
      {"downloads only", 0, 3, false, true, "Downloading"},
      {"both", 2, 2, true, true, "Syncing"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    web_.clear();
    jobs_.clear();
    report_ = {};
    for (int i = 0; i < c.uploads; ++i) add_upload(fmt::format("u{}-{}.txt", round, i));
    add_downloads(fmt::format("d{}-", round), 0, c.downloads);
    if (c.failing_upload) jobs_.push_back(TransferJob::upload(fmt::format("missing{}.txt", round), 1, 1));
    if (c.failing_download) jobs_.push_back(TransferJob::download(fmt::format("gone{}.txt", round)));
    run();
    const auto total = static_cast<std::uint32_t>(jobs_.size());
    EXPECT_EQ(progress_.info()->verb, c.verb);
    EXPECT_EQ(progress_.info()->total, total);
    EXPECT_EQ(progress_.info()->done, total);
    EXPECT_EQ(report_.uploaded, static_cast<std::uint32_t>(c.uploads));
    EXPECT_EQ(report_.downloaded, static_cast<std::uint32_t>(c.downloads));
    std::vector<std::string> failed;
    for (const auto& p : report_.problems) failed.push_back(p.path);
    for (const auto& e : report_.errors) failed.push_back(e);
    std::sort(failed.begin(), failed.end());
    std::vector<std::string> want;
    if (c.failing_download) want.push_back(fmt::format("gone{}.txt", round));
    if (c.failing_upload) want.push_back(fmt::format("missing{}.txt", round));
    EXPECT_EQ(failed, want);
    for (const auto& p : report_.problems) {
      if (p.path.starts_with("gone")) {
        EXPECT_EQ(p.text, fmt::format("state file error: gone{}.txt: no longer on the web", round));
      }
    }
  }
}

TEST_F(Transfers, RejectedSignInSkipsTheJobsNotStarted) {
  // The upload is the fourth job, so it runs only once the first three
  // downloads hold three workers, and they wait until it has failed: however
  // slowly the workers start, exactly those three were begun before the
  // rejection.
  add_downloads("d", 1, 4);
  add_upload("first.txt");
  add_downloads("d", 4, 10);
  server_->add_fault(status_fault("POST", "/api/v1/nodes/file", 401, "unauthorized", "Signed out elsewhere"));
  hold_downloads([this](int) { return finished_at_least(1); });
  run();
  EXPECT_TRUE(report_.session_rejected);
  EXPECT_EQ(report_.rejection_message, "Signed out elsewhere");
  ASSERT_EQ(report_.errors.size(), 1u);
  EXPECT_TRUE(report_.errors[0].starts_with("first.txt: ")) << report_.errors[0];
  // Those already running finish; the other six are never asked for.
  EXPECT_EQ(report_.downloaded, 3u);
  EXPECT_EQ(downloads_fetched(), 3u);
  EXPECT_EQ(base_.entries.size(), 3u);
  for (const char* name : {"d1.txt", "d2.txt", "d3.txt"}) EXPECT_TRUE(base_.entries.contains(name)) << name;
  EXPECT_EQ(report_.events.size(), 3u);
  EXPECT_FALSE(report_.stopped);
  EXPECT_EQ(progress_.info()->done, 10u);
}

TEST_F(Transfers, FullStorageSkipsUploadsWhileDownloadsGoOn) {
  add_upload("u0.txt");
  add_downloads("d", 1, 4);
  add_upload("u4.txt");
  add_upload("u5.txt");
  add_downloads("d", 6, 8);
  server_->add_fault(status_fault("POST", "/api/v1/nodes/file", 413, "quota_exceeded", "full"));
  hold_downloads([this](int) { return finished_at_least(1); });
  run();
  EXPECT_TRUE(report_.uploads_paused);
  EXPECT_EQ(report_.warnings, std::vector<std::string>{std::string(sync::kOutOfStorageWarning)});
  EXPECT_TRUE(report_.errors.empty());
  EXPECT_TRUE(report_.problems.empty());
  EXPECT_EQ(report_.uploaded, 0u);
  EXPECT_EQ(report_.downloaded, 5u);
  EXPECT_EQ(requests("POST", "/api/v1/nodes/file").size(), 1u);
  EXPECT_EQ(progress_.info()->done, 8u);

  // A pass whose uploads were paused already sends none at all.
  jobs_.clear();
  report_ = {};
  report_.uploads_paused = true;
  add_upload("later.txt");
  add_downloads("e", 0, 1);
  options_.free_space = {};
  run();
  EXPECT_TRUE(requests("POST", "/api/v1/nodes/file").empty());
  EXPECT_EQ(report_.uploaded, 0u);
  EXPECT_EQ(report_.downloaded, 1u);
  EXPECT_TRUE(report_.warnings.empty());
}

TEST_F(Transfers, CancellingStopsThePhaseAndRecordsNothing) {
  add_downloads("c", 0, 6);
  std::atomic<bool> cancel{false};
  options_.free_space = [&](const fs::path&) {
    cancel = true;
    return std::optional<std::uint64_t>();
  };
  run(&cancel);
  EXPECT_TRUE(report_.stopped);
  EXPECT_EQ(report_.downloaded, 0u);
  EXPECT_TRUE(report_.events.empty());
  EXPECT_TRUE(report_.errors.empty());
  EXPECT_TRUE(report_.problems.empty());
  EXPECT_TRUE(base_.entries.empty());
  EXPECT_EQ(downloads_fetched(), 0u);
  EXPECT_EQ(tree_of(sync_), std::vector<std::string>{});
  EXPECT_EQ(progress_.info()->done, 6u);
}

TEST_F(Transfers, CheckpointsSaveOnlySuccessesAfterTheInterval) {
  struct Case {
    std::string_view name;
    std::chrono::milliseconds interval;
    bool succeeds;
    bool saved;
  };
  const Case cases[] = {
      {"within the interval", std::chrono::seconds(60), true, false},
      {"after the interval", std::chrono::milliseconds(0), true, true},
      {"failures never save", std::chrono::milliseconds(0), false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = folder().state_path;
    fs::remove_all(state.parent_path());
    sync::set_checkpoint_interval_for_tests(c.interval);
    web_.clear();
    jobs_.clear();
    base_ = {};
    base_.account = kEmail;
    const std::string name = fmt::format("k{}.txt", ++n);
    if (c.succeeds) add_downloads(fmt::format("k{}-", n), 0, 1);
    else jobs_.push_back(TransferJob::download(name));
    run();
    EXPECT_EQ(fs::exists(state), c.saved);
    if (c.saved) {
      auto saved = sync::load_base_state(state, kEmail, "");
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->entries.size(), 1u);
    }
  }
}

TEST_F(Transfers, ADownloadThatKeptTheUsersCopyIsAlsoAConflict) {
  add_downloads("mine", 0, 1);
  put(sync_ / "mine0.txt", "my own file");
  run();
  EXPECT_EQ(report_.downloaded, 1u);
  EXPECT_EQ(report_.conflicts, 1u);
  ASSERT_EQ(report_.events.size(), 2u);
  EXPECT_EQ(report_.events[0].kind, ActivityKind::downloaded);
  EXPECT_EQ(report_.events[1].kind, ActivityKind::conflict);
  EXPECT_EQ(report_.events[1].path, "mine0.txt");
  EXPECT_EQ(read(sync_ / "mine0.txt"), "web mine0.txt");
  bool kept = false;
  for (const auto& name : tree_of(sync_)) kept = kept || read(sync_ / name) == "my own file";
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace sarvo::core::testing
