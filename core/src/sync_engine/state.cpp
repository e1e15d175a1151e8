#include "core/src/sync_engine/state.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/api.h"
#include "platform/atomic_file.h"
#include "platform/file_stream.h"

namespace sarvo::core::sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Far above any real folder (100,000 entries take about 25 MB) while keeping a
// stray huge file from exhausting memory.
constexpr std::uint64_t kMaxFileBytes = 1ull << 30;
constexpr std::uint32_t kWrittenVersion = 1;
constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();
constexpr auto kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::string json_quoted(std::string_view text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Printable ASCII other than the quote and the backslash: quoted as it is.
bool needs_no_escapes(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
  });
}

// At least the length of json_quoted(text): exact for text that needs no
// escapes, the quoted text's own length otherwise.
std::size_t quoted_size(std::string_view text) {
  return needs_no_escapes(text) ? text.size() + 2 : json_quoted(text).size();
}

// json_quoted(text) appended, without a text of its own for the usual plain case.
void append_quoted(std::string& out, std::string_view text) {
  if (!needs_no_escapes(text)) {
    out += json_quoted(text);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}


// Room for an unsigned or signed 64-bit number, or a boolean.
constexpr std::size_t kNumberRoom = 20;

std::string type_name(const json& v) {
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float()) return "number";
  return v.type_name();
}

std::unexpected<std::string> wrong_type(std::string_view member, const json& v,
                                        std::string_view want) {
  return std::unexpected(
      fmt::format("invalid type for `{}`: {}, expected {}", member, type_name(v), want));
}

std::unexpected<std::string> missing(std::string_view member) {
  return std::unexpected(fmt::format("missing field `{}`", member));
}

// The member's value, nullptr when absent.
const json* member(const json& obj, const char* name) {
  const auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::expected<std::uint64_t, std::string> read_unsigned(const json& v, std::string_view name,
                                                        std::uint64_t max) {
  const auto want = max == kU32 ? "an unsigned 32-bit integer" : "an unsigned 64-bit integer";
  // nlohmann keeps integers without a sign as unsigned; a negative integer, or
  // one beyond 64 bits (which it reads as a float), is out of range.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
    return std::unexpected(fmt::format("invalid value for `{}`: {}, expected {}", name, n, want));
  }
  if (v.is_number_integer())
    return std::unexpected(
        fmt::format("invalid value for `{}`: {}, expected {}", name, v.get<std::int64_t>(), want));
  return wrong_type(name, v, want);
}

std::expected<std::int64_t, std::string> read_signed(const json& v, std::string_view name) {
  constexpr auto want = "a signed 64-bit integer";
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= kI64Max) return static_cast<std::int64_t>(n);
    return std::unexpected(fmt::format("invalid value for `{}`: {}, expected {}", name, n, want));
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return wrong_type(name, v, want);
}

std::expected<std::string, std::string> read_text(const json& v, std::string_view name) {
  if (!v.is_string()) return wrong_type(name, v, "a string");
  return v.get<std::string>();
}

// Reads member `name` of `obj` into `target`; absent members keep the default
// unless `required`.
#define SARVO_READ(target, obj, name, required, reader, ...)        \
  do {                                                              \
    if (const json* v_ = member(obj, name)) {                       \
      auto r_ = reader(*v_, name __VA_OPT__(, ) __VA_ARGS__);       \
      if (!r_) return std::unexpected(std::move(r_.error()));       \
      target = static_cast<decltype(target)>(std::move(*r_));       \
    } else if (required) {                                          \
      return missing(name);                                         \
    }                                                               \
  } while (0)

std::expected<bool, std::string> read_flag(const json& v, std::string_view name) {
  if (!v.is_boolean()) return wrong_type(name, v, "a boolean");
  return v.get<bool>();
}

std::expected<BaseEntry, std::string> read_entry(const json& v) {
  if (!v.is_object()) return wrong_type("entry", v, "an object");
  BaseEntry e;
  SARVO_READ(e.node_id, v, "node_id", true, read_text);
  SARVO_READ(e.is_dir, v, "is_dir", true, read_flag);
  SARVO_READ(e.remote_seq, v, "remote_seq", true, read_unsigned, kU64);
  SARVO_READ(e.remote_sig, v, "remote_sig", false, read_text);
  SARVO_READ(e.local_mtime_ms, v, "local_mtime_ms", true, read_signed);
  SARVO_READ(e.local_size, v, "local_size", true, read_unsigned, kU64);
  return e;
}

