/*
 * Drives write_file_atomically and read_file on real files in a temporary folder. The caller names
 * both the target and the temporary path of a write, so the tests can put a leftover, a link or a
 * folder at the temporary name first and then look at what became of the target. Reads are checked
 * by their error code and size limit.
 */
#include "platform/atomic_file.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;
using sarvo::platform::read_file;
using sarvo::platform::write_file_atomically;

namespace {

class AtomicFile : public ::testing::Test {
 protected:
  static void put(const fs::path& p, std::string_view text) { sarvo::test_support::write_text(p, text); }
  static std::string get(const fs::path& p) {
    // Reads up to 1 MiB (1 << 20 bytes). An error comes back as its message in angle brackets, so
    // a failed comparison shows the reason.
    auto r = read_file(p, 1 << 20);
    return r ? *r : "<" + r.error().message() + ">";
  }
  sarvo::test_support::TempDir tmp_{"sarvo-atomic"};
  // Must stay below tmp_: members are initialised in declaration order, and this one calls
  // tmp_.path().
  fs::path dir_ = tmp_.path();
};

TEST_F(AtomicFile, ReplacesContentOwnerOnlyAndLeavesNoTemporary) {
  const fs::path target = dir_ / "x.json";
  const fs::path temp = dir_ / "x.json.tmp";
  put(target, "old");
  put(temp, "half-written leftover of a crash");
  ASSERT_TRUE(write_file_atomically(target, "new", temp));
  EXPECT_EQ(get(target), "new");
  EXPECT_FALSE(fs::exists(temp));
  // The mask keeps the nine read, write and execute bits; what remains must be 0600.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AtomicFile, NeverWritesThroughALinkAtTheTemporaryName) {
  const fs::path victim = dir_ / "victim";
  put(victim, "keep me");
  fs::create_symlink(victim, dir_ / "x.tmp");
  ASSERT_TRUE(write_file_atomically(dir_ / "x", "new", dir_ / "x.tmp"));
  EXPECT_EQ(get(victim), "keep me");
  EXPECT_EQ(get(dir_ / "x"), "new");
}

TEST_F(AtomicFile, FailureLeavesTheTargetAsItWas) {
  const fs::path target = dir_ / "x";
  put(target, "old");
  // The folder inside makes x.tmp non-empty, so a plain remove cannot clear it either.
  fs::create_directories(dir_ / "x.tmp" / "busy");  // cannot be replaced by a file
  EXPECT_FALSE(write_file_atomically(target, "new", dir_ / "x.tmp"));
  EXPECT_EQ(get(target), "old");
  EXPECT_FALSE(write_file_atomically(dir_ / "no" / "such" / "folder", "new", dir_ / "no" / "t"));
}

TEST_F(AtomicFile, ReadTellsMissingApartAndRefusesWhatIsNotAFile) {
  EXPECT_EQ(read_file(dir_ / "missing", 10).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir_, 10).error(), std::errc::is_a_directory);
  EXPECT_EQ(read_file("/dev/null", 10).error(), std::errc::invalid_argument);
  put(dir_ / "ten", "0123456789");
  EXPECT_EQ(read_file(dir_ / "ten", 10).value(), "0123456789");
  // The limit is inclusive: ten bytes pass with 10 and are refused, not cut short, with 9.
  EXPECT_EQ(read_file(dir_ / "ten", 9).error(), std::errc::file_too_large);
}

}  // namespace
