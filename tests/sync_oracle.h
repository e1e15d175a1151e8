// The check every sync scenario ends with: after the scenario's passes, one
// more pass has nothing to do (all counts zero, no errors), and the decrypted
// web tree equals the local tree in names, kinds, sizes and contents, except
// below the paths where the mode makes the two sides differ on purpose.
// Shared by the pass tests, the end-to-end tests of `sarvo sync` and the
// fault tests built on them. Test code only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/api.h"
#include "core/src/crypto.h"
#include "core/src/download.h"
#include "core/src/session.h"
#include "core/src/sync_engine/ignore.h"
#include "core/src/sync_engine/types.h"
#include "tests/support/files.h"

namespace sarvo::core::sync::testing {

namespace oracle_fs = std::filesystem;

struct TreeItem {
  bool is_dir = false;
  std::uint64_t size = 0;
  std::string sha256;  // of the content; empty for folders
  bool operator==(const TreeItem&) const = default;
};
using TreeListing = std::map<std::string, TreeItem>;  // by relative path

inline std::ostream& operator<<(std::ostream& out, const TreeItem& item) {
  return out << (item.is_dir ? "folder" : "file ") << " " << item.size << " " << item.sha256.substr(0, 12);
}

// Paths (with everything below them) where the sides differ on purpose.
struct Differences {
  std::vector<std::string> local_only;
  std::vector<std::string> web_only;
};

inline bool at_or_below_any(const std::string& path, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes)
    if (path == p || (path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/')) return true;
  return false;
}

using test_support::file_sha256;

// The synced folder as a user sees it: links, the ignore file and the other
// never-synced names are left out, as the pass leaves them out.
inline TreeListing local_listing(const oracle_fs::path& root) {
  TreeListing out;
  std::error_code ec;
  for (auto it = oracle_fs::recursive_directory_iterator(root, ec); !ec && it != oracle_fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = oracle_fs::relative(it->path(), root).generic_string();
    if (is_builtin_ignored(it->path().filename().string()) || it->is_symlink()) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      out[rel] = TreeItem{true, 0, ""};
    } else if (it->is_regular_file()) {
      out[rel] = TreeItem{false, it->file_size(), file_sha256(it->path())};
    }
  }
  return out;
}

// The account's whole web tree, names decrypted, every file downloaded to
// `scratch` and hashed.
inline TreeListing web_listing(const UserSession& session, const oracle_fs::path& scratch) {
  TreeListing out;
  oracle_fs::create_directories(scratch);
  std::vector<std::pair<std::string, std::string>> folders = {{"root", ""}};
  while (!folders.empty()) {
    auto [id, prefix] = folders.back();
    folders.pop_back();
    auto children = list_children(session.client, id);
    EXPECT_TRUE(children) << (children ? "" : children.error().message());
    if (!children) return out;
    for (const Node& child : *children) {
      if (child.type == "note") continue;
      auto meta = node_metadata(session, child.meta);
      EXPECT_TRUE(meta);
      if (!meta) continue;
      const std::string path = prefix.empty() ? meta->name : prefix + "/" + meta->name;
      if (child.type == "folder") {
        out[path] = TreeItem{true, 0, ""};
        folders.emplace_back(child.id, path);
        continue;
      }
      const oracle_fs::path dest = scratch / child.id;
      auto part = fetch_file_content(session, child, dest, nullptr);
      EXPECT_TRUE(part) << path << ": " << (part ? "" : part.error().message());
      if (!part) continue;
      out[path] = TreeItem{false, oracle_fs::file_size(*part), file_sha256(*part)};
      std::error_code ec;
      oracle_fs::remove(*part, ec);
    }
  }
  return out;
}

inline TreeListing without(TreeListing listing, const std::vector<std::string>& prefixes) {
  std::erase_if(listing, [&](const auto& kv) { return at_or_below_any(kv.first, prefixes); });
  return listing;
}

// The two trees agree, outside the differences on purpose.
inline void expect_same_trees(const UserSession& session, const oracle_fs::path& root,
                              const oracle_fs::path& scratch, const Differences& differences = {}) {
  const TreeListing local = without(local_listing(root), differences.local_only);
  const TreeListing web = without(web_listing(session, scratch), differences.web_only);
  EXPECT_EQ(local, web) << "local tree (left) and web tree (right) differ";
}

// A pass with nothing left to do.
inline void expect_quiet(const SyncReport& report) {
  EXPECT_EQ(report.downloaded, 0u);
  EXPECT_EQ(report.uploaded, 0u);
  EXPECT_EQ(report.removed_local, 0u);
  EXPECT_EQ(report.trashed_remote, 0u);
  EXPECT_EQ(report.conflicts, 0u);
  EXPECT_EQ(report.busy, 0u);
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_TRUE(report.problems.empty()) << report.problems.front().path << ": " << report.problems.front().text;
}

// What `sarvo sync` prints for such a pass.
inline constexpr const char* kQuietSyncOutput =
    "Downloaded 0, uploaded 0, removed locally 0, trashed remotely 0, conflicts 0.\n";

}  // namespace sarvo::core::sync::testing
