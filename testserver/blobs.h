// Sealed chunk and thumbnail bytes, kept in memory or as one file each under a
// data folder. Blobs live in namespaces (one per upload), so a replace can hand a
// node the finished upload's bytes without copying. Thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

}  // namespace sarvo::testserver
