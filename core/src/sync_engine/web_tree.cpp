#include "core/src/sync_engine/web_tree.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/download.h"
#include "core/src/progress.h"
#include "core/src/sync_engine/local_scan.h"
#include "core/src/sync_engine/state.h"
#include "core/src/text.h"

namespace sarvo::core::sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kCycleText = "the folder tree has a cycle";
constexpr std::string_view kStuckFeedText = "the changes feed did not advance";
constexpr std::string_view kBackwardsFeedText = "the changes feed went back to an earlier cursor";

// "name (n).ext" when the name has a "." after its first character, else "name (n)".
std::string numbered(std::string_view name, std::uint64_t n) {
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0)
    return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
  return fmt::format("{} ({})", name, n);
}

// One child as a lister gives it, with its decrypted name when that was
// opened beforehand.
struct Listed {
  PackedNode node;
  std::optional<std::string> name;  // none: open the metadata when it is needed
  std::optional<std::uint64_t> v2_sig;  // none: not worked out
};
using InnerLister =
    std::function<std::expected<std::vector<Listed>, SyncError>(const std::optional<std::string>& parent_id)>;

std::expected<Node, SyncError> read_back(const PackedNode& packed) {
  auto node = packed.full();
  if (!node) {
    packed.forget_file();
    return std::unexpected(SyncError::state(fmt::format("{}: {}", kWebListingChangedText, node.error())));
  }
  return std::move(*node);
}

// Full lower-casing, with a shortcut for the common all-ASCII name.
std::string fold_case(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return to_lower_full(text);
}

struct Kept {
  std::size_t index;  // into the lister's list
  std::string name;   // the local name, then made unique
};

// The children that stay, with names unique among them regardless of case.
std::expected<std::vector<Kept>, SyncError> kept_children(const UserSession& session,
                                                          const std::vector<Listed>& children) {
  std::vector<Kept> kept;
  kept.reserve(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    const Listed& child = children[i];
    if (child.node.is_note()) continue;
    std::string name;
    if (child.name) {
      name = *child.name;
    } else {
      auto node = read_back(child.node);
      if (!node) return std::unexpected(std::move(node.error()));
      auto meta = node_metadata(session, node->meta);
      if (!meta) return std::unexpected(SyncError::from_session(std::move(meta.error())));
      name = std::move(meta->name);
    }
    if (name.empty() || is_builtin_ignored(name)) continue;
    kept.push_back({i, local_name(name)});
  }
  if (kept.size() < 2) return kept;

  std::vector<std::string> lowered(kept.size());
  std::vector<std::size_t> order(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) lowered[k] = fold_case(kept[k].name);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (lowered[a] != lowered[b]) return lowered[a] < lowered[b];
    return children[kept[a].index].node.id() < children[kept[b].index].node.id();
  });
  std::unordered_set<std::string> taken;
  taken.reserve(kept.size() * 2);
  for (const std::size_t k : order) {
    if (taken.insert(lowered[k]).second) continue;
    for (std::uint64_t n = 2;; ++n) {
      std::string candidate = numbered(kept[k].name, n);
      if (taken.insert(fold_case(candidate)).second) {
        kept[k].name = std::move(candidate);
        break;
      }
    }
  }
  return kept;
}

std::size_t depth_of(std::string_view relative_path) {
  if (relative_path.empty()) return 0;
  return static_cast<std::size_t>(std::count(relative_path.begin(), relative_path.end(), '/')) + 1;
}

SyncError cycle_error() { return SyncError::from_api(ApiError::bad_shape(std::string(kCycleText))); }

// One folder being built: its subfolders still to visit.
struct Frame {
  std::optional<std::string> id;
  std::vector<std::pair<std::string, std::string>> folders;  // (node id, relative path)
  std::size_t next = 0;
};

// Lists one folder, puts its kept children into the tree and gives the frame
// with the subfolders to enter.
std::expected<Frame, SyncError> open_frame(const UserSession& session, const InnerLister& lister,
                                           const std::optional<std::string>& id, std::string_view prefix,
                                           const std::vector<std::string>& excluded,
                                           const std::vector<IgnoreRule>& rules, const PathKeys& keys,
                                           WebTree& tree) {
  auto children = lister(id);
  if (!children) return std::unexpected(std::move(children.error()));
  auto kept = kept_children(session, *children);
  if (!kept) return std::unexpected(std::move(kept.error()));
  // Lister order, so that the tree is filled as the server lists it.
  std::sort(kept->begin(), kept->end(), [](const Kept& a, const Kept& b) { return a.index < b.index; });
  Frame frame;
  frame.id = id;
  for (auto& k : *kept) {
    PackedNode& node = (*children)[k.index].node;
    const bool is_dir = node.is_folder();
    std::string relative = join_relative(prefix, k.name);
    if (is_excluded(excluded, relative) || is_ignored(rules, relative, is_dir)) continue;
    if (is_dir) frame.folders.emplace_back(node.id(), relative);
    const auto sig = (*children)[k.index].v2_sig;
    tree.insert_or_assign(keys.key(relative), WebItem{std::move(node), sig.value_or(0), sig.has_value()});
  }
  return frame;
}

