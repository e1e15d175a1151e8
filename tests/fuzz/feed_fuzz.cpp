// Changes-feed answers from the fuzzer: applying one never crashes, a refused
// answer leaves the cache as it was, an answer that says "more" always moves
// the cursor on, and the cache never keeps a trashed node or a note.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/src/sync_engine/web_tree.h"

using namespace sarvo::core;
using namespace sarvo::core::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer = nlohmann::json::parse(data, data + size, nullptr, false);
  if (answer.is_discarded()) return 0;

  RemoteCache cache;
  cache.cursor = 5;
  Node kept;
  kept.id = "a";
  kept.type = "file";
  kept.seq = 3;
  cache.nodes["a"] = kept;
  const RemoteCache before = cache;

  auto page = apply_feed_page(cache, answer);
  if (!page || *page == FeedPage::no_purged) {
    if (cache != before) std::abort();
    return 0;
  }
  if (*page == FeedPage::more && cache.cursor <= before.cursor) std::abort();
  for (const auto& [id, node] : cache.nodes)
    if (id != node.id() || node.full().value().deleted_at || node.type() == "note") std::abort();
  return 0;
}
