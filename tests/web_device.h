// "Another device" of the same account, for sync tests: a second signed-in
// session that arranges and changes the web drive by path (folders, new
// files, new versions, renames, moves, trash), as another computer would.
// Test code only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/crypto.h"
#include "core/src/session.h"
#include "core/src/sync_engine/item_transfers.h"
#include "core/src/upload.h"
#include "tests/support/files.h"

namespace sarvo::core::sync::testing {

namespace device_fs = std::filesystem;

using test_support::read_text;
using test_support::set_mtime_ms;
using test_support::write_text;

// Keeps no copy of the drive. Paths are looked up on the server again for every call, so changes
// made by the other side of a sync test are seen. The void methods use ASSERT, which leaves the
// method but not the calling test.
class WebDevice {
 public:
  WebDevice(std::shared_ptr<UserSession> session, device_fs::path scratch)
      : session_(std::move(session)), scratch_(std::move(scratch)) {
    device_fs::create_directories(scratch_);
  }

  [[nodiscard]] const UserSession& session() const { return *session_; }

  // The node at a web path ("/" between decrypted names), if there is one.
  std::optional<Node> node_at(const std::string& path) const {
    // For "a/b" the first round finds "a" under "root" and the second finds "b" under the id of
    // "a". A trailing slash makes a last round with an empty name.
    std::string parent = "root";
    std::optional<Node> found;
    std::size_t start = 0;
    while (start <= path.size()) {
      const auto slash = path.find('/', start);
      const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      auto children = list_children(session_->client, parent);
      if (!children) return std::nullopt;
      // Cleared for each level, otherwise a missing name would return the folder above it.
      found.reset();
      for (const Node& child : *children) {
        auto meta = node_metadata(*session_, child.meta);
        // A child whose metadata cannot be opened is passed over. If two children share a name,
        // the first one listed wins.
        if (meta && meta->name == name) {
          found = child;
          break;
        }
      }
      if (!found) return std::nullopt;
      if (slash == std::string::npos) break;
      parent = found->id;
      start = slash + 1;
    }
    return found;
  }

  // Reports a missing item as a test failure and gives an empty id, because ASSERT cannot be used
  // in a function that returns a value.
  std::string id_of(const std::string& path) const {
    auto node = node_at(path);
    EXPECT_TRUE(node) << "no web item at " << path;
    return node ? node->id : std::string();
  }

  // Creates the folder and any missing folders above it; gives its id.
  std::string mkdir(const std::string& path) {
    // Unset means the top folder when creating, whereas listing names it "root".
    std::optional<std::string> parent;
    std::string sofar;
    std::string id;
    std::size_t start = 0;
    for (;;) {
      const auto slash = path.find('/', start);
      const std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // For "a/b/c" this becomes "a", "a/b" and "a/b/c" in turn. Existing folders are reused, so
      // repeated calls make no duplicates.
      sofar = sofar.empty() ? name : sofar + "/" + name;
      if (auto existing = node_at(sofar)) {
        id = existing->id;
      } else {
        auto made = create_folder(*session_, parent, name);
        EXPECT_TRUE(made) << (made ? "" : made.error().message());
        id = made ? made->id : std::string();
      }
      parent = id;
      if (slash == std::string::npos) return id;
      start = slash + 1;
    }
  }

  // Uploads a new file with this content and modification time; gives its node.
  Node put(const std::string& path, const std::string& content, std::int64_t mtime_ms = 1'600'000'000'000) {
    // Without a slash the file goes to the top folder and the whole path is its name.
    const auto slash = path.rfind('/');
    std::optional<std::string> parent;
    if (slash != std::string::npos) parent = mkdir(path.substr(0, slash));
    // upload_file is given no separate name, so the staged file must already have the one wanted
    // on the web.
    const device_fs::path file = staged(path.substr(slash == std::string::npos ? 0 : slash + 1), content, mtime_ms);
    auto sent = upload_file(*session_, parent, file, nullptr);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().message());
    return sent ? sent->node : Node{};
  }

  // A new version of the web file with this content.
  void edit(const std::string& path, const std::string& content, std::int64_t mtime_ms = 1'700'000'000'000) {
    auto node = node_at(path);
    ASSERT_TRUE(node) << "no web item at " << path;
    auto meta = node_metadata(*session_, node->meta);
    ASSERT_TRUE(meta);
    // Staged under the current web name, so that the new version keeps it.
    const device_fs::path file = staged(meta->name, content, mtime_ms);
    auto sent = replace_file(*session_, node->parent_id, *node, file, nullptr);
    ASSERT_TRUE(sent) << sent.error().message();
  }

  void rename(const std::string& path, const std::string& new_name) {
    auto node = node_at(path);
    ASSERT_TRUE(node) << "no web item at " << path;
    auto plain = open_b64(session_->master_key, node->meta);
    ASSERT_TRUE(plain);
    // Changes the name inside the decrypted metadata and seals it again, which keeps the other
    // members, such as type and time, as they were.
    auto meta = nlohmann::json::parse(plain->begin(), plain->end());
    meta["name"] = new_name;
    auto moved = update_node(session_->client, node->id, seal_b64(session_->master_key, json_compact(meta)), std::nullopt);
    ASSERT_TRUE(moved) << moved.error().message();
  }

  // Moves into the folder at `to_folder` ("" for the top folder).
  void move(const std::string& path, const std::string& to_folder) {
    auto node = node_at(path);
    ASSERT_TRUE(node) << "no web item at " << path;
    std::optional<std::string> parent;
    if (!to_folder.empty()) parent = id_of(to_folder);
    // The outer optional says that the parent is to change, and an empty inner one means the top
    // folder. A bare nullopt, as in rename, leaves the parent alone.
    auto moved = update_node(session_->client, node->id, std::nullopt, std::optional<std::optional<std::string>>(parent));
    ASSERT_TRUE(moved) << moved.error().message();
  }

  void trash(const std::string& path) {
    auto done = trash_nodes(session_->client, id_of(path));
    ASSERT_TRUE(done) << done.error().message();
  }

 private:
  device_fs::path staged(const std::string& name, const std::string& content, std::int64_t mtime_ms) {
    // A new numbered folder for each call, starting at "1", lets files of the same name be staged
    // repeatedly without overwriting one another.
    const device_fs::path dir = scratch_ / std::to_string(++staged_);
    device_fs::create_directories(dir);
    write_text(dir / name, content, mtime_ms);
    return dir / name;
  }

  std::shared_ptr<UserSession> session_;
  device_fs::path scratch_;
  int staged_ = 0;
};

// "Another device": a second session of the account on the server at `url`,
// signed in afresh; none (with a test failure) when the sign-in fails.
inline std::unique_ptr<WebDevice> other_device(const std::string& url, const std::string& email,
                                               const std::string& password, device_fs::path scratch) {
  auto other = sign_in(url, email, password, "other device", std::nullopt);
  EXPECT_TRUE(other) << (other ? "" : other.error().message());
  if (!other) return nullptr;
  return std::make_unique<WebDevice>(std::move(*other), std::move(scratch));
}

}  // namespace sarvo::core::sync::testing
