// The key of the sync pass's path maps (the base's entries, the web tree, the
// local scan): a relative path held once in a shared immutable block, so
// that the three maps of a large folder hold each path one time and not three.
// PathMap is the map type they share; PathKeys finds the key an earlier map
// already holds, for the one that is built next.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sarvo::core::sync {

// A path with its hash worked out once: looking it up in several maps, and
// making a key of it, hash it only that one time.
struct HashedPath {
  std::string_view text;
  std::size_t hash;

  explicit HashedPath(std::string_view path) noexcept : text(path), hash(std::hash<std::string_view>{}(path)) {}
};

// One relative path, immutable; its copies share one block (text, size and
// hash) with a count that is safe to change from several threads. The empty
// path holds no block. Compared and ordered by its bytes, as std::string is.
class PathKey {
 public:
  PathKey() noexcept = default;
  PathKey(std::string_view text) : PathKey(HashedPath(text)) {}  // NOLINT: reads as a text
  PathKey(const std::string& text) : PathKey(std::string_view(text)) {}  // NOLINT
  PathKey(const char* text) : PathKey(std::string_view(text)) {}  // NOLINT
  explicit PathKey(const HashedPath& path) : block_(path.text.empty() ? nullptr : make(path)) {}
  PathKey(const PathKey& other) noexcept : block_(other.block_) { retain(); }
  PathKey(PathKey&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  PathKey& operator=(const PathKey& other) noexcept {
    PathKey copy(other);
    swap(copy);
    return *this;
  }
  PathKey& operator=(PathKey&& other) noexcept {
    PathKey taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~PathKey() { release(); }

  [[nodiscard]] std::string_view view() const noexcept {
    return block_ == nullptr ? std::string_view() : std::string_view(block_->chars(), block_->size);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as a text
  [[nodiscard]] std::string str() const { return std::string(view()); }
  [[nodiscard]] const char* data() const noexcept { return view().data(); }
  [[nodiscard]] std::size_t size() const noexcept { return block_ == nullptr ? 0 : block_->size; }
  [[nodiscard]] bool empty() const noexcept { return block_ == nullptr; }
  [[nodiscard]] bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
  // The hash of the text as std::hash<std::string_view> gives it.
  [[nodiscard]] std::size_t hash() const noexcept { return block_ == nullptr ? empty_hash() : block_->hash; }
  // Whether the two hold one block (not only equal texts).
  [[nodiscard]] bool shares_with(const PathKey& other) const noexcept { return block_ == other.block_; }

  void swap(PathKey& other) noexcept { std::swap(block_, other.block_); }

  friend bool operator==(const PathKey& a, const PathKey& b) noexcept {
    if (a.block_ == b.block_) return true;
    return a.hash() == b.hash() && a.view() == b.view();
  }
  friend std::strong_ordering operator<=>(const PathKey& a, const PathKey& b) noexcept {
    return a.view() <=> b.view();
  }
  // Against any text (std::string, std::string_view, a literal), by content.
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, PathKey> && std::convertible_to<const T&, std::string_view>)
  friend bool operator==(const PathKey& a, const T& b) noexcept {
    return a.view() == std::string_view(b);
  }
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, PathKey> && std::convertible_to<const T&, std::string_view>)
  friend std::strong_ordering operator<=>(const PathKey& a, const T& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend bool operator==(const PathKey& a, const HashedPath& b) noexcept {
    return a.hash() == b.hash && a.view() == b.text;
  }
  friend std::ostream& operator<<(std::ostream& out, const PathKey& key) { return out << key.view(); }

 private:
  // The characters follow the block directly, without a final NUL.
  struct Block {
    std::atomic<std::uint32_t> refs;
    std::uint32_t size;
    std::size_t hash;
    [[nodiscard]] const char* chars() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  };
  static_assert(sizeof(Block) == 16);

  static std::size_t empty_hash() noexcept {
    static const std::size_t hash = std::hash<std::string_view>{}(std::string_view());
    return hash;
  }
  static Block* make(const HashedPath& path) {
    // A path longer than the 4 GiB its size can count is no path a file system has.
    if (path.text.size() > UINT32_MAX) throw std::length_error("path too long");
    void* memory = ::operator new(sizeof(Block) + path.text.size());
    Block* block = ::new (memory) Block{{1}, static_cast<std::uint32_t>(path.text.size()), path.hash};
    std::memcpy(static_cast<char*>(memory) + sizeof(Block), path.text.data(), path.text.size());
    return block;
  }
  void retain() const noexcept {
    if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (block_ == nullptr) return;
    if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      block_->~Block();
      ::operator delete(block_);
    }
    block_ = nullptr;
  }

  Block* block_ = nullptr;
};

static_assert(sizeof(PathKey) == sizeof(void*));

// The stored hash for a key, the same hash for a text: a map can be searched
// by std::string_view or std::string without making a key. Being noexcept and
// cheap, it is not cached in the map's nodes.
struct PathKeyHash {
  using is_transparent = void;
  std::size_t operator()(const PathKey& key) const noexcept { return key.hash(); }
  std::size_t operator()(const HashedPath& path) const noexcept { return path.hash; }
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  std::size_t operator()(const std::string& text) const noexcept { return (*this)(std::string_view(text)); }
  std::size_t operator()(const char* text) const noexcept { return (*this)(std::string_view(text)); }
};

// By relative path. `at`, `operator[]` and `erase(key)` take a PathKey (a
// text given to them is made into one); `find`, `contains` and `count` take
// a text as it is.
template <class V>
using PathMap = std::unordered_map<PathKey, V, PathKeyHash, std::equal_to<>>;

// The keys that up to two maps already hold: a map built over the same paths
// takes them instead of a block of its own for each path. Empty: every key is new.
class PathKeys {
 public:
  PathKeys() = default;
  template <class... V>
    requires(sizeof...(V) <= 2)
  explicit PathKeys(const PathMap<V>&... maps) {
    (add(maps), ...);
  }

  // The key a map holds for the path, else a new one.
  [[nodiscard]] PathKey key(std::string_view path) const {
    const HashedPath hashed(path);
    for (std::size_t i = 0; i < count_; ++i)
      if (const PathKey* found = sources_[i].find(sources_[i].map, hashed)) return *found;
    return PathKey(hashed);
  }

 private:
  struct Source {
    const void* map;
    const PathKey* (*find)(const void* map, const HashedPath& path);
  };
  template <class V>
  void add(const PathMap<V>& map) {
    sources_[count_++] = {&map, [](const void* any, const HashedPath& path) -> const PathKey* {
                            const auto& typed = *static_cast<const PathMap<V>*>(any);
                            const auto at = typed.find(path);
                            return at == typed.end() ? nullptr : &at->first;
                          }};
  }

  std::array<Source, 2> sources_{};
  std::size_t count_ = 0;
};

}  // namespace sarvo::core::sync