// The remote cache grouped by parent, each node with its name and signature
// worked out beforehand from one opening of its metadata: opening is most of
// the cost of a large tree, so it runs on several threads (while the cache is
// read, for the nodes read from its file).
using CacheNodes = decltype(RemoteCache::nodes);
// A node of the cache and, in the load's list of openings, its name and
// signature: one list for all, so that an entry is small.
struct CacheEntry {
  CacheNodes::iterator at;
  std::uint32_t opening;
};
using IdKey = std::array<std::uint8_t, 16>;
struct IdKeyHash {
  std::size_t operator()(const IdKey& key) const {
    // The server's ids are random: their first bytes spread well.
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::memcpy(&head, key.data(), sizeof head);
    std::memcpy(&tail, key.data() + sizeof head, sizeof tail);
    return static_cast<std::size_t>(head ^ (tail * 0x9E3779B97F4A7C15ull));
  }
};
struct CacheIndex {
  std::unordered_map<IdKey, std::vector<CacheEntry>, IdKeyHash> by_key;
  // The top folder's children, and those of parents held as their text.
  std::unordered_map<std::optional<std::string>, std::vector<CacheEntry>> by_text;

  std::vector<CacheEntry>& of(const PackedNode& node) {
    if (const auto key = node.parent_key()) return by_key[*key];
    return by_text[node.parent_id()];
  }
  // The children of `parent` handed out once: none the second time.
  std::vector<CacheEntry> take(const std::optional<std::string>& parent) {
    std::vector<CacheEntry> out;
    if (const auto key = parent ? PackedNode::id_key(*parent) : std::nullopt) {
      if (auto it = by_key.find(*key); it != by_key.end()) {
        out = std::move(it->second);
        by_key.erase(it);
      }
    } else if (auto it = by_text.find(parent); it != by_text.end()) {
      out = std::move(it->second);
      by_text.erase(it);
    }
    return out;
  }
};

void open_node(const UserSession& session, const PackedNode& node, NodeOpening& opening) {
  // A failure is left for the walk, which reports it only if it gets there.
  // Only the metadata and the size go into the name and the signature.
  std::optional<NodeSummary> summary;
  if (const auto bytes = node.sealed_meta()) {
    summary = summarize_sealed(session, *bytes, node.size());
  } else if (auto whole = node.full()) {
    summary = summarize_node(session, *whole);
  }
  if (summary) {
    opening.name = std::move(summary->name);
    opening.v2_sig = compact_v2_signature(summary->v2_sig);
  }
}

// `openings`: what was worked out while the cache file was read, by offset.
// The nodes it lacks (those the feed brought, or all of them when the file
// was not read with an opener) are opened here and added to it.
CacheIndex index_cache(const UserSession& session, RemoteCache& cache, NodeOpenings& openings) {
  constexpr std::uint32_t kNotOpened = UINT32_MAX;
  const auto opened = [&](const PackedNode& node) -> std::uint32_t {
    const auto place = node.place();
    if (!place) return kNotOpened;
    const auto found = std::lower_bound(openings.begin(), openings.end(), place->offset,
                                        [](const NodeOpening& o, std::uint64_t offset) { return o.offset < offset; });
    if (found == openings.end() || found->offset != place->offset) return kNotOpened;
    return static_cast<std::uint32_t>(found - openings.begin());
  };
  CacheIndex index;
  std::vector<CacheEntry*> todo;
  for (auto at = cache.nodes.begin(); at != cache.nodes.end(); ++at) {
    auto& group = index.of(at->second);
    group.push_back({at, opened(at->second)});
  }
  const auto gather = [&](auto& groups) {
    for (auto& [parent, entries] : groups)
      for (auto& e : entries)
        if (e.opening == kNotOpened) todo.push_back(&e);
  };
  gather(index.by_key);
  gather(index.by_text);
  for (CacheEntry* e : todo) {
    e->opening = static_cast<std::uint32_t>(openings.size());
    openings.emplace_back();
  }
  auto open = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) open_node(session, todo[i]->at->second, openings[todo[i]->opening]);
  };
  const std::size_t threads =
      todo.size() < 4096 ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  if (threads == 1) {
    open(0, todo.size());
  } else {
    std::vector<std::jthread> pool;
    const std::size_t step = (todo.size() + threads - 1) / threads;
    for (std::size_t begin = 0; begin < todo.size(); begin += step)
      pool.emplace_back(open, begin, std::min(todo.size(), begin + step));
  }
  return index;
}

