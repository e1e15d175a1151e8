/*
 * Packs a node into one small byte buffer and rebuilds its texts on demand. The constructors write
 * a flag byte, four variable-length numbers and the texts in a fixed order, and the getters walk
 * that order from the start, so writers and readers must change together. The buffer stores no
 * length of its own; walking it gives the size. Whether file_ is set decides what follows the
 * third text: the other texts, or the offset and length of a record that full() reads back and
 * checks. Copies share the open file through a reference count.
 */
#include "core/src/sync_engine/packed_node.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "core/src/crypto.h"
#include "core/src/json_strict.h"

namespace sarvo::core::sync {
namespace {

// How one text is held. An absent optional text is kAbsent; a type the
// sync engine knows is one byte alone.
enum Form : std::uint8_t { kAbsent, kRaw, kId, kBase64, kFile, kFolder, kNote };
// The numbers first (size, chunk_size, chunk_count, seq, each as a length is
// written), then id, parent_id, type, meta, wrapped_key, deleted_at.
enum Number : std::size_t { kSizeNumber, kChunkSizeNumber, kChunkCountNumber, kSeqNumber, kNumbers };
// The order is the order of the bytes: field_of() steps over as many texts as the enumerator's
// value, and kFileFields relies on kMetaField coming right after the texts held in both layouts.
enum Field : std::size_t { kIdField, kParentField, kTypeField, kMetaField, kKeyField, kDeletedField, kFields };
// A node in a file holds the first three texts, then its record's offset and length.
constexpr std::size_t kFileFields = kMetaField;
enum Flag : std::uint8_t { kHasThumb = 1 };

constexpr std::size_t kIdBytes = 16;
// 16 bytes are 128 bits, and at 6 bits a character that takes 22 characters, with 4 bits left
// over.
constexpr std::size_t kIdChars = 22;  // base64url without padding
// The numbers and texts of Node{}: kept as no allocation at all.
constexpr std::array<std::uint8_t, 14> kEmptyTexts{0, 0, 0, 0, 0, kRaw, 0, kAbsent, kRaw, 0, kRaw, 0, kAbsent, kAbsent};

// Writes seven bits a byte, lowest first, with the high bit set on each byte but the last. 300
// becomes 0xAC 0x02: 300 & 0x7f is 0x2C, marked with 0x80, and 300 >> 7 is 2. Values below 128
// take one byte.
void put_length(std::string& out, std::uint64_t n) {
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
}

// Undoes put_length() and leaves the pointer just past the number. There is no end to check
// against, so the pointer must stand at the first byte of a number put_length() wrote.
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

// Turns padded standard base64 into the server's id form; id_bytes() makes the opposite change
// before decoding.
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
    // url_form() would give these back as "-" and "_", so an id that holds them cannot be restored
    // from its bytes and is kept as raw text.
    if (c == '+' || c == '/') return std::nullopt;
    standard[i] = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // The decoder takes standard base64, so the 22 characters are padded to 24, which decode to 16
  // bytes.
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
  // An empty text must stay in the raw form, since kEmptyTexts holds the empty meta as kRaw with
  // length 0 and held() compares byte for byte.
  if (text.empty()) return std::nullopt;
  auto bytes = b64_decode(text);
  // Five bytes, for example, encode to (5 + 2) / 3 * 4 = 8 characters; a text of 9 that decodes to
  // them held white space and is kept raw instead.
  if (!bytes || (bytes->size() + 2) / 3 * 4 != text.size()) return std::nullopt;
  return std::move(*bytes);
}

void put_raw(std::string& out, Form form, std::string_view bytes) {
  out += static_cast<char>(form);
  put_length(out, bytes.size());
  out += bytes;
}

// An id in the server's form takes 17 bytes, the form and the 16 bytes with no length, because
// take() knows the size from the form. Any other id is kept as it reads.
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

// Absent and empty stay distinct: an absent text is the single byte kAbsent, while a present empty
// one goes through `put` and is written as kRaw with length 0.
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
  // Points into the node's own buffer and is valid only as long as that buffer.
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
    // Absent texts and the known types are the form byte alone, so there is nothing more to step
    // over.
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

namespace {

// The flags, numbers and first three texts every node holds.
std::string kept_texts(const Node& node) {
  std::string out;
  // Only a guess to save reallocations; the string grows when the texts need more.
  out.reserve(64 + node.id.size() + node.meta.size() + (node.wrapped_key ? node.wrapped_key->size() : 0));
  out += static_cast<char>(node.has_thumb ? kHasThumb : 0);
  for (const std::uint64_t n : {node.size, node.chunk_size, node.chunk_count, node.seq}) put_length(out, n);
  put_id(out, node.id);
  put_optional(out, node.parent_id, put_id);
  put_type(out, node.type);
  return out;
}

// Copies the bytes into a buffer of exactly their size. Null stands for an empty node, and texts()
// then answers with kEmptyTexts, so readers need no separate case.
std::unique_ptr<std::uint8_t[]> held(const std::string& out) {
  if (as_text(kEmptyTexts) == out) return nullptr;
  auto texts = std::make_unique_for_overwrite<std::uint8_t[]>(out.size());
  std::memcpy(texts.get(), out.data(), out.size());
  return texts;
}

// Steps over the flags and the numbers.
const std::uint8_t* after_numbers(const std::uint8_t* texts) {
  const std::uint8_t* at = texts + 1;
  for (std::size_t i = 0; i < kNumbers; ++i) (void)take_length(at);
  return at;
}

}  // namespace

PackedNode::PackedNode(const Node& node) {
  std::string out = kept_texts(node);
  put_sealed(out, node.meta);
  put_optional(out, node.wrapped_key, put_sealed);
  put_optional(out, node.deleted_at, [](std::string& o, std::string_view t) { put_raw(o, kRaw, t); });
  texts_ = held(out);
}

// Leaves meta, wrapped_key and deleted_at out of memory: they are in the record at this place, and
// full() gets them from there.
PackedNode::PackedNode(const Node& node, RecordPlace place) : file_(std::move(place.file)) {
  std::string out = kept_texts(node);
  put_length(out, place.offset);
  put_length(out, place.length);
  texts_ = held(out);
}

// file_ is copied first because other.texts_size() depends on the layout, and the copied bytes can
// be read only with the same file_ state beside them.
PackedNode::PackedNode(const PackedNode& other) : file_(other.file_) {
  if (other.texts_) {
    const std::size_t n = other.texts_size();
    texts_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    std::memcpy(texts_.get(), other.texts_.get(), n);
  }
}

PackedNode& PackedNode::operator=(const PackedNode& other) {
  // The copy is complete before this node changes, so a failed allocation leaves the node as it
  // was.
  if (this != &other) *this = PackedNode(other);
  return *this;
}

namespace {

std::uint64_t number_of(const std::uint8_t* texts, Number number) {
  const std::uint8_t* at = texts + 1;
  for (std::size_t i = 0; i < number; ++i) (void)take_length(at);
  return take_length(at);
}

// The held text of one field of a node's texts.
Held field_of(const std::uint8_t* texts, Field field) {
  const std::uint8_t* at = after_numbers(texts);
  for (std::size_t i = 0; i < field; ++i) (void)take(at);
  return take(at);
}

}  // namespace

const std::uint8_t* PackedNode::texts() const { return texts_ ? texts_.get() : kEmptyTexts.data(); }

// Finds the size by walking the whole buffer: six texts for a node in memory, or three texts and
// two numbers for one in a file.
std::size_t PackedNode::texts_size() const {
  const std::uint8_t* at = after_numbers(texts());
  for (std::size_t i = 0; i < (file_ ? kFileFields : kFields); ++i) (void)take(at);
  if (file_) {
    (void)take_length(at);
    (void)take_length(at);
  }
  return static_cast<std::size_t>(at - texts());
}

std::string PackedNode::id() const { return text_of(field_of(texts(), kIdField)); }
std::optional<std::string> PackedNode::parent_id() const {
  return optional_text_of(field_of(texts(), kParentField));
}
bool PackedNode::has_parent() const { return field_of(texts(), kParentField).form != kAbsent; }
// The parent's id as its 16 bytes, comparable with what id_key() makes from a text. None means
// either no parent or a parent id outside the server's form; has_parent() tells the two apart.
std::optional<std::array<std::uint8_t, 16>> PackedNode::parent_key() const {
  const Held held = field_of(texts(), kParentField);
  if (held.form != kId) return std::nullopt;
  std::array<std::uint8_t, 16> key{};
  std::copy_n(held.bytes.data(), kIdBytes, key.data());
  return key;
}
std::optional<std::array<std::uint8_t, 16>> PackedNode::id_key(std::string_view text) {
  auto bytes = id_bytes(text);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, 16> key{};
  std::copy_n(bytes->data(), kIdBytes, key.data());
  return key;
}
std::string PackedNode::type() const { return text_of(field_of(texts(), kTypeField)); }
// Gives the decoded bytes without a copy, pointing into this node's buffer. None when the meta is
// in a file or is held as raw text; full() serves both cases.
std::optional<std::span<const std::uint8_t>> PackedNode::sealed_meta() const {
  if (file_) return std::nullopt;
  const Held held = field_of(texts(), kMetaField);
  if (held.form != kBase64) return std::nullopt;
  return held.bytes;
}
std::uint64_t PackedNode::size() const { return number_of(texts(), kSizeNumber); }
std::uint64_t PackedNode::chunk_size() const { return number_of(texts(), kChunkSizeNumber); }
std::uint64_t PackedNode::chunk_count() const { return number_of(texts(), kChunkCountNumber); }
std::uint64_t PackedNode::seq() const { return number_of(texts(), kSeqNumber); }
bool PackedNode::has_thumb() const { return (texts()[0] & kHasThumb) != 0; }
// put_type() writes this type as its own form, so comparing the form is enough and no string is
// built.
bool PackedNode::is_folder() const { return field_of(texts(), kTypeField).form == kFolder; }
bool PackedNode::is_note() const { return field_of(texts(), kTypeField).form == kNote; }

std::optional<RecordPlace> PackedNode::place() const {
  if (!file_) return std::nullopt;
  const std::uint8_t* at = after_numbers(texts());
  for (std::size_t i = 0; i < kFileFields; ++i) (void)take(at);
  RecordPlace place{file_, 0, 0};
  place.offset = take_length(at);
  place.length = take_length(at);
  return place;
}

namespace {

// The largest record read back: far above any node the server makes.
constexpr std::uint64_t kMaxRecordBytes = 16u << 20;

// What of the node in hand the record read back must give again.
std::optional<std::string> differs(const Node& held, const Node& read) {
  // Only what the buffer holds can be compared. Meta, wrapped_key and deleted_at are taken from
  // the record as they are.
  if (read.id != held.id) return "another node";
  if (read.parent_id != held.parent_id || read.type != held.type || read.size != held.size ||
      read.chunk_size != held.chunk_size || read.chunk_count != held.chunk_count || read.seq != held.seq ||
      read.has_thumb != held.has_thumb)
    return "another version of the node";
  return std::nullopt;
}

}  // namespace

// Takes everything in the order it was written; each take moves the pointer on, so these
// statements cannot be reordered. A node held in memory returns without an error, and failures
// come only from reading a record.
std::expected<Node, std::string> PackedNode::full() const {
  const std::uint8_t* at = texts();
  Node node;
  node.has_thumb = (*at++ & kHasThumb) != 0;
  node.size = take_length(at);
  node.chunk_size = take_length(at);
  node.chunk_count = take_length(at);
  node.seq = take_length(at);
  node.id = text_of(take(at));
  node.parent_id = optional_text_of(take(at));
  node.type = text_of(take(at));
  if (!file_) {
    node.meta = text_of(take(at));
    node.wrapped_key = optional_text_of(take(at));
    node.deleted_at = optional_text_of(take(at));
    return node;
  }
  const std::uint64_t offset = take_length(at);
  const std::uint64_t length = take_length(at);
  // Checked before the string is made, so that a wrong length cannot ask for more than 16 MiB.
  if (length > kMaxRecordBytes) return std::unexpected(std::string("the record is too long"));
  std::string text(static_cast<std::size_t>(length), '\0');
  auto got = file_.file().read_at(offset, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  if (!got) return std::unexpected(got.error().message());
  if (*got != text.size()) return std::unexpected(std::string("the file is shorter"));
  auto value = parse_json_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  auto read = read_node(*value);
  if (!read) return std::unexpected(std::move(read.error()));
  // The place may by now hold other bytes that still parse as a node, so the record counts only
  // when it agrees with the fields held here.
  if (auto why = differs(node, *read)) return std::unexpected(std::move(*why));
  return std::move(*read);
}

// Makes a node in a file from this one by keeping its bytes up to the third text and writing the
// new place after them. Nothing is read or checked here. A node already in a file just gets the
// new place.
PackedNode PackedNode::at_place(RecordPlace place) const {
  PackedNode out;
  const std::uint8_t* at = after_numbers(texts());
  for (std::size_t i = 0; i < kFileFields; ++i) (void)take(at);
  std::string bytes(reinterpret_cast<const char*>(texts()), static_cast<std::size_t>(at - texts()));
  put_length(bytes, place.offset);
  put_length(bytes, place.length);
  out.texts_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
  std::memcpy(out.texts_.get(), bytes.data(), bytes.size());
  out.file_ = std::move(place.file);
  return out;
}

// Two nodes in memory compare by bytes, which works because the writers give each text value one
// form only. When either is in a file both are rebuilt, and a record that cannot be read makes
// them unequal, even for a node compared with itself.
bool PackedNode::operator==(const PackedNode& other) const {
  if (!file_ && !other.file_) {
    const std::size_t n = texts_size();
    return n == other.texts_size() && std::memcmp(texts(), other.texts(), n) == 0;
  }
  auto mine = full();
  auto theirs = other.full();
  return mine && theirs && *mine == *theirs;
}

// Packs "v2:" and 16 hex digits into 64 bits: "v2:00000000000000ff" gives 255. Capital digits are
// refused, because v2_signature_text() writes small ones and could not give the same text back.
std::optional<std::uint64_t> compact_v2_signature(std::string_view text) {
  if (text.size() != 19 || !text.starts_with("v2:")) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text.substr(3)) {
    int digit = 0;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::string v2_signature_text(std::uint64_t compact) {
  std::string out = "v2:";
  // Starts at the top four bits and writes all 16 digits, so leading zeros are kept.
  for (int shift = 60; shift >= 0; shift -= 4) out += "0123456789abcdef"[(compact >> shift) & 0xf];
  return out;
}

// The one open file behind the RecordFile copies; `refs` counts them, and the last to go deletes
// this.
struct RecordFile::Shared {
  platform::InputFile file;
  std::filesystem::path name;
  platform::FileVersion version;  // of the file when it was opened
  std::atomic<std::uint32_t> refs{1};
};

// Opens `path` but remembers `name`, which forget() later removes; an empty name means the path
// itself.
std::expected<RecordFile, std::error_code> RecordFile::open(const std::filesystem::path& path,
                                                            std::filesystem::path name) {
  auto file = platform::InputFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto facts = file->facts();
  if (!facts) return std::unexpected(facts.error());
  RecordFile opened;
  opened.shared_ = new Shared{std::move(*file), name.empty() ? path : std::move(name), facts->version, {}};
  // The empty braces above replace the member's default of 1 with zero, so the count for this
  // first owner is set here. Relaxed order is enough, as no other thread has the pointer yet.
  opened.shared_->refs.store(1, std::memory_order_relaxed);
  return opened;
}

void RecordFile::forget() const {
  if (shared_ == nullptr) return;
  const auto now = platform::file_version(shared_->name);
  // Another device or inode means that a different file has taken the name since the opening, and
  // that file is left alone.
  if (!now || now->device != shared_->version.device || now->inode != shared_->version.inode) return;
  std::error_code ignored;
  std::filesystem::remove(shared_->name, ignored);
}

void PackedNode::forget_file() const { file_.forget(); }

RecordFile::RecordFile(const RecordFile& other) noexcept : shared_(other.shared_) {
  // Relaxed order is enough: `other` already holds a reference, so the count cannot reach zero
  // meanwhile.
  if (shared_ != nullptr) shared_->refs.fetch_add(1, std::memory_order_relaxed);
}

RecordFile::RecordFile(RecordFile&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}

RecordFile& RecordFile::operator=(const RecordFile& other) noexcept {
  // The new reference is taken before the old one is dropped by the copy's destructor, so
  // assigning an object to itself keeps the file open.
  RecordFile copy(other);
  std::swap(shared_, copy.shared_);
  return *this;
}

RecordFile& RecordFile::operator=(RecordFile&& other) noexcept {
  RecordFile taken(std::move(other));
  std::swap(shared_, taken.shared_);
  return *this;
}

RecordFile::~RecordFile() {
  // The release half publishes each owner's work and the acquire half lets the last owner see it
  // all before it deletes the shared state.
  if (shared_ != nullptr && shared_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
}

// Needs an object that holds a file: an empty or moved-from one has a null pointer here. The
// reference lasts as long as some copy does.
const platform::InputFile& RecordFile::file() const { return shared_->file; }

}  // namespace sarvo::core::sync
