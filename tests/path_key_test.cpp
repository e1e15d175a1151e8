/*
 * Checks that a PathKey can stand in for the text of its path: it compares and hashes alike, and
 * its copies share one block of memory that lasts as long as a key holds it. The map tests build
 * on this, finding entries by plain text and measuring map nodes through an allocator that reports
 * to a global set. The last test has PathKeys hand out keys that share the block of a key already
 * in a map.
 */
#include "core/src/sync_engine/path_key.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/src/sync_engine/local_scan.h"
#include "core/src/sync_engine/state.h"

namespace sarvo::core::sync {
namespace {

using namespace std::string_literals;

// Every comparison and the hash agree with std::string's, whichever side is a key.
TEST(PathKey, ComparesAndHashesAsItsText) {
  struct Case {
    std::string_view name;
    std::string a;
    std::string b;
  };
  // The first byte of the accented name is 0xc3, which sorts after 'z' (0x7a) only if bytes
  // compare as unsigned. The s suffix keeps all three bytes of the text with the NUL; as a plain
  // literal it would end at "a" and equal its partner.
  const Case cases[] = {
      {"both empty", "", ""},
      {"empty before a name", "", "a"},
      {"equal", "Docs/a.txt", "Docs/a.txt"},
      {"a prefix comes first", "a", "a/b"},
      {"upper case before lower", "Z", "a"},
      {"bytes above 0x7f after ASCII", "\xc3\xa9t\xc3\xa9", "zoo"},
      {"a NUL inside the path", "a\0b"s, "a"},
      {"same length, last byte differs", "x/y1", "x/y2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [x, y] : {std::pair{c.a, c.b}, std::pair{c.b, c.a}}) {
      const PathKey kx(x);
      const PathKey ky(y);
      EXPECT_EQ(kx.view(), x);
      EXPECT_EQ(kx.size(), x.size());
      EXPECT_EQ(kx.empty(), x.empty());
      EXPECT_EQ(kx.str(), x);
      // Equal hashes for key and text are what let a map keyed by PathKey be searched with plain
      // text; otherwise the search could look in the wrong bucket.
      EXPECT_EQ(kx.hash(), std::hash<std::string_view>{}(x));
      EXPECT_EQ(PathKeyHash{}(kx), PathKeyHash{}(x));
      EXPECT_EQ(PathKeyHash{}(kx), PathKeyHash{}(std::string_view(x)));
      EXPECT_EQ(kx == ky, x == y);
      EXPECT_EQ(kx != ky, x != y);
      EXPECT_EQ(kx < ky, x < y);
      EXPECT_EQ(kx > ky, x > y);
      EXPECT_EQ(kx == y, x == y);
      EXPECT_EQ(y == kx, x == y);
      EXPECT_EQ(kx < y, x < y);
      EXPECT_EQ(std::string_view(y) < kx, y < x);
      EXPECT_EQ(kx == std::string_view(y), x == y);
      EXPECT_EQ(kx == HashedPath(y), x == y);
    }
  }
  EXPECT_TRUE(PathKey() == "");
  EXPECT_EQ(PathKey().hash(), std::hash<std::string_view>{}(""));
}

TEST(PathKey, CopiesShareOneBlockThatOutlivesTheOriginal) {
  auto original = std::make_unique<PathKey>("Photos/2024/beach.jpg");
  PathKey copy = *original;
  EXPECT_TRUE(copy.shares_with(*original));
  // Built from text, so it gets a block of its own and is equal by content alone.
  PathKey apart("Photos/2024/beach.jpg");
  EXPECT_FALSE(apart.shares_with(*original));
  EXPECT_EQ(apart, *original);

  PathKey assigned("other");
  assigned = copy;
  EXPECT_TRUE(assigned.shares_with(copy));
  assigned = *&assigned;  // to itself
  EXPECT_EQ(assigned, "Photos/2024/beach.jpg");

  original.reset();
  EXPECT_EQ(copy, "Photos/2024/beach.jpg");
  EXPECT_EQ(assigned, "Photos/2024/beach.jpg");

  PathKey moved = std::move(copy);
  EXPECT_EQ(moved, "Photos/2024/beach.jpg");
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from key is empty
  EXPECT_EQ(copy, "");
  // Both sides hold the same block here, and they are its last two holders, so letting go of the
  // old value must not take the text along.
  assigned = std::move(moved);
  EXPECT_EQ(assigned, "Photos/2024/beach.jpg");
}

// Copies made and dropped on several threads at once leave the block whole.
TEST(PathKey, CopiesOnSeveralThreadsKeepTheBlock) {
  PathKey shared("Music/album/track 01.flac");
  {
    // The threads are joined when the vector goes out of scope, so the check after the block sees
    // their work finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&shared] {
        for (int i = 0; i < 100'000; ++i) {
          PathKey copy = shared;
          PathKey second = copy;
          if (second.size() != shared.size()) std::abort();
        }
      });
  }
  EXPECT_EQ(shared, "Music/album/track 01.flac");
}