// Hands out each folder's nodes once, taken out of the cache: the cache
// shrinks as the tree grows.
InnerLister cache_lister(std::shared_ptr<CacheIndex> index, CacheNodes& nodes,
                         NodeOpenings& openings) {
  return [index, &nodes, &openings](const std::optional<std::string>& parent)
             -> std::expected<std::vector<Listed>, SyncError> {
    std::vector<Listed> out;
    std::vector<CacheEntry> entries = index->take(parent);
    out.reserve(entries.size());
    for (auto& e : entries) {
      NodeOpening& opening = openings[e.opening];
      out.push_back({std::move(e.at->second), std::move(opening.name), opening.v2_sig});
      nodes.erase(e.at);
    }
    return out;
  };
}

InnerLister plain_lister(const ChildLister& lister) {
  return [&lister](const std::optional<std::string>& parent) -> std::expected<std::vector<Listed>, SyncError> {
    auto nodes = lister(parent);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    std::vector<Listed> out;
    out.reserve(nodes->size());
    for (auto& n : *nodes) out.push_back({std::move(n), std::nullopt, std::nullopt});
    return out;
  };
}

SyncError feed_shape(std::string text) { return SyncError::from_api(ApiError::bad_shape(std::move(text))); }

std::optional<std::uint64_t> feed_cursor(const json& answer) {
  const auto it = answer.find("cursor");
  if (it == answer.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

ChildLister list_children_from_api(const UserSession& session) {
  return [client = session.client](const std::optional<std::string>& parent)
             -> std::expected<std::vector<Node>, SyncError> {
    auto nodes = list_children(client, parent ? std::string_view(*parent) : std::string_view("root"));
    if (!nodes) return std::unexpected(SyncError::from_api(std::move(nodes.error())));
    return std::move(*nodes);
  };
}

ChildLister list_children_from_cache(ChildrenByParent children) {
  auto shared = std::make_shared<const ChildrenByParent>(std::move(children));
  return [shared](const std::optional<std::string>& parent) -> std::expected<std::vector<Node>, SyncError> {
    if (auto it = shared->find(parent); it != shared->end()) return it->second;
    return std::vector<Node>{};
  };
}

namespace {

std::expected<void, SyncError> build_tree(const UserSession& session, const InnerLister& lister,
                                          const std::optional<std::string>& parent_id, std::string_view prefix,
                                          const std::vector<std::string>& excluded,
                                          const std::vector<IgnoreRule>& rules, const PathKeys& keys,
                                          WebTree& tree) {
  // Walked with a stack of its own rather than by recursion, so that a deep
  // or looping answer can neither exhaust the thread's stack nor run forever:
  // the ids of the folders on the current branch are kept, and one that
  // comes round again is a cycle.
  std::unordered_set<std::string> branch;
  if (parent_id) branch.insert(*parent_id);
  std::vector<Frame> stack;
  auto first = open_frame(session, lister, parent_id, prefix, excluded, rules, keys, tree);
  if (!first) return std::unexpected(std::move(first.error()));
  stack.push_back(std::move(*first));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.folders.size()) {
      if (top.id) branch.erase(*top.id);
      stack.pop_back();
      continue;
    }
    auto [id, relative] = std::move(top.folders[top.next++]);
    if (depth_of(relative) > kMaxWebDepth || !branch.insert(id).second) return std::unexpected(cycle_error());
    auto frame = open_frame(session, lister, id, relative, excluded, rules, keys, tree);
    if (!frame) return std::unexpected(std::move(frame.error()));
    stack.push_back(std::move(*frame));
  }
  return {};
}

}  // namespace

std::expected<void, SyncError> build_remote_tree(const UserSession& session, const ChildLister& lister,
                                                 const std::optional<std::string>& parent_id,
                                                 std::string_view prefix,
                                                 const std::vector<std::string>& excluded,
                                                 const std::vector<IgnoreRule>& rules, WebTree& tree,
                                                 const PathKeys& keys) {
  return build_tree(session, plain_lister(lister), parent_id, prefix, excluded, rules, keys, tree);
}

