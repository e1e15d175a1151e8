// Seeded random runs of both sides changing between passes: this computer
// edits, renames, moves, adds and deletes files in its folder while another
// device of the account does the same on the web, with edits that keep the
// size and land within a second of the local copy's time (what size and time
// alone cannot tell apart). After every round the passes settle; at the end
// one more pass has nothing to do and both sides hold the same bytes under
// every path. The seed is printed; SARVO_TWO_SIDED_SEED repeats one run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/src/sync_engine/pass.h"
#include "platform/env.h"
#include "tests/sync_oracle.h"
#include "tests/transfer_world.h"
#include "tests/web_device.h"

namespace sarvo::core::sync {
namespace {

using core::testing::kEmail;
using core::testing::kPassword;
using namespace sync::testing;
namespace fs = std::filesystem;

constexpr int kSeeds = 200;
constexpr int kRounds = 3;
constexpr int kSettlePasses = 4;
constexpr std::int64_t kStartMs = 1'700'000'000'000;
const std::vector<std::string> kFolders = {"", "d0", "d1", "d1/e"};

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}
std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

class TwoSided : public core::testing::TransferWorld {
 protected:
  void SetUp() override {
    TransferWorld::SetUp();
    device_ = other_device(server_->base_url(), kEmail, kPassword, root_ / "device");
    ASSERT_TRUE(device_);
  }

  // A fresh folder and state against an emptied drive, for one seed.
  void start_seed(std::uint32_t seed) {
    ASSERT_TRUE(server_->wipe(kEmail));
    rng_.seed(seed);
    folder_ = SyncFolder{};
    folder_.local_path = root_ / fmt::format("sync-{}", seed);
    folder_.state_path = root_ / "state" / fmt::format("{}.json", seed);
    fs::create_directories(folder_.local_path);
    clock_ms_ = kStartMs;
    made_ = 0;
  }

  SyncReport pass() {
    auto report = sync_pass(*session_, folder_, {});
    EXPECT_TRUE(report) << report.error().message();
    return report ? std::move(*report) : SyncReport{};
  }
  static bool quiet(const SyncReport& r) {
    return r.downloaded + r.uploaded + r.removed_local + r.trashed_remote + r.conflicts + r.busy == 0 &&
           r.errors.empty() && r.problems.empty();
  }
  // Passes until one has nothing to do; then both sides list the same files.
  void settle() {
    bool done = false;
    for (int i = 0; i < kSettlePasses && !done; ++i) done = quiet(pass());
    EXPECT_TRUE(done) << "no quiet pass within " << kSettlePasses << " passes";
    files_.clear();
    for (const auto& [path, item] : local_listing(folder_.local_path))
      if (!item.is_dir) files_.insert(path);
  }

  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  std::string any_of(const std::set<std::string>& set) {
    auto it = set.begin();
    std::advance(it, static_cast<long>(below(static_cast<std::uint32_t>(set.size()))));
    return *it;
  }
  std::string content(std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char>('a' + below(26)));
    return out;
  }
  std::size_t size_pick() { return 1 + below(3) * below(40); }
  // Each local write at a time of its own, as saves on a real computer are.
  std::int64_t local_time() { return clock_ms_ += 1500; }
  std::int64_t local_mtime(const std::string& path) {
    using namespace std::chrono;
    const auto t = fs::last_write_time(folder_.local_path / path);
    return duration_cast<milliseconds>(fs::file_time_type::clock::to_sys(t).time_since_epoch()).count();
  }
  // A folder of `side` where `name` is free, other than `not_in`.
  std::optional<std::string> free_folder(const std::set<std::string>& side, const std::string& name,
                                         const std::string& not_in) {
    const std::string folder = kFolders[below(static_cast<std::uint32_t>(kFolders.size()))];
    if (folder == not_in || side.contains(join(folder, name))) return std::nullopt;
    return folder;
  }

