#include "core/src/sync_engine/packed_node.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "core/src/crypto.h"

namespace sarvo::core::sync {
namespace {

// How one text is held. An absent optional text is kAbsent; a type the
// sync engine knows is one byte alone.
enum Form : std::uint8_t { kAbsent, kRaw, kId, kBase64, kFile, kFolder, kNote };
// The numbers first (size, chunk_size, chunk_count, seq, each as a length is
// written), then id, parent_id, type, meta, wrapped_key, deleted_at.
enum Number : std::size_t { kSizeNumber, kChunkSizeNumber, kChunkCountNumber, kSeqNumber, kNumbers };
enum Field : std::size_t { kIdField, kParentField, kTypeField, kMetaField, kKeyField, kDeletedField };

constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kIdChars = 22;  // base64url without padding
// The numbers and texts of Node{}: kept as no allocation at all.
constexpr std::array<std::uint8_t, 13> kEmptyTexts{0, 0, 0, 0, kRaw, 0, kAbsent, kRaw, 0, kRaw, 0, kAbsent, kAbsent};

void put_length(std::string& out, std::uint64_t n) {
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
}

std::uint64_t take_length(const std::uint8_t*& at) {
  std::uint64_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t b = *at++;
    n |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return n;
  }
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string url_form(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

// The bytes of an id in the server's form (16 bytes in base64url without
// padding), when they give back exactly this text.
std::optional<Bytes> id_bytes(std::string_view text) {
  if (text.size() != kIdChars) return std::nullopt;
  std::array<char, kIdChars + 2> standard{};
  for (std::size_t i = 0; i < kIdChars; ++i) {
    const char c = text[i];
    if (c == '+' || c == '/') return std::nullopt;
    standard[i] = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  standard[kIdChars] = standard[kIdChars + 1] = '=';
  // The decoder refuses stray bits, and sixteen bytes leave no room for the
  // white space it would trim: these bytes encode to this very text.
  auto bytes = b64_decode(std::string_view(standard.data(), standard.size()));
  if (!bytes || bytes->size() != kIdBytes) return std::nullopt;
  return std::move(*bytes);
}

// The bytes of a sealed text, when encoding them gives back exactly this text:
// the decoder refuses stray bits and misplaced padding, so only white space it
// trimmed at either end can make the text longer than the bytes' encoding.
std::optional<Bytes> sealed_bytes(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto bytes = b64_decode(text);
  if (!bytes || (bytes->size() + 2) / 3 * 4 != text.size()) return std::nullopt;
  return std::move(*bytes);
}

void put_raw(std::string& out, Form form, std::string_view bytes) {
  out += static_cast<char>(form);
  put_length(out, bytes.size());
  out += bytes;
}

void put_id(std::string& out, std::string_view text) {
  if (auto bytes = id_bytes(text)) {
    out += static_cast<char>(kId);
    out += as_text(*bytes);
  } else {
    put_raw(out, kRaw, text);
  }
}

void put_sealed(std::string& out, std::string_view text) {
  if (auto bytes = sealed_bytes(text)) {
    put_raw(out, kBase64, as_text(*bytes));
  } else {
    put_raw(out, kRaw, text);
  }
}

void put_type(std::string& out, std::string_view type) {
  if (type == "file") out += static_cast<char>(kFile);
  else if (type == "folder") out += static_cast<char>(kFolder);
  else if (type == "note") out += static_cast<char>(kNote);
  else put_raw(out, kRaw, type);
}

template <class Put>
void put_optional(std::string& out, const std::optional<std::string>& text, const Put& put) {
  if (text) {
    put(out, *text);
  } else {
    out += static_cast<char>(kAbsent);
  }
}

// One text as held: its form and, for the forms with bytes, the bytes.
struct Held {
  Form form = kAbsent;
  std::span<const std::uint8_t> bytes;
};

// Steps over one held text.
Held take(const std::uint8_t*& at) {
  const auto form = static_cast<Form>(*at++);
  switch (form) {
    case kRaw:
    case kBase64: {
      const std::size_t n = take_length(at);
      const Held held{form, {at, n}};
      at += n;
      return held;
    }
    case kId: {
      const Held held{form, {at, kIdBytes}};
      at += kIdBytes;
      return held;
    }
    default:
      return {form, {}};
  }
}

std::string text_of(const Held& held) {
  switch (held.form) {
    case kRaw: return std::string(as_text(held.bytes));
    case kBase64: return b64_encode(held.bytes);
    case kId: return url_form(b64_encode(held.bytes));
    case kFile: return "file";
    case kFolder: return "folder";
    case kNote: return "note";
    case kAbsent: break;
  }
  return {};
}

std::optional<std::string> optional_text_of(const Held& held) {
  if (held.form == kAbsent) return std::nullopt;
  return text_of(held);
}

}  // namespace

PackedNode::PackedNode(const Node& node) : has_thumb_(node.has_thumb) {
  std::string out;
  out.reserve(64 + node.id.size() + node.meta.size() + (node.wrapped_key ? node.wrapped_key->size() : 0));
  for (const std::uint64_t n : {node.size, node.chunk_size, node.chunk_count, node.seq}) put_length(out, n);
  put_id(out, node.id);
  put_optional(out, node.parent_id, put_id);
  put_type(out, node.type);
  put_sealed(out, node.meta);
  put_optional(out, node.wrapped_key, put_sealed);
  put_optional(out, node.deleted_at, [](std::string& o, std::string_view t) { put_raw(o, kRaw, t); });
  if (as_text(kEmptyTexts) == out) return;
  texts_ = std::make_unique_for_overwrite<std::uint8_t[]>(out.size());
  std::memcpy(texts_.get(), out.data(), out.size());
  texts_size_ = static_cast<std::uint32_t>(out.size());
}

PackedNode::PackedNode(const PackedNode& other) : texts_size_(other.texts_size_), has_thumb_(other.has_thumb_) {
  if (other.texts_) {
    texts_ = std::make_unique_for_overwrite<std::uint8_t[]>(texts_size_);
    std::memcpy(texts_.get(), other.texts_.get(), texts_size_);
  }
}

PackedNode& PackedNode::operator=(const PackedNode& other) {
  if (this != &other) *this = PackedNode(other);
  return *this;
}

namespace {

std::uint64_t number_of(const std::uint8_t* texts, Number number) {
  const std::uint8_t* at = texts;
  for (std::size_t i = 0; i < number; ++i) (void)take_length(at);
  return take_length(at);
}

// The held text of one field of a node's texts.
Held field_of(const std::uint8_t* texts, Field field) {
  const std::uint8_t* at = texts;
  for (std::size_t i = 0; i < kNumbers; ++i) (void)take_length(at);
  for (std::size_t i = 0; i < field; ++i) (void)take(at);
  return take(at);
}

}  // namespace

const std::uint8_t* PackedNode::texts() const { return texts_ ? texts_.get() : kEmptyTexts.data(); }

std::string PackedNode::id() const { return text_of(field_of(texts(), kIdField)); }
std::optional<std::string> PackedNode::parent_id() const {
  return optional_text_of(field_of(texts(), kParentField));
}
std::string PackedNode::type() const { return text_of(field_of(texts(), kTypeField)); }
std::string PackedNode::meta() const { return text_of(field_of(texts(), kMetaField)); }
std::optional<std::span<const std::uint8_t>> PackedNode::sealed_meta() const {
  const Held held = field_of(texts(), kMetaField);
  if (held.form != kBase64) return std::nullopt;
  return held.bytes;
}
std::optional<std::string> PackedNode::wrapped_key() const {
  return optional_text_of(field_of(texts(), kKeyField));
}
std::optional<std::string> PackedNode::deleted_at() const {
  return optional_text_of(field_of(texts(), kDeletedField));
}
std::uint64_t PackedNode::size() const { return number_of(texts(), kSizeNumber); }
std::uint64_t PackedNode::chunk_size() const { return number_of(texts(), kChunkSizeNumber); }
std::uint64_t PackedNode::chunk_count() const { return number_of(texts(), kChunkCountNumber); }
std::uint64_t PackedNode::seq() const { return number_of(texts(), kSeqNumber); }
bool PackedNode::is_folder() const { return field_of(texts(), kTypeField).form == kFolder; }

Node PackedNode::unpack() const {
  const std::uint8_t* at = texts();
  Node node;
  node.size = take_length(at);
  node.chunk_size = take_length(at);
  node.chunk_count = take_length(at);
  node.seq = take_length(at);
  node.has_thumb = has_thumb_;
  node.id = text_of(take(at));
  node.parent_id = optional_text_of(take(at));
  node.type = text_of(take(at));
  node.meta = text_of(take(at));
  node.wrapped_key = optional_text_of(take(at));
  node.deleted_at = optional_text_of(take(at));
  return node;
}

bool PackedNode::operator==(const PackedNode& other) const {
  return has_thumb_ == other.has_thumb_ && texts_size_ == other.texts_size_ &&
         (texts_size_ == 0 || std::memcmp(texts_.get(), other.texts_.get(), texts_size_) == 0);
}

}  // namespace sarvo::core::sync
