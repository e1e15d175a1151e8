// Power cut in the middle of saving `sarvo sync`'s state file or its remote
// cache, as the next run finds the files: a stray temporary file (cut short,
// or complete because the rename never happened, beside an older file), no
// file at all, or the file itself cut short or empty as a disk that lost its
// last writes leaves it. The next pass reads the last complete file or starts
// afresh; either way the sides come into step, no item becomes two web
// nodes, and nothing either side wrote is lost.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "core/src/folder_lock.h"
#include "core/src/sync_engine/state.h"
#include "tests/e2e/fault_world.h"

namespace sarvo::e2e {
namespace {

class PowerLoss : public FaultWorld {
 protected:
  fs::path state() const {
    return dir_.path() / "client" / "data" / "Sarvo" / "state" / fmt::format("cli-{}.json", core::folder_digest(folder_));
  }
  fs::path cache() const { return core::sync::remote_cache_path(state()); }
  static fs::path tmp_of(const fs::path& p) {
    // The temporary names the savers use: "X.json.tmp" and "X.remote.tmp".
    if (p.string().ends_with(".remote.json"))
      return fs::path(p.string().substr(0, p.string().size() - 5) + ".tmp");
    return fs::path(p.string() + ".tmp");
  }
  static void cut(const fs::path& p, std::size_t keep) {
    const std::string bytes = read_text(p);
    write_text(p, bytes.substr(0, std::min(keep, bytes.size())));
  }
};

TEST_F(PowerLoss, TheNextPassReadsTheLastCompleteFileAndLosesNothing) {
  struct Case {
    std::string name;
    // Given the files as the second pass left them (and copies from the first), makes the crash.
    std::function<void(const std::map<fs::path, std::string>& older)> crash;
  };
  const std::vector<Case> cases = {
      {"a stray temporary file cut short",
       [this](const auto&) {
         for (const auto& p : {state(), cache()}) write_text(tmp_of(p), read_text(p).substr(0, 17));
       }},
      {"the newer file still under its temporary name",
       [this](const auto& older) {
         for (const auto& p : {state(), cache()}) {
           fs::rename(p, tmp_of(p));
           write_text(p, older.at(p));
         }
       }},
      {"only the state file's temporary name",
       [this](const auto& older) {
         fs::rename(state(), tmp_of(state()));
         write_text(cache(), older.at(cache()));
       }},
      {"the state file cut short", [this](const auto&) { cut(state(), 40); }},
      {"the cache cut short", [this](const auto&) { cut(cache(), 40); }},
      {"both empty",
       [this](const auto&) {
         write_text(state(), "");
         write_text(cache(), "");
       }},
      {"the cache newer than the state file",
       [this](const auto& older) { write_text(state(), older.at(state())); }},
      {"the state file newer than the cache",
       [this](const auto& older) { write_text(cache(), older.at(cache())); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    // First pass: files the older copies describe.
    write(fmt::format("r{}/local.txt", round), fmt::format("local {}", round));
    device_->put(fmt::format("w{}.txt", round), fmt::format("web {}", round));
    RunResult r = sync();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(fs::exists(state()));
    ASSERT_TRUE(fs::exists(cache()));
    const std::map<fs::path, std::string> older = {{state(), read_text(state())}, {cache(), read_text(cache())}};
    // Second pass: changes on both sides that only the newer files know of.
    write(fmt::format("r{}/local.txt", round), fmt::format("local {} edited", round));
    write(fmt::format("r{}/more.txt", round), fmt::format("more {}", round));
    device_->put(fmt::format("w{}-more.txt", round), fmt::format("web {} more", round));
    device_->edit(fmt::format("w{}.txt", round), fmt::format("web {} edited", round));
    r = sync();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto must_survive = contents_now();

    c.crash(older);
    r = sync();
    expect_clean_end(r);
    expect_settles(must_survive);
    for (const auto& p : {state(), cache()}) {
      std::error_code ec;
      fs::remove(tmp_of(p), ec);
    }
  }
}

}  // namespace
}  // namespace sarvo::e2e
