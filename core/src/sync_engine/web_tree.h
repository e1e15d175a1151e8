// The web view of a synced folder: the account's node tree decrypted into the
// names its items have (or would have) on disk, keyed by the same relative
// paths as the local scan. Normally built from the saved remote cache brought
// up to date through the changes feed; listing folder by folder is the
// fallback. Also the folder listing by path behind the window's folder picker.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "core/src/session.h"
#include "core/src/sync_engine/ignore.h"
#include "core/src/sync_engine/local_scan.h"
#include "core/src/sync_engine/packed_node.h"
#include "core/src/sync_engine/state.h"
#include "core/src/sync_engine/types.h"

namespace sarvo::core::sync {

// Deeper web trees are refused as malformed ("the folder tree has a cycle").
inline constexpr std::size_t kMaxWebDepth = 2048;

struct WebItem {
  PackedNode node;
  // The node's v2 signature (compact_v2_signature) when it was worked out
  // with the name while the tree was built (one opening of the metadata for
  // both). Whoever replaces `node` clears it. Not part of the comparison.
  std::uint64_t v2_sig = 0;
  bool has_v2_sig = false;
  // The node's type is "folder".
  [[nodiscard]] bool is_dir() const { return node.is_folder(); }
  bool operator==(const WebItem& other) const { return node == other.node; }
};

// What an item whose record no longer reads from the cache file fails with.
inline constexpr std::string_view kWebListingChangedText =
    "the saved web listing changed during this pass; it is read again next time";
// The item's node whole, its sealed texts read back from the cache file when
// that is where they are. Fails with State kWebListingChangedText (and why,
// after ": ") when the file no longer holds this node; the cache file then
// goes, so that the next pass reads the whole listing again. Thread-safe.
[[nodiscard]] std::expected<Node, SyncError> web_node(const WebItem& item);
// The item's v2 signature: the one kept with it, else derived from its node
// (failing as web_node).
[[nodiscard]] std::expected<std::string, SyncError> item_signature(const UserSession& session,
                                                                   const WebItem& item);
// web_changed for a web item, using the signature kept with it. An item whose
// node does not read (web_node) counts as changed: what is done about it
// reads it again and fails there.
[[nodiscard]] bool item_changed(const UserSession& session, const BaseEntry* base, const WebItem* web);
using WebTree = PathMap<WebItem>;  // by relative path

// The children of a folder (none: the top folder).
using ChildLister =
    std::function<std::expected<std::vector<Node>, SyncError>(const std::optional<std::string>& parent_id)>;
using ChildrenByParent = std::unordered_map<std::optional<std::string>, std::vector<Node>>;

// One list request per folder ("root" for the top folder); failures are Api.
[[nodiscard]] ChildLister list_children_from_api(const UserSession& session);
// A copy of the stored list, or an empty one; never fails.
[[nodiscard]] ChildLister list_children_from_cache(ChildrenByParent children);

// Fills the tree below `parent_id` (none: the top folder) with paths below
// `prefix`. Notes, empty names and built-in names are left out; names become
// local names (local_name) made unique among siblings regardless of case
// ("x (2).ext");
// excluded and ignored items are left out and not entered. Fails with the
// lister's error, with Session when a node's metadata does not open, and with
// the Api answer-shape error "the folder tree has a cycle" when a folder
// turns up inside itself or the tree is deeper than kMaxWebDepth. A path
// that `keys` finds takes the key found.
[[nodiscard]] std::expected<void, SyncError> build_remote_tree(
    const UserSession& session, const ChildLister& lister, const std::optional<std::string>& parent_id,
    std::string_view prefix, const std::vector<std::string>& excluded,
    const std::vector<IgnoreRule>& rules, WebTree& tree, const PathKeys& keys = {});

// What one changes-feed answer did to the cache.
enum class FeedPage {
  more,       // applied; the feed has more after the new cursor
  last,       // applied; the cache is up to date
  no_purged,  // no "purged" list: cannot be applied incrementally (cache untouched)
};
// Applies one answer of the changes feed: live nodes replace their cached
// copies, trashed nodes and notes drop theirs, purged ids are removed, the
// cursor moves on. A body of the wrong shape, or "more" with a cursor that is
// missing or not past the cache's, fails with Api and leaves the cache as it was.
[[nodiscard]] std::expected<FeedPage, SyncError> apply_feed_page(RemoteCache& cache,
                                                                 const nlohmann::json& answer);
// The same with the answer's nodes already read (get_node_page); `answer` is
// the rest of it.
[[nodiscard]] std::expected<FeedPage, SyncError> apply_feed_page(RemoteCache& cache, std::vector<Node> nodes,
                                                                 const nlohmann::json& answer);

// The pass's web tree: the saved remote cache (when may_reuse_cache and it is
// still usable) brought up to date page by page through the changes feed,
// saved again only when the cursor moved. A feed answer without "purged"
// falls back to listing every folder and removes the cache file, so the next
// pass reads the feed from the start. An answer whose cursor is below the
// one asked with fails with Api "the changes feed went back to an earlier
// cursor" and removes the cache file, for the same reason. A failed
// or malformed answer, or one that says "more" without moving its cursor on
// ("the changes feed did not advance"), fails with Api and leaves the cache
// file as it was. The cancel flag is read before each page (Session
// Cancelled). The tree's paths take the keys `keys` finds (build_remote_tree).
[[nodiscard]] std::expected<WebTree, SyncError> load_web_tree(
    const UserSession& session, const std::filesystem::path& state_path, bool may_reuse_cache,
    const std::vector<std::string>& excluded, const std::vector<IgnoreRule>& rules,
    const std::atomic<bool>* cancel = nullptr, const PathKeys& keys = {});

// Adds to the scan's problems (kBadNameText) each new local item, one neither
// in the base nor in the web tree at its path, whose name equals, regardless
// of case, a sibling's that is synced (in the base or the web tree), that of
// an earlier new sibling (byte order), or that of a web item about to be
// downloaded: uploaded, it would come back from the web under a numbered name.
// The problem paths keep it from being uploaded or renamed. Nothing below
// a path that is already a problem is added.
void add_case_twin_problems(const WebTree& web, const LocalScan& local,
                            const PathMap<BaseEntry>& base, ScanOutput& output);

// Of the part files the scan found, those a download left unfinished: the
// part file (part_file_name, in the same folder) of a web file that the
// local scan lacks or holds at another version than the web's, one the base
// does not record as this very file at the web's current version. Any other
// file with a part file's name is the user's own and is not in the answer.
[[nodiscard]] std::vector<std::filesystem::path> unfinished_part_files(
    const UserSession& session, const std::filesystem::path& folder,
    const std::vector<std::filesystem::path>& part_files, const WebTree& web, const LocalScan& local,
    const PathMap<BaseEntry>& base);

// Folder path → node id for every folder of the tree.
[[nodiscard]] std::unordered_map<std::string, std::string> web_folder_ids(const WebTree& tree);

// The local names of the web folders directly in the folder at
// `folder_path` ("/" between names, empty for the top folder), sorted without
// regard to case; an empty list when no such folder exists. Folders whose
// metadata does not open, empty and built-in names are left out; names are
// not made unique and neither ignore rules nor exclusions apply.
[[nodiscard]] std::expected<std::vector<std::string>, SyncError> list_web_folders(
    const UserSession& session, std::string_view folder_path);

}  // namespace sarvo::core::sync
