/*
 * Keeps blobs by namespace and name, either in a map or as files, depending on whether a folder
 * was given at construction. Each operation picks its side by testing dir_, which does not change
 * afterwards. The map is touched only under mu_, while the file side takes no lock and relies on a
 * rename to publish a finished file. Reads hand out shared pointers to constant bytes.
 */
#include "testserver/blobs.h"

#include <algorithm>
#include <cstdint>
#include <fstream>

#include <fmt/core.h>

#include "testserver/auth.h"

namespace sarvo::testserver {

BlobStore::BlobStore(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}

std::filesystem::path BlobStore::file_of(const std::string& ns, const std::string& name) const {
  return *dir_ / ns / name;
}

std::expected<void, std::string> BlobStore::put(const std::string& ns, const std::string& name,
                                                std::string bytes) {
  if (!dir_) {
    // Built before the lock is taken. Replacing an entry swaps the pointer, so a reader that holds
    // the old blob keeps it intact.
    auto blob = std::make_shared<const std::string>(std::move(bytes));
    std::lock_guard lock(mu_);
    mem_[ns][name] = std::move(blob);
    return {};
  }
  std::error_code ec;
  const auto folder = *dir_ / ns;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  // A reader never sees half a blob: write beside it, then rename over it.
  const auto tmp = folder / fmt::format(".{}.{}.tmp", name, new_token().substr(0, 8));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk may show up only here; the stream is tested after
    // it for that reason. A failed open is caught by the same test.
    out.close();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      return std::unexpected(fmt::format("cannot write {}", tmp.string()));
    }
  }
  std::filesystem::rename(tmp, file_of(ns, name), ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected(fmt::format("cannot store a blob: {}", ec.message()));
  }
  return {};
}

std::shared_ptr<const std::string> BlobStore::get(const std::string& ns, const std::string& name) const {
  if (!dir_) {
    std::lock_guard lock(mu_);
    auto it = mem_.find(ns);
    if (it == mem_.end()) return nullptr;
    auto b = it->second.find(name);
    // The pointer is copied under the lock, so the bytes outlive a later remove().
    return b == it->second.end() ? nullptr : b->second;
  }
  std::ifstream in(file_of(ns, name), std::ios::binary);
  if (!in) return nullptr;
  std::error_code ec;
  const auto size = std::filesystem::file_size(file_of(ns, name), ec);
  if (ec) return nullptr;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return nullptr;
  return std::make_shared<const std::string>(std::move(bytes));
}

void BlobStore::remove(const std::string& ns, const std::string& name) {
  if (!dir_) {
    std::lock_guard lock(mu_);
    auto it = mem_.find(ns);
    if (it != mem_.end()) it->second.erase(name);
    return;
  }
  std::error_code ec;
  std::filesystem::remove(file_of(ns, name), ec);
}

void BlobStore::remove_namespace(const std::string& ns) {
  // An empty name would make the path below the data folder itself, and remove_all would delete
  // every namespace.
  if (ns.empty()) return;
  if (!dir_) {
    std::lock_guard lock(mu_);
    mem_.erase(ns);
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(*dir_ / ns, ec);
}

std::vector<std::string> BlobStore::namespaces() const {
  std::vector<std::string> out;
  if (!dir_) {
    std::lock_guard lock(mu_);
    for (const auto& [ns, blobs] : mem_) out.push_back(ns);
    return out;
  }
  std::error_code ec;
  // A missing folder sets ec at construction, so the loop does not run and the list is empty.
  for (std::filesystem::directory_iterator it(*dir_, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) out.push_back(it->path().filename().string());
  return out;
}

}  // namespace sarvo::testserver
