// What callers hand to a sync pass and get back (folder, options, report, the
// pass's error), the callbacks the service may supply, and the small
// operations the pass, the transfers and the moves share: web-change test,
// node signatures, base entries from web nodes.
//
// Words of the sync engine:
//   web      the user's drive on the server, as the web tree shows it
//   here     the synced folder on this computer, as the local scan shows it
//   base     what both sides held at the end of the last pass (the state file)
//   in step  both sides hold the same version and the base records it
//   settle   a new or changed file waits until it has stopped changing
//   guard    many synced items gone from one side at once: nothing is removed on the other
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/src/api.h"
#include "core/src/io_error.h"
#include "core/src/progress.h"
#include "core/src/session.h"
#include "core/src/sync_engine/state.h"
#include "core/src/sync_engine/sync_mode.h"

namespace sarvo::core::sync {

// A file-system failure of the pass is the core's IoError, as the session's is.
using core::IoError;

// Moves a file or folder to the trash. Supplied by the service; without one,
// local items are deleted for good.
using Recycler = std::function<std::expected<void, IoError>(const std::filesystem::path&)>;
// Free bytes on the drive holding a path; none when unknown. Supplied by the
// service; without one, downloads skip the space check.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

struct SyncFolder {
  std::filesystem::path local_path;
  std::filesystem::path state_path;  // the remote cache lies next to it
  std::vector<std::string> excluded; // relative paths of web folders left out
  Recycler recycle;                  // empty: delete permanently
  bool upload_new_only = false;      // backup_only: re-upload web-deleted items only when changed
  SyncMode mode = SyncMode::sync;
  // Written into the state file as its "folder" when not empty, so a caller
  // that keeps one state file for several folders can tell whose it is.
  std::string owner;
};

struct SyncOptions {
  std::optional<std::uint64_t> wiped_at;               // the account's wipe time, when known
  std::optional<std::chrono::milliseconds> settle_time; // absent: no waiting
  // The monotonic clock the settle time is measured by; empty: the system's.
  std::function<std::chrono::steady_clock::time_point()> settle_clock;
  std::shared_ptr<SyncProgress> progress;               // copied into the report
  std::shared_ptr<std::atomic<bool>> cancel;            // set by the caller to stop early
  FreeSpaceProbe free_space;                            // handed to downloads
  bool full_listing = false;       // do not reuse the saved remote cache
  bool confirm_deletions = false;  // the user confirmed a mass deletion
  bool restore_missing = false;    // the user wants missing items back
};

// An item that cannot be synced for now, shown to the user with its path.
struct Problem {
  std::string path;  // relative path
  std::string text;
  bool operator==(const Problem&) const = default;
};

struct SyncReport {
  std::vector<std::string> errors;    // "{path}: {text}"
  std::vector<Problem> problems;
  std::vector<std::string> warnings;
  std::vector<ActivityEvent> events;  // in the order they were made
  std::optional<std::string> rejection_message;  // the server's text when the sign-in was rejected
  std::shared_ptr<SyncProgress> progress;        // from the options
  std::uint32_t downloaded = 0;
  std::uint32_t uploaded = 0;
  std::uint32_t removed_local = 0;
  std::uint32_t trashed_remote = 0;
  std::uint32_t conflicts = 0;
  std::uint32_t busy = 0;          // items left for a later pass (settling, in use)
  bool uploads_paused = false;     // storage full: no uploads after it in this pass
  bool session_rejected = false;
  bool stopped = false;            // cancelled before it finished
  bool guard_held = false;         // the mass-deletion guard held in this pass
};

// The error of a pass, of listing web folders and of one item's transfer.
struct SyncError {
  enum class Kind { Session, Api, Io, State, DiskFull };
  // The payload of the cases that carry a text of their own; all of them in the order of Kind.
  struct State {
    std::string text;
    bool operator==(const State&) const = default;
  };
  struct DiskFull {
    std::string text;
    bool operator==(const DiskFull&) const = default;
  };
  using Payload = std::variant<SessionError, ApiError, IoError, State, DiskFull>;

  Kind kind;  // always the case the payload holds