std::expected<FeedPage, SyncError> apply_feed_page(RemoteCache& cache, const nlohmann::json& answer) {
  const auto nodes_it = answer.find("nodes");
  if (nodes_it == answer.end()) return std::unexpected(feed_shape("missing nodes"));
  if (!nodes_it->is_array())
    return std::unexpected(
        feed_shape(fmt::format("invalid type: {}, expected a list of nodes", nodes_it->type_name())));
  std::vector<Node> nodes;
  nodes.reserve(nodes_it->size());
  for (std::size_t i = 0; i < nodes_it->size(); ++i) {
    auto node = read_node((*nodes_it)[i]);
    if (!node) return std::unexpected(feed_shape(fmt::format("nodes[{}]: {}", i, node.error())));
    nodes.push_back(std::move(*node));
  }
  return apply_feed_page(cache, std::move(nodes), answer);
}

std::expected<FeedPage, SyncError> apply_feed_page(RemoteCache& cache, std::vector<Node> nodes,
                                                   const nlohmann::json& answer) {
  const auto purged_it = answer.find("purged");
  if (purged_it == answer.end() || !purged_it->is_array()) return FeedPage::no_purged;
  const auto cursor = feed_cursor(answer);
  const auto more_it = answer.find("more");
  const bool more = more_it != answer.end() && more_it->is_boolean() && more_it->get<bool>();
  // Taking such a page for the whole tree would make every node of the later
  // pages look deleted on the web.
  if (more && (!cursor || *cursor <= cache.cursor)) return std::unexpected(feed_shape(std::string(kStuckFeedText)));

  for (auto& node : nodes) {
    if (node.deleted_at || node.type == "note") {
      cache.nodes.erase(node.id);
    } else {
      std::string id = node.id;
      cache.nodes.insert_or_assign(std::move(id), std::move(node));
    }
  }
  for (const auto& id : *purged_it)
    if (auto text = json_text(id)) cache.nodes.erase(*text);
  if (cursor) cache.cursor = *cursor;
  return more ? FeedPage::more : FeedPage::last;
}

std::expected<WebTree, SyncError> load_web_tree(const UserSession& session, const fs::path& state_path,
                                                bool may_reuse_cache, const std::vector<std::string>& excluded,
                                                const std::vector<IgnoreRule>& rules,
                                                const std::atomic<bool>* cancel, const PathKeys& keys) {
  // Each node read from the cache file is opened there, on several threads,
  // while its sealed texts are at hand: the node then keeps only where they are.
  const NodeOpener opener = [&session](const Node& node, NodeOpening& opening) {
    if (auto summary = summarize_node(session, node)) {
      opening.name = std::move(summary->name);
      opening.v2_sig = compact_v2_signature(summary->v2_sig);
    }
  };
  NodeOpenings openings;
  RemoteCache cache = load_remote_cache(state_path, session.email, session.client.base_url,
                                        may_reuse_cache, now_unix_secs(), opener, openings);
  const std::uint64_t start_cursor = cache.cursor;
  bool incremental = true;
  for (;;) {
    if (cancel != nullptr && cancel->load(std::memory_order_acquire))
      return std::unexpected(SyncError::cancelled());
    auto answer = get_node_page(session.client, "/api/v1/changes", {{"since", std::to_string(cache.cursor)}});
    if (!answer) return std::unexpected(SyncError::from_api(std::move(answer.error())));

    // A cursor below the one asked with means the server's history is not
    // the one the cache was built from (a server restored, or not to be
    // trusted): this pass fails rather than act on either, and the cache
    // file goes so the next pass reads the feed from the start.
    if (const auto cursor = feed_cursor(answer->rest); cursor && *cursor < cache.cursor) {
      std::error_code ignored;
      fs::remove(remote_cache_path(state_path), ignored);
      return std::unexpected(feed_shape(std::string(kBackwardsFeedText)));
    }
    auto page = apply_feed_page(cache, std::move(answer->nodes), answer->rest);
    if (!page) return std::unexpected(std::move(page.error()));
    if (*page == FeedPage::no_purged) {
      incremental = false;
      break;
    }
    if (*page == FeedPage::last) break;
  }

  WebTree tree;
  if (!incremental) {
    // The answer cannot be applied; neither is the cache kept. Once the
    // listing worked its file goes too: left behind, a later answer with "purged" would be applied to a
    // cache that missed everything between its cursor and now, and the
    // items changed in between would look deleted on the web.
    cache = RemoteCache{};
    auto built = build_remote_tree(session, list_children_from_api(session), std::nullopt, "", excluded,
                                   rules, tree, keys);
    if (!built) return std::unexpected(std::move(built.error()));
    std::error_code ignored;
    fs::remove(remote_cache_path(state_path), ignored);
    return tree;
  }
  // A cache the feed moved on is saved once the tree is built. It goes to
  // the temporary file first, so that the tree can take the nodes out of the
  // cache: neither the cache's text nor the whole cache is held beside the tree.
  auto index = std::make_shared<CacheIndex>(index_cache(session, cache, openings));
  // Every node then refers to its record in the new file.
  const bool staged = cache.cursor != start_cursor && stage_remote_cache(state_path, cache);
  tree.reserve(cache.nodes.size());  // sized once: no earlier bucket lists left behind
  auto built = build_tree(session, cache_lister(index, cache.nodes, openings), std::nullopt, "", excluded, rules,
                          keys, tree);
  index.reset();
  openings = {};
  if (!built) {
    if (staged) drop_staged_remote_cache(state_path);
    return std::unexpected(std::move(built.error()));
  }
  if (staged) keep_staged_remote_cache(state_path);
  return tree;
}

