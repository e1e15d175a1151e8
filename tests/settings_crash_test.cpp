// A power cut in the middle of saving settings.json, as the next start finds
// the folder: a stray temporary file cut short, or a complete newer one that
// was never renamed, beside the last complete file; or only the temporary
// file. The load gives the last complete file's settings (the defaults when
// there was none), keeps no .bad copy of a good file, and the next save
// replaces the leftover.
#include "syncd/src/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "platform/atomic_file.h"
#include "tests/support/files.h"

namespace sarvo::syncd {
namespace {

namespace fs = std::filesystem;

class SettingsCrash : public ::testing::Test {
 protected:
  static std::optional<std::string> get(const fs::path& p) {
    auto r = platform::read_file(p, 16 << 20);
    if (!r) return std::nullopt;
    return *r;
  }
  fs::path file() const { return data_ / "settings.json"; }
  fs::path tmp() const { return data_ / "settings.json.tmp"; }

  test_support::TempDir tmp_{"sarvo-settings-crash"};
  fs::path data_ = tmp_.path();
};

Settings chosen(std::string path, bool paused) {
  Settings s;
  s.version = 1;
  s.local_path = std::move(path);
  s.mode = core::sync::SyncMode::sync;
  s.account = "ann@example.com";
  s.excluded = {"Big"};
  s.enabled = true;
  s.paused = paused;
  return s;
}

TEST_F(SettingsCrash, TheLastCompleteFileIsRead) {
  const Settings older = chosen("/home/ann/Sarvo", false);
  const Settings newer = chosen("/home/ann/Elsewhere", true);
  struct Case {
    std::string name;
    bool old_file;                       // a complete settings.json from before
    std::optional<std::string> leftover;  // what the cut left in settings.json.tmp
    Settings want;
  };
  const std::string newer_bytes = settings_json(newer);
  const Case cases[] = {
      {"a temporary file cut short", true, newer_bytes.substr(0, newer_bytes.size() / 2), older},
      {"an empty temporary file", true, std::string(), older},
      {"a complete temporary file never renamed", true, newer_bytes, older},
      {"only a temporary file", false, newer_bytes, Settings{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    if (c.old_file) {
      ASSERT_TRUE(save_settings(data_, older));
    }
    if (c.leftover) test_support::write_text(tmp(), *c.leftover);
    const std::optional<std::string> before = get(file());

    EXPECT_EQ(load_settings(data_), c.want);
    EXPECT_FALSE(fs::exists(data_ / "settings.json.bad")) << "a good file is never set aside";
    if (c.old_file) {
      EXPECT_EQ(get(file()), before) << "loading leaves the last complete file as it was";
    }

    // The next save goes through the leftover temporary file and ends with the new settings.
    ASSERT_TRUE(save_settings(data_, newer));
    EXPECT_EQ(get(file()), newer_bytes);
    EXPECT_FALSE(fs::exists(tmp()));
    EXPECT_EQ(load_settings(data_), newer);
  }
}

}  // namespace
}  // namespace sarvo::syncd