// The entries were read one by one while the file was parsed; this checks the rest.
std::expected<BaseState, std::string> read_state(const json& v, BaseState s) {
  if (!v.is_object()) return wrong_type("state", v, "an object");
  SARVO_READ(s.version, v, "version", false, read_unsigned, kU32);
  SARVO_READ(s.account, v, "account", false, read_text);
  SARVO_READ(s.server, v, "server", false, read_text);
  SARVO_READ(s.remote_epoch, v, "remote_epoch", false, read_unsigned, kU64);
  SARVO_READ(s.folder, v, "folder", false, read_text);
  const json* entries = member(v, "entries");
  if (!entries) return missing("entries");
  if (!entries->is_object()) return wrong_type("entries", *entries, "an object");
  return s;
}

// The nodes were read one by one while the file was parsed; this checks the rest.
std::expected<RemoteCache, std::string> read_cache(const json& v, RemoteCache c) {
  if (!v.is_object()) return wrong_type("cache", v, "an object");
  SARVO_READ(c.account, v, "account", false, read_text);
  SARVO_READ(c.server, v, "server", false, read_text);
  SARVO_READ(c.cursor, v, "cursor", true, read_unsigned, kU64);
  SARVO_READ(c.built_at, v, "built_at", true, read_unsigned, kU64);
  const json* nodes = member(v, "nodes");
  if (!nodes) return missing("nodes");
  if (!nodes->is_object()) return wrong_type("nodes", *nodes, "an object");
  return c;
}

#undef SARVO_READ

template <class Map>
std::vector<const typename Map::value_type*> in_key_order(const Map& map) {
  std::vector<const typename Map::value_type*> out;
  out.reserve(map.size());
  for (const auto& item : map) out.push_back(&item);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// Files from before the server was kept carry none and are not checked.
bool belongs_to_session(std::string_view account, std::string_view server,
                        std::string_view session_email, std::string_view session_server) {
  return (account.empty() || account == session_email) &&
         (server.empty() || server == session_server);
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  return fs::path(path.native() + std::string(suffix));
}

RemoteCache fresh_cache(std::string_view email, std::string server, std::uint64_t now) {
  RemoteCache c;
  c.account = std::string(email);
  c.server = std::move(server);
  c.built_at = now;
  return c;
}

// A state or cache file, parsed as it is read: these are the largest files of
// a pass, and their text is never held whole beside what is read from it. The
// same limits as read_file: regular files only, at most kMaxFileBytes; a read
// that fails is an Io error with the system's code, as read_file gives it.
template <class Parse>
auto parse_file(const fs::path& path, const Parse& parse)
    -> decltype(parse(std::declval<JsonPieceReader>(), std::declval<const RecordFile&>(), std::uint64_t{})) {
  const std::string what = "reading " + path.string();
  auto file = RecordFile::open(path);
  if (!file) return std::unexpected(StateError::io(what, file.error()));
  auto facts = file->file().facts();
  if (!facts) return std::unexpected(StateError::io(what, facts.error()));
  if (facts->size > kMaxFileBytes)
    return std::unexpected(StateError::io(what, std::make_error_code(std::errc::file_too_large)));
  std::uint64_t total = 0;
  std::error_code failed;
  const JsonPieceReader read = [&](std::span<char> into) -> std::expected<std::size_t, std::string> {
    auto got = file->file().read_at(total, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(into.data()), into.size()));
    // The file may grow while it is read.
    if (got && (total += *got) <= kMaxFileBytes) return *got;
    failed = got ? std::make_error_code(std::errc::file_too_large) : got.error();
    return std::unexpected(failed.message());
  };
  auto parsed = parse(read, *file, facts->size);
  if (failed) return std::unexpected(StateError::io(what, failed));
  return parsed;
}

