// Test files of known content: a file of a given size from a seeded generator,
// the SHA-256 of a file on disk, for round-trip comparisons, and edits in place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/src/crypto.h"

namespace sarvo::testing_files {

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

inline std::string file_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return core::to_hex(core::sha256(bytes));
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

}  // namespace sarvo::testing_files
