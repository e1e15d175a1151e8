// A node as the remote cache and the web tree hold it: one of each per item
// of the account, so its numbers and texts share one allocation, a number
// takes the bytes its value needs, an id is held as its 16 bytes and a sealed
// text as the bytes its base64 stands for, wherever that gives back the very
// same text. A node read from (or written to) the cache file keeps only what
// a pass compares (ids, type, numbers) and where its record lies in that
// file; its sealed texts are read back when an item needs them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/src/api.h"
#include "platform/file_stream.h"

namespace sarvo::core::sync {

// The cache file as it was opened once for a load or a save, shared by the
// nodes that refer to it: a later rename over its path does not change what
// they read. Closed with the last reference; thread-safe.
class RecordFile {
 public:
  RecordFile() = default;  // none
  // Opens the file at `path`, which is to be known by `name` (the path itself
  // when empty).
  [[nodiscard]] static std::expected<RecordFile, std::error_code> open(const std::filesystem::path& path,
                                                                      std::filesystem::path name = {});
  RecordFile(const RecordFile& other) noexcept;
  RecordFile(RecordFile&& other) noexcept;
  RecordFile& operator=(const RecordFile& other) noexcept;
  RecordFile& operator=(RecordFile&& other) noexcept;
  ~RecordFile();

  explicit operator bool() const { return shared_ != nullptr; }
  bool operator==(const RecordFile& other) const { return shared_ == other.shared_; }
  // The open file; only while this holds one.
  [[nodiscard]] const platform::InputFile& file() const;
  // Removes the file from its name, when that still names this very file
  // (its records no longer being what was read, it is read afresh next time).
  void forget() const;

 private:
  struct Shared;
  Shared* shared_ = nullptr;
};

// Where a node's record lies in its file.
struct RecordPlace {
  RecordFile file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A v2 signature ("v2:" and 16 hex digits) kept as the number its digits
// spell; any other text is not kept.
[[nodiscard]] std::optional<std::uint64_t> compact_v2_signature(std::string_view text);
[[nodiscard]] std::string v2_signature_text(std::uint64_t compact);

class PackedNode {
 public:
  PackedNode() = default;  // holds Node{}
  PackedNode(const Node& node);  // NOLINT: holds a node whole
  // Holds what the pass compares of `node`, whose record lies at `place`.
  PackedNode(const Node& node, RecordPlace place);
  PackedNode(const PackedNode& other);
  PackedNode(PackedNode&& other) noexcept = default;
  PackedNode& operator=(const PackedNode& other);
  PackedNode& operator=(PackedNode&& other) noexcept = default;
  ~PackedNode() = default;

  // The node whole: as it was packed, or read back from its record, which
  // must still be this node's (id, parent, type and numbers). Fails with why
  // the record did not read or what differs. Thread-safe.
  [[nodiscard]] std::expected<Node, std::string> full() const;
  // The same node with its record at `place` (in either form before).
  [[nodiscard]] PackedNode at_place(RecordPlace place) const;
  // Where its record lies; none for a node held whole.
  [[nodiscard]] std::optional<RecordPlace> place() const;
  // RecordFile::forget for the file its record lies in, if any.
  void forget_file() const;

  [[nodiscard]] std::string id() const;
  [[nodiscard]] std::optional<std::string> parent_id() const;
  // The parent's 16 bytes, when it has a parent held so (any id the server
  // makes); none for no parent or a parent held as its text.
  [[nodiscard]] std::optional<std::array<std::uint8_t, 16>> parent_key() const;
  [[nodiscard]] bool has_parent() const;
  [[nodiscard]] std::string type() const;
  // The bytes the metadata's base64 stands for, when the node is held whole
  // and its metadata so; none otherwise.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> sealed_meta() const;
  [[nodiscard]] std::uint64_t size() const;
  [[nodiscard]] std::uint64_t chunk_size() const;
  [[nodiscard]] std::uint64_t chunk_count() const;
  [[nodiscard]] bool has_thumb() const;
  [[nodiscard]] std::uint64_t seq() const;
  // The node's type is "folder", or "note" (no text is made for the test).
  [[nodiscard]] bool is_folder() const;
  [[nodiscard]] bool is_note() const;

  // The 16 bytes an id text is held as; none for a text held as it is.
  [[nodiscard]] static std::optional<std::array<std::uint8_t, 16>> id_key(std::string_view text);

  // Equal nodes; a node whose record does not read equals none.
  bool operator==(const PackedNode& other) const;

 private:
  [[nodiscard]] const std::uint8_t* texts() const;
  [[nodiscard]] std::size_t texts_size() const;

  // A flags byte, the four numbers and the texts (all six, or for a node in
  // a file the first three and its record's offset and length); none for
  // those of Node{}.
  std::unique_ptr<std::uint8_t[]> texts_;
  RecordFile file_;  // none: held whole
};

}  // namespace sarvo::core::sync