// Counts the size of each single object the map allocates: its nodes.
std::set<std::size_t>* g_node_sizes = nullptr;
// A map rebinds its allocator to its own internal node type, which a test cannot name; allocate()
// sees that type as T and can note its size. The allocator holds no state, so the sizes go to the
// global set.
template <class T>
struct NodeSizes {
  using value_type = T;
  NodeSizes() = default;
  template <class U>
  NodeSizes(const NodeSizes<U>&) {}  // NOLINT: rebinding
  T* allocate(std::size_t n) {
    // A request for a single object is taken for a node, while arrays, such as the buckets, ask
    // for several.
    if (n == 1 && g_node_sizes != nullptr) g_node_sizes->insert(sizeof(T));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  bool operator==(const NodeSizes&) const = default;
};

TEST(PathMap, FindsByAnyTextWithoutAHashInEachNode) {
  PathMap<LocalItem> scan{{"Docs", {0, 0, true}}, {"Docs/a.txt", {5, 3, false}}};
  const std::string text = "Docs/a.txt";
  EXPECT_TRUE(scan.contains(std::string_view(text)));
  EXPECT_TRUE(scan.contains(text));
  EXPECT_TRUE(scan.contains("Docs"));
  EXPECT_EQ(scan.count("Docs/a.txt"), 1u);
  ASSERT_NE(scan.find(text), scan.end());
  EXPECT_EQ(scan.find(text)->second.size, 3u);
  EXPECT_FALSE(scan.contains("docs"));
  EXPECT_FALSE(scan.contains("Docs/"));
  EXPECT_EQ(scan.at("Docs").is_dir, true);

  // A node holds the link to the next one and the entry, and no hash.
  std::set<std::size_t> sizes;
  g_node_sizes = &sizes;
  {
    std::unordered_map<PathKey, BaseEntry, PathKeyHash, std::equal_to<>,
                       NodeSizes<std::pair<const PathKey, BaseEntry>>>
        map;
    map.emplace("a", BaseEntry{});
    map.emplace("b", BaseEntry{});
  }
  g_node_sizes = nullptr;
  // With 8-byte pointers a node is 8 bytes plus the pair; a stored hash would make it larger. One
  // value in the set also shows that both nodes had the same size.
  EXPECT_EQ(sizes, (std::set<std::size_t>{sizeof(void*) + sizeof(std::pair<const PathKey, BaseEntry>)}));
}

TEST(PathKeys, TakesTheKeyOfTheFirstMapThatHoldsThePath) {
  const PathMap<int> web{{"both", 1}, {"web only", 2}};
  const PathMap<BaseEntry> base{{"both", {}}, {"base only", {}}};
  const PathKeys keys(web, base);
  struct Case {
    std::string_view path;
    const PathKey* shares;  // none: a new key
  };
  // "both" has a separately built key in each map, so sharing with the one in web shows that web
  // is searched first. The pointers stay valid because the maps do not change.
  const Case cases[] = {
      {"both", &web.find("both")->first},
      {"web only", &web.find("web only")->first},
      {"base only", &base.find("base only")->first},
      {"neither", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const PathKey key = keys.key(c.path);
    EXPECT_EQ(key, c.path);
    if (c.shares != nullptr) {
      EXPECT_TRUE(key.shares_with(*c.shares));
    } else {
      // A path in neither map must get a block of its own; the empty key is exempt and judged by
      // its text alone.
      for (const auto& [path, item] : web) EXPECT_FALSE(key.shares_with(path) && !key.empty());
      for (const auto& [path, item] : base) EXPECT_FALSE(key.shares_with(path) && !key.empty());
    }
  }
  EXPECT_EQ(PathKeys().key("both"), "both");
}

}  // namespace
}  // namespace sarvo::core::sync