// Runs `work` on batches of a file's records on several threads while the
// reader goes on; a reader ahead of the workers waits, so that only a few
// batches are held at a time. One thread: the work is done in submit.
//
// A batch done on a worker comes back to the reader, which frees it at its
// next submit or in finish. The reader allocated what the batch holds: freed
// on a worker, each block would take the reader's malloc arena lock, and the
// reader was seen waiting on that lock thousands of times in one large load.
template <class Batch>
class BatchWorkers {
 public:
  BatchWorkers(std::size_t threads, std::function<void(Batch&)> work) : work_(std::move(work)) {
    for (std::size_t i = 1; i < threads; ++i) pool_.emplace_back([this] { run(); });
  }
  BatchWorkers(const BatchWorkers&) = delete;
  BatchWorkers& operator=(const BatchWorkers&) = delete;
  ~BatchWorkers() { finish(); }

  void submit(Batch batch) {
    if (pool_.empty()) {
      work_(batch);
      return;
    }
    std::deque<Batch> done;  // freed here, outside the lock
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queue_.size() < pool_.size(); });
    queue_.push_back(std::move(batch));
    done.swap(done_);
    ready_.notify_one();
  }
  // Waits until every batch is done, and frees them.
  void finish() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    ready_.notify_all();
    pool_.clear();
    done_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Batch batch = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
      lock.unlock();
      work_(batch);
      lock.lock();
      done_.push_back(std::move(batch));
    }
  }

  std::function<void(Batch&)> work_;
  std::mutex mu_;
  std::condition_variable ready_;  // a batch waits, or closing
  std::condition_variable room_;   // a batch was taken
  std::deque<Batch> queue_;        // guarded by mu_
  std::deque<Batch> done_;         // guarded by mu_ while workers run: worked on, for the reader to free
  bool closing_ = false;           // guarded by mu_
  std::vector<std::jthread> pool_;
};

}  // namespace

StateError StateError::io(std::string what, std::error_code code) {
  return {Kind::Io, std::move(what), code};
}

StateError StateError::parse(std::string text) { return {Kind::Parse, std::move(text), {}}; }

std::string StateError::message() const {
  if (kind == Kind::Io) return fmt::format("{}: {}", text, code.message());
  return text;
}

std::vector<std::string> StateError::causes() const {
  if (kind == Kind::Io) return {code.message()};
  return {};
}

namespace {

// The state from a text read as a whole (a string_view) or piece by piece.
template <class Text>
std::expected<BaseState, StateError> parse_state_text(const Text& bytes) {
  // Entries are read as they arrive, so a large file is never held as a JSON
  // tree, and their paths are kept once: in the entries.
  BaseState read;
  const JsonMemberSink take_entry = [&](const std::string& path,
                                        json&& value) -> std::expected<void, std::string> {
    auto e = read_entry(value);
    if (!e) return std::unexpected(fmt::format("entry {}: {}", json_quoted(path), e.error()));
    read.entries.emplace(path, std::move(*e));
    return {};
  };
  const JsonKeyTaken taken = [&](const std::string& path) { return read.entries.contains(path); };
  auto value = parse_json_strict_streaming(bytes, "entries", take_entry, taken);
  if (!value) return std::unexpected(StateError::parse(std::move(value.error())));
  auto state = read_state(*value, std::move(read));
  if (!state) return std::unexpected(StateError::parse(std::move(state.error())));
  return std::move(*state);
}

}  // namespace

std::expected<BaseState, StateError> parse_base_state(std::string_view bytes) { return parse_state_text(bytes); }