  void change_here(std::set<std::string>& here, bool& deleted) {
    const auto path_of = [&](const std::string& p) { return folder_.local_path / p; };
    const std::uint32_t op = here.empty() ? 3 : below(5);
    if (op == 0) {  // edit, often to the same size
      const std::string p = any_of(here);
      const std::size_t size = below(3) != 0 ? fs::file_size(path_of(p)) : size_pick();
      write_text(path_of(p), content(size), local_time());
    } else if (op == 1) {  // rename in place
      const std::string p = any_of(here);
      const std::string to = join(folder_of(p), fmt::format("l{}.bin", ++made_));
      fs::rename(path_of(p), path_of(to));
      here.erase(p);
      here.insert(to);
    } else if (op == 2) {  // move to another folder
      const std::string p = any_of(here);
      const std::string name = fs::path(p).filename().string();
      if (auto folder = free_folder(here, name, folder_of(p))) {
        fs::create_directories(path_of(*folder));
        fs::rename(path_of(p), path_of(join(*folder, name)));
        here.erase(p);
        here.insert(join(*folder, name));
      }
    } else if (op == 3) {  // new
      const std::string p = join(kFolders[below(4)], fmt::format("ln{}.bin", ++made_));
      write_text(path_of(p), content(size_pick()), local_time());
      here.insert(p);
    } else if (!deleted) {  // at most one deletion a round: no mass deletion
      const std::string p = any_of(here);
      fs::remove(path_of(p));
      here.erase(p);
      deleted = true;
    }
  }

  void change_on_web(std::set<std::string>& web, bool& trashed) {
    const std::uint32_t op = web.empty() ? 4 : below(6);
    const auto edit = [&](const std::string& p) {
      // The local copy's time give or take less than a second, often the same size.
      const std::int64_t near = fs::exists(folder_.local_path / p) ? local_mtime(p) : clock_ms_;
      const std::size_t size = below(3) != 0 && fs::exists(folder_.local_path / p)
                                   ? fs::file_size(folder_.local_path / p)
                                   : size_pick();
      device_->edit(p, content(size), near - 900 + below(1801));
    };
    const auto rename = [&](const std::string& p) {
      const std::string name = fmt::format("w{}.bin", ++made_);
      device_->rename(p, name);
      web.erase(p);
      web.insert(join(folder_of(p), name));
    };
    if (op == 0) {
      edit(any_of(web));
    } else if (op == 1) {
      rename(any_of(web));
    } else if (op == 2) {  // edited and renamed between two passes
      const std::string p = any_of(web);
      edit(p);
      rename(p);
    } else if (op == 3) {
      const std::string p = any_of(web);
      const std::string name = fs::path(p).filename().string();
      if (auto folder = free_folder(web, name, folder_of(p))) {
        if (!folder->empty()) device_->mkdir(*folder);
        device_->move(p, *folder);
        web.erase(p);
        web.insert(join(*folder, name));
      }
    } else if (op == 4) {
      const std::string p = join(kFolders[below(4)], fmt::format("wn{}.bin", ++made_));
      device_->put(p, content(size_pick()), clock_ms_ - below(5000));
      web.insert(p);
    } else if (!trashed) {
      const std::string p = any_of(web);
      device_->trash(p);
      web.erase(p);
      trashed = true;
    }
  }

  void run_seed(std::uint32_t seed) {
    start_seed(seed);
    for (int i = 0; i < 6; ++i)
      write_text(folder_.local_path / join(kFolders[below(4)], fmt::format("f{}.bin", i)), content(size_pick()),
                 local_time());
    settle();
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
      std::set<std::string> here = files_, web = files_;
      bool deleted = false, trashed = false;
      for (std::uint32_t n = 1 + below(3); n > 0; --n) change_here(here, deleted);
      for (std::uint32_t n = 1 + below(3); n > 0; --n) change_on_web(web, trashed);
      settle();
    }
    expect_quiet(pass());
    expect_same_trees(*session_, folder_.local_path, root_ / "scratch");
  }

  std::unique_ptr<WebDevice> device_;
  SyncFolder folder_;
  std::mt19937 rng_;
  std::int64_t clock_ms_ = kStartMs;
  int made_ = 0;
  std::set<std::string> files_;  // the files both sides hold after the last settled pass
};

TEST_F(TwoSided, RandomChangesOnBothSidesEndWithTheSameBytesUnderEveryPath) {
  std::vector<std::uint32_t> seeds;
  if (const auto one = platform::get_env("SARVO_TWO_SIDED_SEED"); one && !one->empty())
    seeds.push_back(static_cast<std::uint32_t>(std::stoul(*one)));
  else
    for (std::uint32_t s = 1; s <= kSeeds; ++s) seeds.push_back(s);
  for (const std::uint32_t seed : seeds) {
    SCOPED_TRACE(fmt::format("seed {} (SARVO_TWO_SIDED_SEED={} repeats it)", seed, seed));
    run_seed(seed);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace sarvo::core::sync
