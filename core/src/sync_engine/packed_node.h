// A node as the remote cache and the web tree hold it: one of each per item
// of the account, so its numbers and texts share one allocation, a number
// takes the bytes its value needs, an id is held as its 16 bytes and a sealed
// text as the bytes its base64 stands for, wherever that gives back the very
// same text. Packing and unpacking lose nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/src/api.h"

namespace sarvo::core::sync {

class PackedNode {
 public:
  PackedNode() = default;  // holds Node{}
  PackedNode(const Node& node);  // NOLINT: holds a node
  PackedNode(const PackedNode& other);
  PackedNode(PackedNode&& other) noexcept = default;
  PackedNode& operator=(const PackedNode& other);
  PackedNode& operator=(PackedNode&& other) noexcept = default;
  ~PackedNode() = default;

  // The node as it was packed.
  [[nodiscard]] Node unpack() const;

  [[nodiscard]] std::string id() const;
  [[nodiscard]] std::optional<std::string> parent_id() const;
  [[nodiscard]] std::string type() const;
  [[nodiscard]] std::string meta() const;
  // The bytes the metadata's base64 stands for, when it is held so; none when
  // it is held as its text.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> sealed_meta() const;
  [[nodiscard]] std::optional<std::string> wrapped_key() const;
  [[nodiscard]] std::optional<std::string> deleted_at() const;
  [[nodiscard]] std::uint64_t size() const;
  [[nodiscard]] std::uint64_t chunk_size() const;
  [[nodiscard]] std::uint64_t chunk_count() const;
  [[nodiscard]] bool has_thumb() const { return has_thumb_; }
  [[nodiscard]] std::uint64_t seq() const;
  // The node's type is "folder" (no text is made for the test).
  [[nodiscard]] bool is_folder() const;

  // Packing is one to one: equal bytes are equal nodes.
  bool operator==(const PackedNode& other) const;

 private:
  [[nodiscard]] const std::uint8_t* texts() const;

  // The four numbers and the six texts; none for those of Node{}.
  std::unique_ptr<std::uint8_t[]> texts_;
  std::uint32_t texts_size_ = 0;
  bool has_thumb_ = false;
};

}  // namespace sarvo::core::sync
