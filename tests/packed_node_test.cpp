/*
 * Checks that packing a Node into a PackedNode loses nothing, whatever form its texts take. A
 * realistic node from server_node() is altered by one case at a time, packed, then compared as a
 * whole through full() and accessor by accessor. A second test turns to equality, where packed
 * nodes must differ exactly when the plain ones do. The tests share constants but no changing
 * state.
 */
#include "core/src/sync_engine/packed_node.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace sarvo::core;
using namespace sarvo::core::sync;

namespace {

// Ids as the server makes them, and sealed texts as base64 of their bytes.
constexpr std::string_view kServerId = "01TDHEuB7J2RPBdvmMUM4A";
constexpr std::string_view kServerParent = "f5AQtbAk4UKqsF5IKE2M7Q";
constexpr std::string_view kSealed = "udiGSWLA9+Z3m4S6nqrLKFaAYh5aC4zmvsiX3nA+Bq88i/GjmqfnnLFl8o4Uea12rBD3fw==";

// Leaves deleted_at and has_thumb at their defaults, so the cases that set them start from a node
// without them.
Node server_node() {
  Node n;
  n.id = std::string(kServerId);
  n.parent_id = std::string(kServerParent);
  n.type = "file";
  n.meta = std::string(kSealed);
  n.wrapped_key = "nGUJiK/QdaoNJcK2gNG7WhhqisVYJc+5Szn1icZ019d4SxzLLV8azZpxl3qsUB8zA9tg2j5kxvw8qnMJ";
  n.size = 3833;
  n.chunk_size = 8388608;
  n.chunk_count = 1;
  n.seq = 45;
  return n;
}

TEST(PackedNode, GivesBackEveryNodeExactly) {
  struct Case {
    std::string_view name;
    void (*change)(Node&);
  };
  // Keeping a text as its decoded bytes is exact only if encoding them gives the same characters
  // back. The 22 characters of an id carry 132 bits for 16 bytes (128 bits), so four bits at the
  // end are spare: a final A leaves them zero, while a final B sets one, and decoding and encoding
  // again would give A.
  const std::vector<Case> cases = {
      {"as the server makes it", [](Node&) {}},
      {"empty node", [](Node& n) { n = Node{}; }},
      {"short ids", [](Node& n) { n.id = "n2"; n.parent_id = "n1"; }},
      {"top folder, no key", [](Node& n) { n.parent_id.reset(); n.type = "folder"; n.wrapped_key.reset(); }},
      {"note", [](Node& n) { n.type = "note"; }},
      {"type of another kind", [](Node& n) { n.type = "album"; }},
      {"empty type", [](Node& n) { n.type.clear(); }},
      {"id in the standard alphabet", [](Node& n) { n.id = "01TDHEuB7J2RPBdvmMU+/A"; }},
      {"id with stray bits", [](Node& n) { n.id = "01TDHEuB7J2RPBdvmMUM4B"; }},
      {"id of 23 characters", [](Node& n) { n.id = std::string(kServerId) + "A"; }},
      {"id with padding", [](Node& n) { n.id = "01TDHEuB7J2RPBdvmMUM4A=="; }},
      {"meta that is not base64", [](Node& n) { n.meta = "sealed"; }},
      {"meta with white space", [](Node& n) { n.meta = " " + std::string(kSealed); }},
      {"meta with a final newline", [](Node& n) { n.meta = std::string(kSealed) + "\n"; }},
      {"id with white space", [](Node& n) { n.id = " " + std::string(kServerId).substr(1); }},
      {"id with white space inside", [](Node& n) { n.id = std::string(kServerId); n.id[5] = ' '; }},
      {"meta with stray bits", [](Node& n) { n.meta = "QUJDRA=="; n.meta[6] = 'B'; n.meta[7] = '='; }},
      {"meta empty", [](Node& n) { n.meta.clear(); }},
      {"empty key", [](Node& n) { n.wrapped_key = ""; }},
      {"empty id", [](Node& n) { n.id.clear(); }},
      {"long meta", [](Node& n) { n.meta = std::string(40000, 'A'); }},
      {"long raw meta", [](Node& n) { n.meta = std::string(20000, '!'); }},
      {"deleted", [](Node& n) { n.deleted_at = "2026-01-01T00:00:00Z"; }},
      {"thumb and numbers", [](Node& n) { n.has_thumb = true; n.size = ~0ull; n.chunk_count = 7; n.seq = 0; }},
      {"NUL bytes in texts", [](Node& n) { n.id = std::string("a\0b", 3); n.deleted_at = std::string(1, '\0'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node = server_node();
    c.change(node);
    const PackedNode packed(node);
    EXPECT_EQ(packed.full(), node);
    EXPECT_FALSE(packed.place());
    EXPECT_EQ(packed.id(), node.id);
    EXPECT_EQ(packed.parent_id(), node.parent_id);
    EXPECT_EQ(packed.type(), node.type);
    EXPECT_EQ(packed.full()->meta, node.meta);
    EXPECT_EQ(packed.full()->wrapped_key, node.wrapped_key);
    EXPECT_EQ(packed.full()->deleted_at, node.deleted_at);
    EXPECT_EQ(packed.has_parent(), node.parent_id.has_value());
    // Has to match what id_key() gives for the text of the parent's id, and be empty when there is
    // no parent.
    EXPECT_EQ(packed.parent_key(), node.parent_id ? PackedNode::id_key(*node.parent_id) : std::nullopt);
    EXPECT_EQ(packed.size(), node.size);
    EXPECT_EQ(packed.chunk_size(), node.chunk_size);
    EXPECT_EQ(packed.chunk_count(), node.chunk_count);
    EXPECT_EQ(packed.has_thumb(), node.has_thumb);
    EXPECT_EQ(packed.seq(), node.seq);
    EXPECT_EQ(packed.is_folder(), node.type == "folder");
    EXPECT_EQ(packed.is_note(), node.type == "note");
    const PackedNode copy = packed;
    EXPECT_EQ(copy, packed);
    EXPECT_EQ(copy.full(), node);
    PackedNode assigned;
    assigned = copy;
    EXPECT_EQ(assigned, packed);
    // Packed a second time from the same node, so equality must come from the content, not from
    // being a copy.
    EXPECT_EQ(PackedNode(node), packed);
  }
}

TEST(PackedNode, EqualOnlyForEqualNodes) {
  const Node base = server_node();
  // Index 0 stays the base and the others change one field each, so of the 64 ordered pairs only
  // the eight that pair an index with itself are equal.
  std::vector<Node> nodes(8, base);
  nodes[1].id = "01TDHEuB7J2RPBdvmMUM4Q";
  nodes[2].parent_id.reset();
  // An empty parent id is not the same as none: index 3 must differ from index 2 as well as from
  // the base.
  nodes[3].parent_id = "";
  nodes[4].meta = "x";
  nodes[5].wrapped_key.reset();
  nodes[6].seq = 46;
  nodes[7].deleted_at = "";
  for (std::size_t a = 0; a < nodes.size(); ++a)
    for (std::size_t b = 0; b < nodes.size(); ++b) {
      SCOPED_TRACE(testing::Message() << a << " against " << b);
      EXPECT_EQ(PackedNode(nodes[a]) == PackedNode(nodes[b]), a == b);
    }
  EXPECT_EQ(PackedNode(), PackedNode(Node{}));
  EXPECT_EQ(PackedNode(), Node{});
}

}  // namespace