namespace {

// Stages at temp_path the text that `emit_all` hands to the emitter it is
// given piece by piece (the emitter returns false once a write failed),
// written a megabyte at a time.
template <class EmitAll>
std::expected<void, std::error_code> stage_in_pieces(const fs::path& temp_path, const EmitAll& emit_all) {
  constexpr std::size_t kPiece = 1 << 20;
  return platform::stage_file(
      [&](const platform::PieceWriter& write) {
        std::string buffer;
        buffer.reserve(kPiece * 2);
        bool written = true;
        emit_all([&](std::string_view piece) {
          buffer += piece;
          if (buffer.size() < kPiece) return true;
          written = write(buffer);
          buffer.clear();
          return written;
        });
        if (written && !buffer.empty()) write(buffer);
      },
      temp_path);
}

// The state file's text, handed to `emit` a piece at a time: a piece is the
// head, one entry, or the end. The whole text of a large base is never held.
template <class Emit>
void emit_base_state(const BaseState& state, const Emit& emit) {
  std::string piece;
  fmt::format_to(std::back_inserter(piece),
                 "{{\n  \"version\": {},\n  \"account\": {},\n  \"server\": {},\n"
                 "  \"remote_epoch\": {},\n",
                 kWrittenVersion, json_quoted(state.account), json_quoted(state.server), state.remote_epoch);
  if (!state.folder.empty()) fmt::format_to(std::back_inserter(piece), "  \"folder\": {},\n", json_quoted(state.folder));
  piece += "  \"entries\": ";
  if (state.entries.empty()) {
    piece += "{}\n}";
    emit(piece);
    return;
  }
  piece += "{\n";
  if (!emit(piece)) return;
  const auto sorted = in_key_order(state.entries);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& [path, e] = *sorted[i];
    // Appended piece by piece: three quoted texts per entry made apart took
    // most of the time of saving a large base.
    piece = "    ";
    append_quoted(piece, path);
    piece += ": {\n      \"node_id\": ";
    append_quoted(piece, e.node_id);
    fmt::format_to(std::back_inserter(piece), ",\n      \"is_dir\": {},\n      \"remote_seq\": {},\n      \"remote_sig\": ",
                   e.is_dir, e.remote_seq);
    append_quoted(piece, e.remote_sig);
    fmt::format_to(std::back_inserter(piece), ",\n      \"local_mtime_ms\": {},\n      \"local_size\": {}\n    }}{}\n",
                   e.local_mtime_ms, e.local_size, i + 1 < sorted.size() ? "," : "");
    if (!emit(piece)) return;
  }
  emit("  }\n}");
}

}  // namespace

