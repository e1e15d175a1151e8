// The test kit's files: a temporary folder per test, whole-file reads and
// writes, files of known random content with their SHA-256, and edits in
// place. Every test that needs a folder or a file's bytes takes them from here.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/src/crypto.h"

namespace sarvo::test_support {

// A temporary folder that another user may look into and list (0755), for
// tests that drop to another user.
inline constexpr std::filesystem::perms kOpenFolder =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
    std::filesystem::perms::others_read | std::filesystem::perms::others_exec;

// A fresh folder under the system's temporary folder, named `prefix`-pid-random,
// made with `mode` (private by default) and removed with everything in it when
// the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "sarvo",
                   std::filesystem::perms mode = std::filesystem::perms::owner_all) {
    namespace fs = std::filesystem;
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Short: a socket path made inside must stay within its 107 bytes.
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(rd()));
      fs::path candidate =
          fs::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + suffix);
      std::error_code ec;
      if (fs::create_directory(candidate, ec)) {
        path_ = candidate;
        fs::permissions(path_, mode, ec);
        return;
      }
    }
    throw std::runtime_error("cannot make a temporary folder");
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have closed a folder inside; open it again so all of it goes.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file's bytes; empty when it cannot be read.
[[nodiscard]] inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets a file's last-write time to a Unix millisecond value.
inline void set_mtime_ms(const std::filesystem::path& path, std::int64_t unix_ms) {
  using namespace std::chrono;
  const auto sys = system_clock::time_point(milliseconds(unix_ms));
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::from_sys(sys));
}

// Replaces the file's bytes with `text`, making missing parent folders first,
// then sets its time when one is given.
inline void write_text(const std::filesystem::path& path, std::string_view text,
                       std::optional<std::int64_t> mtime_ms = std::nullopt) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
  if (mtime_ms) set_mtime_ms(path, *mtime_ms);
}

// A file of `size` bytes from a generator seeded with `seed`.
inline void write_random_file(const std::filesystem::path& path, std::uint64_t size, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : block) w = gen();
    const auto n = std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// The SHA-256 of the file's bytes in hex, for round-trip comparisons.
[[nodiscard]] inline std::string file_sha256(const std::filesystem::path& path) {
  return core::to_hex(core::sha256(read_text(path)));
}

// Writes `text` over the file's bytes at each offset, in place: the size stays.
inline void overwrite_in_place(const std::filesystem::path& path, const std::vector<std::uint64_t>& offsets,
                               const std::string& text) {
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const std::uint64_t at : offsets) {
    io.seekp(static_cast<std::streamoff>(at));
    io.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
}

}  // namespace sarvo::test_support
