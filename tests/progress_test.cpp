/*
 * Drives SyncProgress through the life of a phase: begin_progress opens it, start_item names a
 * file, report_bytes puts the calling thread's transfer in flight, finish_item counts it as done,
 * and clear_progress ends the phase. Transfers are kept per thread, so tests that need several at
 * once run real threads and hold them with latches. Readers get a folded copy from info, which has
 * no value outside a phase, while activity events travel separately through push_event and
 * take_events. The last test runs writers and a reader together and checks rules that must hold in
 * each snapshot, whatever the timing.
 */
#include "core/src/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

namespace sarvo::core {
namespace {

using Bytes = std::pair<std::uint64_t, std::uint64_t>;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Each entry is reported from a thread of its own, all alive at once, so the
// map holds one entry per pair; returns what a reader sees while they are in flight.
ProgressInfo info_with_transfers(SyncProgress& progress, const std::vector<Bytes>& transfers) {
  // Counts down once per worker, so the snapshot waits until each transfer has been reported.
  std::latch reported(static_cast<std::ptrdiff_t>(transfers.size()));
  std::latch release(1);
  std::vector<std::jthread> workers;
  for (const auto& [done, total] : transfers) {
    // The init captures give each worker its own copy of the pair instead of a reference to the
    // loop's bindings.
    workers.emplace_back([&, done = done, total = total] {
      progress.start_item("folder/file.bin");
      progress.report_bytes(done, total);
      reported.count_down();
      // Holding the worker here, before finish_item, keeps its transfer in flight while the
      // snapshot is taken.
      release.wait();
      progress.finish_item();
    });
  }
  reported.wait();
  auto seen = progress.info();
  // The release has to come before the clear: destroying a jthread joins it, and a worker still
  // waiting on the latch would never end. Once clear returns, each finish_item has run, so callers
  // can check the finished state at once.
  release.count_down();
  workers.clear();
  return seen.value_or(ProgressInfo{});
}

TEST(Progress, BeginStartsAnIdlePhase) {
  SyncProgress progress;
  EXPECT_FALSE(progress.info().has_value());

  // Reading the clock on both sides of the call gives a range for the start time, so a second
  // ticking over in between does no harm.
  const auto before = now_unix_secs();
  progress.begin_progress("Uploading", 3);
  const auto after = now_unix_secs();
  auto info = progress.info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->verb, "Uploading");
  EXPECT_EQ(info->total, 3u);
  EXPECT_EQ(info->done, 0u);
  EXPECT_GE(info->since, before);
  EXPECT_LE(info->since, after);

  // Idle means absent byte counts, not zeros.
  progress.start_item("photos/2024/beach.jpg");
  info = progress.info();
  // Only the last component of the path is shown as the current item.
  EXPECT_EQ(info->current, "beach.jpg");
  EXPECT_EQ(info->current_bytes_done, std::nullopt);
  EXPECT_EQ(info->current_bytes_total, std::nullopt);
  // Starting an item does not make it active; that takes a first report_bytes.
  EXPECT_EQ(info->active, 0u);
  EXPECT_EQ(info->partial_permille, 0u);

  progress.start_item("top-level.txt");
  EXPECT_EQ(progress.info()->current, "top-level.txt");

