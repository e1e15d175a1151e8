// The transfer file streams: what may be opened for an upload, short reads at
// the end, seeking, times before 1970, and a part file written from the start.
#include "platform/file_stream.h"
#include "tests/support/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace sarvo::platform {
namespace {

namespace fs = std::filesystem;

// tmp_ has to be declared before root_: members are initialised in declaration order, and root_ is
// taken from tmp_.
class FileStream : public ::testing::Test {
 protected:
  test_support::TempDir tmp_{"sarvo-stream"};
  fs::path root_ = tmp_.path();
};

TEST_F(FileStream, OnlyRegularFilesOpenAndNoneBlocks) {
  std::ofstream(root_ / "file") << "0123456789";
  // No writer is attached. A plain read-only open of a FIFO waits for one, so an open that blocks
  // would hang here instead of failing.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::errc error;  // std::errc{} when it opens
  };
  const Case cases[] = {
      {"file", std::errc{}},
      {"fifo", std::errc::invalid_argument},
      {".", std::errc::is_a_directory},
      {"missing", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = InputFile::open(root_ / c.name);
    // Checked in both directions: a FIFO that opens fails the test just as a regular file that
    // does not.
    EXPECT_EQ(opened.has_value(), c.error == std::errc{});
    if (!opened) {
      EXPECT_EQ(opened.error(), std::make_error_code(c.error));
    }
  }
}

TEST_F(FileStream, ReadsAreShortOnlyAtTheEndAndSeekMovesTheStart) {
  std::ofstream(root_ / "file") << "0123456789";
  auto in = InputFile::open(root_ / "file");
  ASSERT_TRUE(in);
  std::vector<std::uint8_t> buffer(4);
  // Two bytes remain after offset 8 of 10, so a four-byte read gives 2 and no error; the other two
  // buffer bytes are not checked.
  ASSERT_TRUE(in->seek(8));
  auto tail = in->read_full(buffer);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, 2u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 2), "89");
  // Having hit the end must not stick: seeking back to 3 makes a full read of 3456 possible again.
  ASSERT_TRUE(in->seek(3));
  auto middle = in->read_full(buffer);
  ASSERT_TRUE(middle);
  EXPECT_EQ(*middle, 4u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "3456");
  auto facts = in->facts();
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->size, 10u);
}

TEST_F(FileStream, ReadsAtAnOffsetLeaveTheReadPositionAlone) {
  std::ofstream(root_ / "file") << "0123456789";
  auto in = InputFile::open(root_ / "file");
  ASSERT_TRUE(in);
  // Moved off zero so that the last read can tell an untouched position from one reset to the
  // start.
  ASSERT_TRUE(in->seek(2));
  struct Case {
    std::uint64_t offset;
    std::size_t want;
    std::string_view bytes;
  };
  // Starting at the end (10) or past it (40) is a read of zero bytes, not an error.
  for (const Case c : {Case{5, 4, "5678"}, Case{8, 2, "89"}, Case{10, 0, ""}, Case{40, 0, ""}}) {
    SCOPED_TRACE(c.offset);
    std::vector<std::uint8_t> buffer(4);
    auto got = in->read_at(c.offset, buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got)), c.bytes);
  }
  std::vector<std::uint8_t> buffer(3);
  auto next = in->read_full(buffer);
  ASSERT_TRUE(next);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "234");
}

TEST_F(FileStream, ModificationTimesInMillisecondsAndNoneBefore1970) {
  const fs::path path = root_ / "file";
  std::ofstream(path) << "x";
  struct Case {
    std::int64_t ms;  // set as the file's time
    std::int64_t want;
  };
  // The trailing 123 shows that fractions of a second survive; minus five seconds is reported as
  // 0, the same as the epoch itself.
  for (const Case c : {Case{1'561'984'245'123, 1'561'984'245'123}, Case{-5'000, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.ms);
    const auto when = std::chrono::file_clock::from_sys(
        std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(c.ms)));
    fs::last_write_time(path, when);
    auto in = InputFile::open(path);
    ASSERT_TRUE(in);
    auto facts = in->facts();
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->mtime_ms, c.want);
  }
}

TEST_F(FileStream, OutputReplacesWhatWasThere) {
  const fs::path path = root_ / "part";
  std::ofstream(path) << "an older and longer content";
  auto out = OutputFile::create(path);
  ASSERT_TRUE(out);
  const std::string text = "new";
  // Three bytes over a 27-byte file: without truncation the result would read "newolder and longer
  // content".
  ASSERT_TRUE(out->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  ASSERT_TRUE(out->close());
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  // Missing parent folders are not created; creation fails instead.
  EXPECT_FALSE(OutputFile::create(root_ / "no such folder" / "part"));
}

}  // namespace
}  // namespace sarvo::platform