std::expected<Node, SyncError> web_node(const WebItem& item) { return read_back(item.node); }

std::expected<std::string, SyncError> item_signature(const UserSession& session, const WebItem& item) {
  if (item.has_v2_sig) return v2_signature_text(item.v2_sig);
  auto node = web_node(item);
  if (!node) return std::unexpected(std::move(node.error()));
  return v2_signature(session, *node);
}

bool item_changed(const UserSession& session, const BaseEntry* base, const WebItem* web) {
  if (base == nullptr) return web != nullptr;
  if (web == nullptr) return false;
  // The common cases need no node made: the seq alone, or the signature kept.
  if (base->remote_sig.empty()) return web->node.seq() != base->remote_seq;
  if (web->has_v2_sig && base->remote_sig.starts_with("v2:"))
    return v2_signature_text(web->v2_sig) != base->remote_sig;
  auto node = web_node(*web);
  if (!node) return true;
  return web_changed(session, base, &*node, web->has_v2_sig ? v2_signature_text(web->v2_sig) : std::string());
}

namespace {

// The folder part of a relative path and its name folded: siblings whose names
// differ only in case get the same key.
std::string twin_key(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string key(slash == std::string_view::npos ? std::string_view("/") : path.substr(0, slash + 1));
  key += fold_case(slash == std::string_view::npos ? path : path.substr(slash + 1));
  return key;
}

bool below_any(std::string_view path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
    return path.size() > f.size() && path.starts_with(f) && path[f.size()] == '/';
  });
}

}  // namespace

void add_case_twin_problems(const WebTree& web, const LocalScan& local,
                            const PathMap<BaseEntry>& base, ScanOutput& output) {
  // Every local item, and every web item not yet here (it takes its name when
  // it is downloaded), by the hash of its key: a flat list sorted once holds
  // far less than a map of the keys themselves. Only items whose hashes meet
  // have their keys worked out again and compared.
  struct Claim {
    std::size_t hash;
    const PathKey* path;
    bool synced;
    bool here;  // a local item
  };
  const std::hash<std::string> hash_of;
  std::vector<Claim> claims;
  claims.reserve(local.size());
  for (const auto& [path, item] : local)
    claims.push_back({hash_of(twin_key(path)), &path, base.contains(path) || web.contains(path), true});
  for (const auto& [path, item] : web)
    if (!base.contains(path) && !local.contains(path)) claims.push_back({hash_of(twin_key(path)), &path, true, false});
  std::sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) { return a.hash < b.hash; });

  std::vector<const PathKey*> twins;
  std::vector<std::pair<std::string, const Claim*>> keyed;  // one run of equal hashes
  for (std::size_t from = 0; from < claims.size();) {
    std::size_t to = from + 1;
    while (to < claims.size() && claims[to].hash == claims[from].hash) ++to;
    if (to - from > 1) {
      keyed.clear();
      for (std::size_t i = from; i < to; ++i) keyed.emplace_back(twin_key(*claims[i].path), &claims[i]);
      std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t g = 0; g < keyed.size();) {
        std::size_t end = g + 1;
        while (end < keyed.size() && keyed[end].first == keyed[g].first) ++end;
        // The name each key is held by: a synced local item wins over a new
        // one, and of new ones the first in byte order; a web item takes the
        // name from new ones only.
        const Claim* holder = nullptr;
        for (std::size_t i = g; i < end; ++i) {
          const Claim& c = *keyed[i].second;
          if (!c.here) continue;
          if (holder == nullptr || (c.synced && !holder->synced) ||
              (c.synced == holder->synced && *c.path < *holder->path))
            holder = &c;
        }
        if (holder != nullptr && !holder->synced)
          for (std::size_t i = g; i < end; ++i)
            if (!keyed[i].second->here) holder = keyed[i].second;
        for (std::size_t i = g; i < end; ++i) {
          const Claim& c = *keyed[i].second;
          if (c.here && !c.synced && &c != holder) twins.push_back(c.path);
        }
        g = end;
      }
    }
    from = to;
  }
  if (twins.empty()) return;
  std::sort(twins.begin(), twins.end(),
            [](const PathKey* a, const PathKey* b) { return path_order(*a, *b); });
  std::vector<std::string> problem_paths;
  for (const Problem& p : output.problems) problem_paths.push_back(p.path);
  for (const PathKey* path : twins) {
    if (below_any(*path, problem_paths)) continue;
    problem_paths.push_back(path->str());
    output.problems.push_back({path->str(), std::string(kBadNameText)});
  }
}

