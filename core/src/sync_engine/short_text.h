// A text held in place up to 22 bytes (node ids and signatures fit), on the
// heap only beyond that: a base of many entries then holds no allocation of
// its own per id or signature. Reads as a std::string_view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace sarvo::core::sync {

class ShortText {
 public:
  static constexpr std::size_t kInPlace = 22;

  ShortText() noexcept = default;
  ShortText(std::string_view text) { assign(text); }  // NOLINT: reads as a text
  ShortText(const char* text) : ShortText(std::string_view(text)) {}  // NOLINT
  ShortText(const std::string& text) : ShortText(std::string_view(text)) {}  // NOLINT
  ShortText(const ShortText& other) { assign(other.view()); }
  ShortText(ShortText&& other) noexcept { take(other); }
  ShortText& operator=(const ShortText& other) {
    if (this != &other) {
      ShortText copy(other);
      release();
      take(copy);
    }
    return *this;
  }
  ShortText& operator=(ShortText&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~ShortText() { release(); }

  [[nodiscard]] std::string_view view() const noexcept {
    if (!on_heap()) return std::string_view(bytes_, size_);
    const Heap heap = heap_part();
    return std::string_view(heap.data, heap.size);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as a text
  [[nodiscard]] std::string str() const { return std::string(view()); }
  [[nodiscard]] const char* data() const noexcept { return view().data(); }
  [[nodiscard]] std::size_t size() const noexcept { return view().size(); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }

  friend bool operator==(const ShortText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const ShortText& a, const ShortText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const ShortText& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const ShortText& a, const char* b) noexcept { return a.view() == b; }
  friend bool operator<(const ShortText& a, const ShortText& b) noexcept { return a.view() < b.view(); }
  friend std::ostream& operator<<(std::ostream& out, const ShortText& text) { return out << text.view(); }

 private:
  static constexpr std::uint8_t kOnHeap = 0xff;
  struct Heap {
    char* data;
    std::size_t size;
  };

  [[nodiscard]] bool on_heap() const noexcept { return size_ == kOnHeap; }
  [[nodiscard]] Heap heap_part() const noexcept {
    Heap heap;
    std::memcpy(&heap, bytes_, sizeof heap);
    return heap;
  }
  void assign(std::string_view text) {
    if (text.size() <= kInPlace) {
      if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
      size_ = static_cast<std::uint8_t>(text.size());
    } else {
      char* data = new char[text.size()];
      std::memcpy(data, text.data(), text.size());
      const Heap heap{data, text.size()};
      std::memcpy(bytes_, &heap, sizeof heap);
      size_ = kOnHeap;
    }
  }
  // Takes the other's text and leaves it empty.
  void take(ShortText& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    size_ = other.size_;
    other.size_ = 0;
  }
  void release() noexcept {
    if (on_heap()) delete[] heap_part().data;
    size_ = 0;
  }

  // The text itself, or (on the heap) its Heap record.
  char bytes_[kInPlace]{};
  std::uint8_t size_ = 0;
  static_assert(sizeof(Heap) <= kInPlace);
};

// Hashes a ShortText as the text it reads as, so that a map keyed by them is
// searched with any text. noexcept and cheap: the map keeps no copy of it.
struct ShortTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace sarvo::core::sync