  // A State error without a text: what a slot holds until an error is put there.
  SyncError() : SyncError(State{}) {}

  [[nodiscard]] static SyncError from_session(SessionError error);
  [[nodiscard]] static SyncError from_api(ApiError error);
  [[nodiscard]] static SyncError from_io(IoError error);
  [[nodiscard]] static SyncError from_code(std::error_code code, std::string_view context = {});
  [[nodiscard]] static SyncError state(std::string text);
  [[nodiscard]] static SyncError disk_full(std::string text);
  // A state-file failure: reading or writing becomes Io, a parse error State.
  [[nodiscard]] static SyncError from_state(const StateError& error);
  [[nodiscard]] static SyncError cancelled() { return from_session(SessionError::cancelled()); }

  // The Session case's error; null for the others.
  [[nodiscard]] const SessionError* session() const { return std::get_if<SessionError>(&payload_); }
  // The server call's error: the Api case's, or that of a Session error of the
  // Api case; null for the others.
  [[nodiscard]] const ApiError* api() const;
  // The file-system failure: the Io case's, or that of a Session error of the
  // Io case; null for the others.
  [[nodiscard]] const IoError* io_error() const;

  // Session and Api: the inner text; Io: "io error: {}"; State: "state file
  // error: {}"; DiskFull: the text.
  [[nodiscard]] std::string message() const;
  // The chain below this error, outermost first: Session gives the session
  // error's own causes, Io the I/O error's text, the others none.
  [[nodiscard]] std::vector<std::string> causes() const;
  [[nodiscard]] bool is_cancelled() const {
    return session() != nullptr && session()->kind == SessionError::Kind::Cancelled;
  }
  bool operator==(const SyncError&) const = default;

 private:
  explicit SyncError(Payload payload);
  Payload payload_;
};

// The server's own message when the error is a server error (directly or
// inside a session error) with a non-empty message.
[[nodiscard]] std::optional<std::string> server_message(const SyncError& error);

// Records a finished item: into the progress object's pending events (when
// the report has one), then into the report. `at` is now.
void record_event(SyncReport& report, ActivityKind kind, std::string_view path,
                  std::optional<std::string> detail = std::nullopt);

// "v2:" and 16 hex digits over the node's opened metadata with "taken"
// removed, members in byte order, followed by its size; over the sealed text
// itself when it does not open to a JSON object.
[[nodiscard]] std::string v2_signature(const UserSession& session, const Node& node);
inline constexpr std::size_t kV2SignatureSize = 19;  // "v2:" and 16 hex digits
// The same signature from the metadata already opened: its compact text without
// "taken" (as json_compact writes it), which spares opening the node again.
[[nodiscard]] std::string v2_signature_of_opened(std::string_view signed_meta, const Node& node);

// The name and the v2 signature of a node from one opening of its metadata;
// none when the metadata does not open to JSON (node_metadata says why). The
// name is empty unless the metadata is an object with a text "name".
struct NodeSummary {
  std::string name;
  std::string v2_sig;
};
[[nodiscard]] std::optional<NodeSummary> summarize_node(const UserSession& session, const Node& node);
// The same from the bytes the sealed metadata's base64 stands for and the
// node's size, sparing the text's encoding and decoding.
[[nodiscard]] std::optional<NodeSummary> summarize_sealed(const UserSession& session,
                                                          std::span<const std::uint8_t> sealed, std::uint64_t size);

// 16 hex digits over the sealed metadata text followed by the size.
[[nodiscard]] std::string legacy_signature(const Node& node);

// Whether the web node differs from what the base entry recorded. Either may
// be absent (null). With a signature, a new seq alone is no change.
[[nodiscard]] bool web_changed(const UserSession& session, const BaseEntry* base, const Node* web);
// The same test with the node's v2 signature known beforehand (empty: derive it).
[[nodiscard]] bool web_changed(const UserSession& session, const BaseEntry* base, const Node* web,
                               std::string_view known_v2_sig);

[[nodiscard]] BaseEntry base_entry_from_node(const UserSession& session, const Node& web,
                                             bool is_dir, std::int64_t local_mtime_ms,
                                             std::uint64_t local_size);

}  // namespace sarvo::core::sync