  progress.clear_progress();
  EXPECT_FALSE(progress.info().has_value());
}

TEST(Progress, FoldOfTransfersInFlight) {
  struct Case {
    std::string_view name;
    std::vector<Bytes> transfers;
    std::uint64_t bytes_done, bytes_total;
    std::uint32_t active, permille;
  };
  // Each transfer gives 1000 * done / total, rounded down and capped at 1000, and the shares are
  // then added. For 1/3 and 2/3 that is 333 + 666 = 999, not the 500 that the summed bytes 3/6
  // would give. Near kMax the product no longer fits in 64 bits, so a plain multiplication would
  // give a wrong share. The byte sums stop at kMax instead of wrapping to a small number.
  const Case cases[] = {
      {"half done", {{50, 100}}, 50, 100, 1, 500},
      {"more done than total counts 1000", {{150, 100}}, 150, 100, 1, 1000},
      {"total 0 counts in active but adds nothing", {{10, 0}, {1, 2}}, 11, 2, 2, 500},
      {"four halves exceed 1000", {{1, 2}, {1, 2}, {1, 2}, {1, 2}}, 4, 8, 4, 2000},
      {"each share rounds down", {{1, 3}, {2, 3}}, 3, 6, 2, 999},
      {"huge counts do not overflow the share", {{kMax - 1, kMax}}, kMax - 1, kMax, 1, 999},
      {"sums stop at the largest count", {{kMax, kMax}, {1, 1}}, kMax, kMax, 2, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row keeps done and leftover transfers from leaking into the next case.
    SyncProgress progress;
    progress.begin_progress("Syncing", 10);
    const ProgressInfo seen = info_with_transfers(progress, c.transfers);
    EXPECT_EQ(seen.current_bytes_done, c.bytes_done);
    EXPECT_EQ(seen.current_bytes_total, c.bytes_total);
    EXPECT_EQ(seen.active, c.active);
    EXPECT_EQ(seen.partial_permille, c.permille);
    // Done counts finished items only; a transfer whose bytes are all sent still counts as in
    // flight.
    EXPECT_EQ(seen.done, 0u);

    // Every worker finished: counted in done, no longer in flight.
    const auto after = progress.info();
    EXPECT_EQ(after->done, c.transfers.size());
    EXPECT_EQ(after->active, 0u);
    EXPECT_EQ(after->current_bytes_done, std::nullopt);
    EXPECT_EQ(after->partial_permille, 0u);
  }
}

TEST(Progress, FinishedTransfersAreNeverCountedActive) {
  SyncProgress progress;
  progress.begin_progress("Downloading", 2);

  progress.start_item("a.txt");
  progress.report_bytes(5, 10);
  EXPECT_EQ(progress.info()->active, 1u);
  // The same worker takes its next job without a finish: its old entry goes.
  progress.start_item("b.txt");
  auto info = progress.info();
  EXPECT_EQ(info->active, 0u);
  EXPECT_EQ(info->current_bytes_done, std::nullopt);

  // The report belongs to b.txt, so the single finish below counts one item; the abandoned a.txt
  // never reaches done.
  progress.report_bytes(1, 4);
  progress.finish_item();
  info = progress.info();
  EXPECT_EQ(info->done, 1u);
  EXPECT_EQ(info->active, 0u);
  EXPECT_EQ(info->current, "b.txt");  // the name stays until the next item starts

  // A worker of an earlier phase left an entry behind; the new phase drops it.
  std::jthread([&] { progress.report_bytes(7, 9); }).join();
  // The thread has already ended, yet its entry remains: thread exit does not remove a transfer.
  EXPECT_EQ(progress.info()->active, 1u);
  progress.begin_progress("Uploading", 1);
  // Had the old entry survived, this would show two active transfers and 8 bytes done instead of
  // one and 1.
  progress.report_bytes(1, 2);
  info = progress.info();
  EXPECT_EQ(info->active, 1u);
  EXPECT_EQ(info->current_bytes_done, 1u);
  // A new phase also forgets the previous name, and report_bytes does not set one.
  EXPECT_EQ(info->current, std::nullopt);
}

TEST(Progress, OutsideAPhaseOnlyTheTransfersChange) {
  SyncProgress progress;
  progress.begin_progress("Syncing", 1);
  progress.clear_progress();
  // Late calls from a worker after the phase has ended must neither fail nor bring the phase back.
  progress.start_item("x/y.txt");
  progress.report_bytes(1, 2);
  progress.finish_item();
  progress.refresh_progress();
  EXPECT_FALSE(progress.info().has_value());

  progress.begin_progress("Syncing", 1);
  // The item finished between the phases is not carried over into the new count.
  EXPECT_EQ(progress.info()->done, 0u);
  EXPECT_EQ(progress.info()->current, std::nullopt);
}

TEST(Progress, EventsAreTakenWholeInOrder) {
  SyncProgress progress;
  // Events need no open phase; no begin_progress has been called here.
  progress.push_event({1, ActivityKind::uploaded, "a.txt", std::nullopt});
  progress.push_event({2, ActivityKind::error, "b/c.txt", "The disk is full"});
  const auto taken = progress.take_events();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].path, "a.txt");
  EXPECT_EQ(taken[1].detail, "The disk is full");
  // Taking the events also empties the queue, so none is delivered twice.
  EXPECT_TRUE(progress.take_events().empty());
}

TEST(Progress, ActivityKindNames) {
  const std::pair<ActivityKind, std::string_view> names[] = {
      {ActivityKind::downloaded, "downloaded"},   {ActivityKind::uploaded, "uploaded"},
      {ActivityKind::removed_local, "removed_local"}, {ActivityKind::trashed_remote, "trashed_remote"},
      {ActivityKind::conflict, "conflict"},       {ActivityKind::error, "error"},
      {ActivityKind::moved, "moved"},             {ActivityKind::other, "other"},
  };
  // The loop index ties the rows to the enumerator values, so the table must list them in numeric
  // order, starting at 0.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto [kind, name] = names[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(static_cast<std::size_t>(kind), i);
    EXPECT_EQ(activity_kind_name(kind), name);
    EXPECT_EQ(activity_kind_from_name(name), kind);
  }
  // Matching is case sensitive, and a name that is not known becomes other instead of an error.
  EXPECT_EQ(activity_kind_from_name("Downloaded"), ActivityKind::other);
  EXPECT_EQ(activity_kind_from_name(""), ActivityKind::other);
}

