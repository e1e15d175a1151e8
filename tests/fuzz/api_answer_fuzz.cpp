// A server answer of any bytes is read without crashing, and a node that reads
// writes back to the same node; an error body always maps to a Server error
// with its status (its code may be empty: an "error" member that is the empty
// text is taken as it is).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/src/api.h"
#include "core/src/sync_engine/state.h"

using namespace sarvo::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto err = to_api_error(500, text);
  if (err.reply() == nullptr || err.reply()->status != 500) std::abort();

  const auto parsed = parse_json_strict(text);
  if (!parsed) return 0;
  (void)read_auth_params(*parsed);
  (void)read_login_result(*parsed);
  (void)read_upload_target(*parsed);
  (void)node_from_answer(*parsed);
  if (const auto node = read_node(*parsed)) {
    // Written as the remote cache writes it.
    sync::RemoteCache cache;
    cache.nodes[node->id] = *node;
    const auto back = sync::parse_remote_cache(sync::format_remote_cache(cache));
    if (!back || back->nodes.size() != 1 || !(back->nodes.begin()->second == *node)) {
      std::fprintf(stderr, "a node read back differently\n");
      std::abort();
    }
  }
  (void)json_compact(*parsed);
  return 0;
}
