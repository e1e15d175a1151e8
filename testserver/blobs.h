// Sealed chunk and thumbnail bytes, kept in memory or as one file each under a
// data folder. Blobs live in namespaces (one per upload), so a replace can hand a
// node the finished upload's bytes without copying. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testserver/id_map.h"

namespace sarvo::testserver {

class BlobStore {
 public:
  // In memory when `dir` is empty; otherwise files under dir (created as needed).
  explicit BlobStore(std::optional<std::filesystem::path> dir);

  // Stores the bytes of `name` ("0", "1", …, or "thumb") in `ns`, replacing any earlier ones.
  [[nodiscard]] std::expected<void, std::string> put(const std::string& ns, const std::string& name,
                                                     std::string bytes);
  // The bytes, or null when there are none (or the file cannot be read).
  [[nodiscard]] std::shared_ptr<const std::string> get(const std::string& ns,
                                                       const std::string& name) const;
  void remove(const std::string& ns, const std::string& name);
  void remove_namespace(const std::string& ns);
  // The namespaces that hold blobs (folders under dir, or in memory).
  [[nodiscard]] std::vector<std::string> namespaces() const;

 private:
  [[nodiscard]] std::filesystem::path file_of(const std::string& ns, const std::string& name) const;

  std::optional<std::filesystem::path> dir_;
  mutable std::mutex mu_;
  // Namespace → name ("0", "1", …, "thumb") → bytes.
  IdMap<std::map<std::string, std::shared_ptr<const std::string>>> mem_;  // guarded by mu_
};

// Buffers for bodies of one size (a full sealed chunk), handed out with their
// memory already mapped in. Memory the kernel hands out for the first time costs
// a page fault and a zeroed page every 4 KiB; a helper thread pays that ahead of
// time, on another core, instead of the connection receiving a chunk. The helper
// starts with the first take(), so a server that never sees a full chunk keeps
// no buffers. Thread-safe.
class ChunkBuffers {
 public:
  explicit ChunkBuffers(std::size_t capacity, std::size_t depth = 2);
  ~ChunkBuffers();  // stops the helper; buffers handed out stay their takers'
  ChunkBuffers(const ChunkBuffers&) = delete;
  ChunkBuffers& operator=(const ChunkBuffers&) = delete;

  // An empty string with room for `capacity` bytes: a prepared one when the
  // helper has one ready, else a plain reservation.
  [[nodiscard]] std::string take();

 private:
  void fill();

  const std::size_t capacity_;
  const std::size_t depth_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ready_;  // guarded by mu_
  bool started_ = false;            // guarded by mu_
  bool stopping_ = false;           // guarded by mu_
  std::thread helper_;              // started under mu_, joined by the destructor
};

}  // namespace sarvo::testserver