TEST(Progress, UnixSecondsTruncateAndStopAtTheEpoch) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  using Clock = std::chrono::system_clock;
  // Fractions are dropped, so 1999 ms gives 1. Times before 1970 give 0; converted straight to the
  // unsigned result, -86400 seconds would turn into a huge number.
  const struct {
    Clock::time_point at;
    std::uint64_t secs;
  } cases[] = {
      {Clock::time_point{}, 0},
      {Clock::time_point{} + milliseconds(1999), 1},
      {Clock::time_point{} - milliseconds(500), 0},
      {Clock::time_point{} - seconds(86400), 0},
      {Clock::time_point{} + seconds(1700000000), 1700000000},
  };
  for (const auto& c : cases) EXPECT_EQ(unix_secs_at(c.at), c.secs);
  EXPECT_GT(now_unix_secs(), 1600000000u);
}

// Four workers report at once while the service's reader copies the progress
// and collects records; every snapshot must be consistent.
TEST(Progress, FourWorkersAndAReaderAtOnce) {
  constexpr int kWorkers = 4;
  constexpr int kItems = 200;
  constexpr std::uint64_t kSize = 64;
  SyncProgress progress;
  progress.begin_progress("Syncing", kWorkers * kItems);

  std::atomic<bool> workers_done{false};
  std::atomic<int> bad_snapshots{0};
  // A plain counter is enough, because only the reader writes it and the main thread looks at it
  // after joining the reader.
  std::size_t events_seen = 0;
  std::jthread reader([&] {
    auto check = [&] {
      const auto info = progress.info();
      if (!info) {
        ++bad_snapshots;
        return;
      }
      const bool in_flight = info->active > 0;
      // With three transfers active, the shares may add up to at most 3000 and the byte totals to
      // at most 192. Byte counts must be present exactly when something is in flight. A snapshot
      // taken halfway through an update could break one of these rules.
      if (info->active > kWorkers || info->partial_permille > 1000u * info->active ||
          info->current_bytes_done.has_value() != in_flight ||
          info->current_bytes_total.has_value() != in_flight ||
          (in_flight && *info->current_bytes_total > kSize * info->active) ||
          info->done > kWorkers * kItems) {
        ++bad_snapshots;
      }
      events_seen += progress.take_events().size();
    };
    while (!workers_done.load()) check();
    // Events may arrive between the last take and the moment the flag is seen. The flag is set
    // only after the workers have ended, so this final pass collects all that remain.
    check();
  });
  {
    // This vector lives in a block of its own, so leaving the block joins all workers before the
    // flag below is set.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&progress, w] {
        for (int i = 0; i < kItems; ++i) {
          const std::string path = "w" + std::to_string(w) + "/item" + std::to_string(i);
          progress.start_item(path);
          // Reports 0, 16, 32, 48 and 64 bytes, so both a transfer with nothing sent and a
          // complete one can turn up in snapshots.
          for (std::uint64_t sent = 0; sent <= kSize; sent += 16) progress.report_bytes(sent, kSize);
          progress.finish_item();
          progress.push_event({now_unix_secs(), ActivityKind::uploaded, path, std::nullopt});
        }
      });
    }
  }
  workers_done = true;
  // Joining comes before the checks: it ends the reader's writes to events_seen and guarantees
  // that its final pass has run.
  reader.join();

  EXPECT_EQ(bad_snapshots.load(), 0);
  EXPECT_EQ(events_seen, static_cast<std::size_t>(kWorkers * kItems));
  const auto info = progress.info();
  EXPECT_EQ(info->done, static_cast<std::uint32_t>(kWorkers * kItems));
  EXPECT_EQ(info->active, 0u);
  EXPECT_EQ(info->current_bytes_done, std::nullopt);
  EXPECT_EQ(info->partial_permille, 0u);
  // Which worker started the last item depends on timing, so only the common prefix is checked.
  // The "w0/" part is gone because just the last path component is kept.
  EXPECT_TRUE(info->current.has_value() && info->current->starts_with("item"));
}

}  // namespace
}  // namespace sarvo::core