std::string format_base_state(const BaseState& state) {
  // Reserved up front (the fixed text of an entry is about 140 characters), so
  // that a large base is never copied into a buffer twice its size.
  std::size_t room = 256 + quoted_size(state.account) + quoted_size(state.server) + quoted_size(state.folder);
  for (const auto& [path, e] : state.entries)
    room += 160 + quoted_size(path) + quoted_size(e.node_id) + quoted_size(e.remote_sig) + 3 * kNumberRoom;
  std::string out;
  out.reserve(room);
  emit_base_state(state, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

std::expected<BaseState, StateError> load_base_state(const fs::path& state_path,
                                                     std::string_view session_email,
                                                     std::string_view server_url) {
  const std::string server = without_trailing_slashes(server_url);
  BaseState state;
  auto parsed = parse_file(state_path, [](const JsonPieceReader& read, const RecordFile&, std::uint64_t) {
    return parse_state_text(read);
  });
  if (!parsed) {
    // Only a file that is not there yet means "nothing synced before".
    if (parsed.error().kind == StateError::Kind::Io) {
      if (parsed.error().code != std::errc::no_such_file_or_directory) return std::unexpected(std::move(parsed.error()));
    } else {
      std::error_code ignored;
      fs::rename(state_path, with_suffix(state_path, ".bad"), ignored);
    }
  } else if (belongs_to_session(parsed->account, parsed->server, session_email, server)) {
    state = std::move(*parsed);
  }
  // Another account's or server's file stays as it is until the pass saves.
  state.account = std::string(session_email);
  state.server = server;
  return state;
}

std::expected<void, StateError> save_base_state(const fs::path& state_path,
                                                const BaseState& state) {
  if (const fs::path parent = state_path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(StateError::io("creating " + parent.string(), ec));
  }
  // Written a piece at a time: the text of a large base is about as big as
  // the base itself, and the pass's peak would be here.
  const fs::path temp = with_suffix(state_path, ".tmp");
  auto written = stage_in_pieces(temp, [&](const auto& emit) { emit_base_state(state, emit); });
  if (written) written = platform::commit_staged_file(temp, state_path);
  if (!written) return std::unexpected(StateError::io("saving " + state_path.string(), written.error()));
  return {};
}

fs::path remote_cache_path(const fs::path& state_path) {
  return state_path.parent_path() / (state_path.stem().native() + ".remote.json");
}

namespace {

// The cache from a text read as a whole (a string_view) or piece by piece.
template <class Text>
std::expected<RemoteCache, StateError> parse_cache_text(const Text& text) {
  RemoteCache read;
  const JsonMemberSink take_node = [&](const std::string& id,
                                       json&& value) -> std::expected<void, std::string> {
    auto n = read_node(value);
    if (!n) return std::unexpected(fmt::format("node {}: {}", json_quoted(id), n.error()));
    read.nodes.emplace(id, std::move(*n));
    return {};
  };
  const JsonKeyTaken taken = [&](const std::string& id) { return read.nodes.contains(id); };
  auto value = parse_json_strict_streaming(text, "nodes", take_node, taken);
  if (!value) return std::unexpected(StateError::parse(std::move(value.error())));
  auto cache = read_cache(*value, std::move(read));
  if (!cache) return std::unexpected(StateError::parse(std::move(cache.error())));
  return std::move(*cache);
}

void append_node(std::string& out, const Node& node);

// A cache file this large is read on several threads (about 4,000 nodes).
constexpr std::uint64_t kThreadedCacheBytes = 1u << 20;
// Small batches, so that little is held beside the cache while it is read.
constexpr std::size_t kBatchNodes = 256;

struct ReadRecord {
  PackedNode* target;  // its place in the cache being read
  NodeOpening* opening;  // its place in the list of openings; none without an opener
  Node node;
  std::uint64_t offset;
  std::size_t text_at;  // the record's bytes in the file, in the batch's `texts`
  std::size_t text_size;
};
struct RecordBatch {
  std::vector<ReadRecord> records;
  std::string texts;  // the records' bytes, one after another: one block for the batch
};

// The cache as parse_cache_text reads it, each node read from `file` kept as
// where its record lies once `open` has had it.
std::expected<RemoteCache, StateError> parse_cache_file(const JsonPieceReader& text, const RecordFile& file,
                                                        std::uint64_t file_size, const NodeOpener& open,
                                                        NodeOpenings& openings) {
  RemoteCache read;
  const auto work = [&](RecordBatch& batch) {
    std::string canonical;
    for (ReadRecord& r : batch.records) {
      canonical.clear();
      append_node(canonical, r.node);
      // A record in any other form than the writer's is kept whole, so that
      // saving writes it as the writer does.
      if (canonical == std::string_view(batch.texts).substr(r.text_at, r.text_size)) {
        *r.target = PackedNode(r.node, RecordPlace{file, r.offset, r.text_size});
      } else {
        *r.target = PackedNode(r.node);
      }
      if (r.opening != nullptr) open(r.node, *r.opening);
    }
  };
  const std::size_t threads =
      file_size < kThreadedCacheBytes ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  RecordBatch batch;
  const auto fresh_batch = [&] {
    batch = RecordBatch{};
    batch.records.reserve(kBatchNodes);
    batch.texts.reserve(kBatchNodes * 512);  // a node's record is about 450 bytes
  };
  fresh_batch();
  {
    BatchWorkers<RecordBatch> workers(threads, work);
    const auto send = [&] {
      workers.submit(std::move(batch));
      fresh_batch();
    };
    const JsonSpanSink take_node = [&](const std::string& id, json&& value,
                                       const JsonSpan& span) -> std::expected<void, std::string> {
      auto n = read_node(value);
      if (!n) return std::unexpected(fmt::format("node {}: {}", json_quoted(id), n.error()));
      PackedNode& target = read.nodes.emplace(id, PackedNode()).first->second;
      // Its slot is made here, in file order; a worker fills it. The list
      // grows without moving what it holds, so the slot stays put.
      NodeOpening* opening = nullptr;
      if (open) {
        opening = &openings.emplace_back();
        opening->offset = span.offset;
      }
      batch.records.push_back(
          {&target, opening, std::move(*n), span.offset, batch.texts.size(), span.text.size()});
      batch.texts += span.text;
      if (batch.records.size() == kBatchNodes) send();
      return {};
    };
    const JsonKeyTaken taken = [&](const std::string& id) { return read.nodes.contains(id); };
    auto value = parse_json_strict_streaming(text, "nodes", take_node, taken);
    if (value && !batch.records.empty()) send();
    workers.finish();
    if (!value) return std::unexpected(StateError::parse(std::move(value.error())));
    auto cache = read_cache(*value, std::move(read));
    if (!cache) return std::unexpected(StateError::parse(std::move(cache.error())));
    read = std::move(*cache);
  }
  return read;
}

}  // namespace

std::expected<RemoteCache, StateError> parse_remote_cache(std::string_view bytes) {
  return parse_cache_text(bytes);
}

namespace {

void append_optional_quoted(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_quoted(out, *text);
  } else {
    out += "null";
  }
}

// A node's JSON record, compact, with its 11 members in order, written
// straight into `out`: building each node's JSON object first took most of
// the time of saving a large cache. The core's one writer of a node.
void append_node(std::string& out, const Node& node) {
  out += "{\"id\":";
  append_quoted(out, node.id);
  out += ",\"parent_id\":";
  append_optional_quoted(out, node.parent_id);
  out += ",\"type\":";
  append_quoted(out, node.type);
  out += ",\"meta\":";
  append_quoted(out, node.meta);
  out += ",\"wrapped_key\":";
  append_optional_quoted(out, node.wrapped_key);
  fmt::format_to(std::back_inserter(out), ",\"size\":{},\"chunk_size\":{},\"chunk_count\":{},\"has_thumb\":{},\"seq\":{}",
                 node.size, node.chunk_size, node.chunk_count, node.has_thumb, node.seq);
  out += ",\"deleted_at\":";
  append_optional_quoted(out, node.deleted_at);
  out += '}';
}

// The records of nodes in a file, read forward a large piece at a time: the
// cache is written in the order of its ids, as the file it was read from.
class RecordCopier {
 public:
  // The node's record, when it still reads and is still this node's.
  std::optional<std::string_view> record(const RecordPlace& place, std::string_view id, std::uint64_t seq) {
    if (!(place.file == file_) || place.offset < start_ || place.offset + place.length > start_ + filled_) {
      if (buffer_.size() < place.length) buffer_.resize(static_cast<std::size_t>(place.length));
      file_ = place.file;
      start_ = place.offset;
      auto got = file_.file().read_at(start_, std::span(reinterpret_cast<std::uint8_t*>(buffer_.data()), buffer_.size()));
      filled_ = got ? *got : 0;
      if (place.length > filled_) return std::nullopt;
    }
    const std::string_view text(buffer_.data() + (place.offset - start_), static_cast<std::size_t>(place.length));
    // The record's first member is its id, and its seq the last number: a
    // quoted text escapes its quotes, so the last such member is the seq.
    head_ = "{\"id\":";
    append_quoted(head_, id);
    if (!text.starts_with(head_)) return std::nullopt;
    seq_ = fmt::format(",\"seq\":{},\"deleted_at\":", seq);
    const std::size_t at = text.rfind(",\"seq\":");
    if (at == std::string_view::npos || text.substr(at, seq_.size()) != seq_) return std::nullopt;
    return text;
  }

 private:
  std::vector<char> buffer_ = std::vector<char>(1 << 20);
  RecordFile file_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
  std::string head_;
  std::string seq_;
};

// The cache's text piece by piece; `emit` returns false to stop, and so does
// a node whose record no longer reads (the result is then false). `placed`
// is told where each node's record lies in the text.
template <class Emit, class Placed>
bool emit_remote_cache(const RemoteCache& cache, const Emit& emit, const Placed& placed) {
  std::string piece = fmt::format("{{\"account\":{},\"server\":{},\"cursor\":{},\"built_at\":{},\"nodes\":{{",
                                  json_quoted(cache.account), json_quoted(cache.server), cache.cursor, cache.built_at);
  std::uint64_t at = piece.size();
  if (!emit(piece)) return false;
  RecordCopier copier;
  bool first = true;
  for (const auto* item : in_key_order(cache.nodes)) {
    piece.clear();
    if (!first) piece += ',';
    first = false;
    append_quoted(piece, item->first);
    piece += ':';
    const std::size_t record_at = piece.size();
    if (const auto place = item->second.place()) {
      const auto record = copier.record(*place, item->second.id(), item->second.seq());
      if (!record) return false;
      piece += *record;
    } else {
      auto node = item->second.full();
      if (!node) return false;
      append_node(piece, *node);
    }
    placed(*item, at + record_at, piece.size() - record_at);
    at += piece.size();
    if (!emit(piece)) return false;
  }
  return emit("}}");
}

}  // namespace

std::string format_remote_cache(const RemoteCache& cache) {
  std::size_t room = 256 + quoted_size(cache.account) + quoted_size(cache.server);
  for (const auto& [id, packed] : cache.nodes) room += 400 + quoted_size(id);
  std::string out;
  out.reserve(room);
  (void)emit_remote_cache(
      cache,
      [&](std::string_view piece) {
        out += piece;
        return true;
      },
      [](const auto&, std::uint64_t, std::uint64_t) {});
  return out;
}

RemoteCache load_remote_cache(const fs::path& state_path, std::string_view session_email,
                              std::string_view server_url, bool may_reuse, std::uint64_t now_secs) {
  NodeOpenings openings;
  return load_remote_cache(state_path, session_email, server_url, may_reuse, now_secs, nullptr, openings);
}

RemoteCache load_remote_cache(const fs::path& state_path, std::string_view session_email,
                              std::string_view server_url, bool may_reuse, std::uint64_t now_secs,
                              const NodeOpener& open, NodeOpenings& openings) {
  openings.clear();
  std::string server = without_trailing_slashes(server_url);
  if (!may_reuse) return fresh_cache(session_email, std::move(server), now_secs);
  auto cache = parse_file(remote_cache_path(state_path), [&](const JsonPieceReader& read, const RecordFile& file,
                                                              std::uint64_t file_size) {
    return parse_cache_file(read, file, file_size, open, openings);
  });
  if (!cache) {
    openings.clear();
    return fresh_cache(session_email, std::move(server), now_secs);
  }
  // Unlike the state file, a cache without an account is never reused.
  const bool usable = cache->account == session_email &&
                      belongs_to_session(cache->account, cache->server, session_email, server) &&
                      cache->built_at != 0 &&
                      (cache->built_at >= now_secs || now_secs - cache->built_at <= kRemoteCacheMaxAge);
  if (!usable) {
    openings.clear();
    return fresh_cache(session_email, std::move(server), now_secs);
  }
  cache->server = std::move(server);
  return std::move(*cache);
}

namespace {

fs::path remote_cache_temp_path(const fs::path& state_path) {
  fs::path temp = remote_cache_path(state_path);
  temp.replace_extension("tmp");
  return temp;
}

}  // namespace

namespace {

// Writes the cache to the staged file; where each node's record went, when it worked.
std::optional<std::vector<std::pair<const PackedNode*, RecordPlace>>> write_staged(const fs::path& state_path,
                                                                                   const RemoteCache& cache) {
  std::vector<std::pair<const PackedNode*, RecordPlace>> places;
  places.reserve(cache.nodes.size());
  bool whole = false;
  const fs::path temp = remote_cache_temp_path(state_path);
  const auto staged = stage_in_pieces(temp, [&](const auto& emit) {
    whole = emit_remote_cache(cache, emit, [&](const auto& item, std::uint64_t offset, std::uint64_t length) {
      places.emplace_back(&item.second, RecordPlace{{}, offset, length});
    });
  });
  if (!staged) return std::nullopt;
  if (!whole) {
    platform::discard_staged_file(temp);
    return std::nullopt;
  }
  return places;
}

}  // namespace

void save_remote_cache(const fs::path& state_path, const RemoteCache& cache) {
  if (write_staged(state_path, cache)) keep_staged_remote_cache(state_path);
}

bool stage_remote_cache(const fs::path& state_path, RemoteCache& cache) {
  auto places = write_staged(state_path, cache);
  if (!places) return false;
  // Opened before it is renamed: whichever name it ends under, or none.
  auto file = RecordFile::open(remote_cache_temp_path(state_path), remote_cache_path(state_path));
  if (!file) {
    drop_staged_remote_cache(state_path);
    return false;
  }
  for (auto& [node, place] : *places) {
    place.file = *file;
    // The nodes of `cache`, which is this function's to change.
    auto& held = const_cast<PackedNode&>(*node);
    held = held.at_place(std::move(place));
  }
  return true;
}

void keep_staged_remote_cache(const fs::path& state_path) {
  (void)platform::commit_staged_file(remote_cache_temp_path(state_path), remote_cache_path(state_path));
}

void drop_staged_remote_cache(const fs::path& state_path) {
  platform::discard_staged_file(remote_cache_temp_path(state_path));
}

}  // namespace sarvo::core::sync
