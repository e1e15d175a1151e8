// Test files of known content: a file of a given size from a seeded generator,
// and the SHA-256 of a file on disk, for round-trip comparisons.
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

}  // namespace sarvo::testing_files
