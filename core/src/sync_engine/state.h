// The two files a synced folder keeps between passes: the state file (what was
// in step at the end of the last pass, the base of the three-way comparison)
// and the remote cache beside it (the web tree as the changes feed last gave
// it, with the feed's cursor). Read and written by the sync pass only.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/src/api_records.h"
#include "core/src/sync_engine/packed_node.h"
#include "core/src/sync_engine/path_key.h"
#include "core/src/sync_engine/short_text.h"

namespace sarvo::core::sync {

// The error of reading or writing these files.
struct StateError {
  enum class Kind { Io, Parse };
  Kind kind = Kind::Parse;
  std::string text;      // Parse: what is wrong; Io: what was being done ("saving {path}")
  std::error_code code;  // Io: the system's error

  static StateError io(std::string what, std::error_code code);
  static StateError parse(std::string text);

  // Io: "{text}: {system text}"; Parse: the text.
  [[nodiscard]] std::string message() const;
  // Io: the system's error text; Parse: none.
  [[nodiscard]] std::vector<std::string> causes() const;
  bool operator==(const StateError&) const = default;
};

struct BaseEntry {
  ShortText node_id;
  bool is_dir = false;
  std::uint64_t remote_seq = 0;
  ShortText remote_sig;  // "", 16 hex digits (legacy) or "v2:" and 16 hex digits
  std::int64_t local_mtime_ms = 0;
  std::uint64_t local_size = 0;
  bool operator==(const BaseEntry&) const = default;
};
// One per tracked item, twice during a pass (the base and the new base share
// the nodes): the id and the flag share the first eight-byte word.
static_assert(sizeof(BaseEntry) <= 72);

struct BaseState {
  std::uint32_t version = 0;
  std::string account;  // the session's e-mail the entries belong to
  // The server's base URL without trailing "/"; empty in files from before it
  // was kept (such files are not checked against the session's server).
  std::string server;
  std::uint64_t remote_epoch = 0;  // the account's wipe time the entries belong to
  // The local folder the entries belong to, when the saver names one (member
  // "folder"); left out of the file when empty.
  std::string folder;
  PathMap<BaseEntry> entries;  // by relative path
  bool operator==(const BaseState&) const = default;
};

struct RemoteCache {
  std::string account;
  std::string server;         // as in BaseState
  std::uint64_t cursor = 0;   // changes-feed cursor to ask from next
  std::uint64_t built_at = 0; // Unix seconds when this cache was started from cursor 0
  // Live nodes by id, the id held in the map's own node (the server's fit).
  std::unordered_map<ShortText, PackedNode, ShortTextHash, std::equal_to<>> nodes;
  bool operator==(const RemoteCache&) const = default;
};

// A cache older than this (seconds since built_at) is started over.
inline constexpr std::uint64_t kRemoteCacheMaxAge = 604'800;

// Strict reading of a state file: one JSON object; unknown members ignored; a
// member given twice, a wrong JSON type, a number out of its field's range or
// a missing required member is a Parse error.
[[nodiscard]] std::expected<BaseState, StateError> parse_base_state(std::string_view bytes);
// The state file's text: pretty JSON (two-space indent, no final newline),
// `version` always written as 1, entries in byte order of their paths.
[[nodiscard]] std::string format_base_state(const BaseState& state);

// The saved state, or an empty one when there is no file, when it does not
// parse (it is then renamed to "{state path}.bad") or when it belongs to
// another account or server (the file is left alone). `account` and `server`
// are set to the session's either way. A file that exists but cannot be read
// is an Io error: starting empty would undo deletions and invent conflicts.
[[nodiscard]] std::expected<BaseState, StateError> load_base_state(
    const std::filesystem::path& state_path, std::string_view session_email,
    std::string_view server_url);
// Creates the parent folders, then replaces the file through "{state path}.tmp".
[[nodiscard]] std::expected<void, StateError> save_base_state(
    const std::filesystem::path& state_path, const BaseState& state);

// "X.json" → "X.remote.json" in the same folder.
[[nodiscard]] std::filesystem::path remote_cache_path(const std::filesystem::path& state_path);
// Same strictness as parse_base_state; nodes are read as the server's records.
[[nodiscard]] std::expected<RemoteCache, StateError> parse_remote_cache(std::string_view bytes);
// Compact JSON; each node with all its members in order. The text stops
// short at a node whose record no longer reads.
[[nodiscard]] std::string format_remote_cache(const RemoteCache& cache);

// What a reader of the cache file works out from a node while its sealed
// texts are at hand (the node keeps only where its record lies).
struct NodeOpening {
  std::uint64_t offset = 0;              // of the node's record in the file
  std::optional<std::string> name;       // none: the metadata did not open
  std::optional<std::uint64_t> v2_sig;   // compact_v2_signature
};
// A deque: it grows without moving what it holds, so a large load never holds
// two copies of it, and its indexes stay put.
using NodeOpenings = std::deque<NodeOpening>;
// Called on several threads at once, once for each node read from the file.
using NodeOpener = std::function<void(const Node& node, NodeOpening& opening)>;

// The saved cache when reuse is allowed and it is the session's (account and
// server) and at most kRemoteCacheMaxAge old at now_secs (a built_at in the
// future counts as new, 0 as never); otherwise a fresh cache: the session's
// account and server, cursor 0, built_at now_secs, no nodes. Never fails.
[[nodiscard]] RemoteCache load_remote_cache(const std::filesystem::path& state_path,
                                            std::string_view session_email,
                                            std::string_view server_url, bool may_reuse,
                                            std::uint64_t now_secs);
// The same, each node read from the file handed to `open` before it keeps
// only where its record lies; `openings` gets what was worked out, in the
// order of the records in the file (by offset). A node whose record is not
// in the form the cache is written in stays whole.
[[nodiscard]] RemoteCache load_remote_cache(const std::filesystem::path& state_path,
                                            std::string_view session_email, std::string_view server_url,
                                            bool may_reuse, std::uint64_t now_secs, const NodeOpener& open,
                                            NodeOpenings& openings);
// Replaces the cache file through "X.remote.tmp"; does not create folders;
// failures are ignored (the next pass reads from an older cursor).
void save_remote_cache(const std::filesystem::path& state_path, const RemoteCache& cache);
// save_remote_cache in two steps, so that the cache need not be kept whole
// until the caller knows whether to save it: staging writes "X.remote.tmp"
// (false when that failed: nothing to keep or drop), keeping puts it in the
// cache file's place, dropping removes it and leaves the cache file as it was.
// Once staged, every node refers to its record in the staged file (which
// stays readable whether it is kept or dropped). A node whose record no
// longer reads fails the staging.
[[nodiscard]] bool stage_remote_cache(const std::filesystem::path& state_path, RemoteCache& cache);
void keep_staged_remote_cache(const std::filesystem::path& state_path);
void drop_staged_remote_cache(const std::filesystem::path& state_path);

}  // namespace sarvo::core::sync