std::vector<fs::path> unfinished_part_files(const UserSession& session, const fs::path& folder,
                                            const std::vector<fs::path>& part_files, const WebTree& web,
                                            const LocalScan& local,
                                            const PathMap<BaseEntry>& base) {
  std::vector<fs::path> out;
  if (part_files.empty()) return out;
  // The part file each web file would be downloaded through, by relative path.
  std::unordered_map<std::string, const PathKey*> downloads;
  for (const auto& [key, item] : web) {
    if (item.is_dir()) continue;
    const std::string_view path = key;
    const std::size_t slash = path.rfind('/');
    std::string part(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
    part += part_file_name(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
    downloads.emplace(std::move(part), &key);
  }
  for (const fs::path& part : part_files) {
    const auto at = downloads.find(part.lexically_relative(folder).generic_string());
    if (at == downloads.end()) continue;
    const PathKey& path = *at->second;
    const auto here = local.find(path);
    const auto entry = base.find(path);
    const bool same_version = here != local.end() && !here->second.is_dir && entry != base.end() &&
                              here->second.mtime_ms == entry->second.local_mtime_ms &&
                              here->second.size == entry->second.local_size &&
                              !item_changed(session, &entry->second, &web.at(path));
    if (!same_version) out.push_back(part);
  }
  return out;
}

std::unordered_map<std::string, std::string> web_folder_ids(const WebTree& tree) {
  std::unordered_map<std::string, std::string> ids;
  for (const auto& [path, item] : tree)
    if (item.is_dir()) ids.emplace(path.str(), item.node.id());
  return ids;
}

std::expected<std::vector<std::string>, SyncError> list_web_folders(const UserSession& session,
                                                                    std::string_view folder_path) {
  std::string current = "root";
  std::size_t start = 0;
  while (start <= folder_path.size()) {
    const std::size_t slash = folder_path.find('/', start);
    const std::string_view segment = folder_path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    start = slash == std::string_view::npos ? folder_path.size() + 1 : slash + 1;
    if (segment.empty()) continue;
    auto children = list_children(session.client, current);
    if (!children) return std::unexpected(SyncError::from_api(std::move(children.error())));
    const Node* found = nullptr;
    for (const Node& child : *children) {
      if (child.type != "folder") continue;
      auto name = node_name(session, child.meta);
      if (name && local_name(*name) == segment) {
        found = &child;
        break;
      }
    }
    if (found == nullptr) return std::vector<std::string>{};
    current = found->id;
  }
  auto children = list_children(session.client, current);
  if (!children) return std::unexpected(SyncError::from_api(std::move(children.error())));
  std::vector<std::pair<std::string, std::string>> names;  // (lower-cased, local)
  for (const Node& child : *children) {
    if (child.type != "folder") continue;
    auto name = node_name(session, child.meta);
    if (!name || name->empty() || is_builtin_ignored(*name)) continue;
    std::string local = local_name(*name);
    names.emplace_back(to_lower_full(local), std::move(local));
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(names.size());
  for (auto& n : names) out.push_back(std::move(n.second));
  return out;
}

}  // namespace sarvo::core::sync
