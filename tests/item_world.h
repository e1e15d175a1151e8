// A world for item-transfer tests: the transfer world's in-process server and
// session, plus a synced folder, a folder outside it (which links may point
// at and which must stay untouched), and helpers to make web files and read
// local ones.
#pragma once

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/src/sync_engine/item_transfers.h"
#include "core/src/sync_engine/types.h"
#include "core/src/sync_engine/web_tree.h"
#include "core/src/download.h"
#include "core/src/upload.h"
#include "tests/transfer_world.h"

namespace sarvo::core::testing {

class ItemWorld : public TransferWorld {
 protected:
  void SetUp() override {
    TransferWorld::SetUp();
    sync_ = root_ / "sync";
    outside_ = root_ / "outside";
    sources_ = root_ / "sources";
    fs::create_directories(sync_);
    fs::create_directories(outside_);
    fs::create_directories(sources_);
  }

  static void put(const fs::path& path, const std::string& content) { test_support::write_text(path, content); }
  static std::string read(const fs::path& path) { return test_support::read_text(path); }
  // Every entry below the folder, as relative paths (links not followed).
  static std::vector<std::string> tree_of(const fs::path& folder) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
      out.push_back(fs::relative(it->path(), folder).generic_string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A web file named `name` holding `content`, under `parent` (the top folder when none).
  Node web_file(const std::string& name, const std::string& content,
                const std::optional<std::string>& parent = std::nullopt) {
    const fs::path source = sources_ / std::to_string(++sources_made_) / name;
    put(source, content);
    auto sent = upload_file(*session_, parent, source, nullptr);
    EXPECT_TRUE(sent) << sent.error().message();
    return sent ? sent->node : Node{};
  }
  Node web_folder(const std::string& name, const std::optional<std::string>& parent = std::nullopt) {
    auto made = create_folder(*session_, parent, name);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : Node{};
  }
  static sync::WebItem item(const Node& node) { return sync::WebItem{node}; }

  // The content of a web file, fetched afresh.
  std::string web_content(const Node& node) {
    const fs::path dest = root_ / "fetched";
    auto part = fetch_file_content(*session_, node, dest, nullptr);
    EXPECT_TRUE(part) << part.error().message();
    if (!part) return {};
    std::string bytes = read(*part);
    fs::remove(*part);
    return bytes;
  }
  // The live children of a web folder ("root" for the top), with their names.
  std::vector<std::pair<std::string, Node>> web_children(std::string_view folder_id) {
    std::vector<std::pair<std::string, Node>> out;
    auto listed = list_children(session_->client, folder_id);
    EXPECT_TRUE(listed) << listed.error().message();
    if (!listed) return out;
    for (auto& node : *listed) {
      auto name = node_name(*session_, node.meta);
      out.emplace_back(name ? *name : "", std::move(node));
    }
    return out;
  }

  sync::SyncFolder folder(sync::SyncMode mode = sync::SyncMode::sync) const {
    sync::SyncFolder f;
    f.local_path = sync_;
    f.state_path = root_ / "state" / "pair.json";
    f.mode = mode;
    return f;
  }

  fs::path sync_;
  fs::path outside_;
  fs::path sources_;
  int sources_made_ = 0;
};

}  // namespace sarvo::core::testing
