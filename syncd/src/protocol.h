// The messages the window and the service exchange over the pipe: requests,
// replies, the status snapshot, and their one-line JSON writer and reader.
// Shared by both programs (library sarvo_protocol); the socket transport that
// carries the lines is pipe_transport.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/progress.h"
#include "core/src/sync_engine/sync_mode.h"

namespace sarvo::syncd {

using core::ActivityEvent;
using core::ActivityKind;
using core::ProgressInfo;
using core::sync::SyncMode;

// State of the runner, written as these texts and held as 0..5 in this order.
enum class SyncStatus : std::uint8_t { idle = 0, syncing, paused, storage_full, over_limit, error };
[[nodiscard]] std::string_view sync_status_name(SyncStatus status);
// None for a text outside the list (compared exactly).
[[nodiscard]] std::optional<SyncStatus> sync_status_from_name(std::string_view name);

struct Request {
  struct Login {
    std::string server;
    std::string email;
    std::string password;
    std::optional<std::string> code;
    bool remember = false;
    bool operator==(const Login&) const = default;
  };
  struct Logout { bool operator==(const Logout&) const = default; };
  struct Mount {
    std::string local_path;
    SyncMode mode = SyncMode::sync;
    std::vector<std::string> excluded;
    bool upload_new_only = false;
    bool confirmed = false;
    bool operator==(const Mount&) const = default;
  };
  struct CheckFolder {
    std::string local_path;
    SyncMode mode = SyncMode::sync;
    bool operator==(const CheckFolder&) const = default;
  };
  struct ListFolders {
    std::string path;
    bool operator==(const ListFolders&) const = default;
  };
  struct Unmount { bool operator==(const Unmount&) const = default; };
  struct ResolveGuard { bool operator==(const ResolveGuard&) const = default; };
  struct AcceptDeletions { bool operator==(const AcceptDeletions&) const = default; };
  struct SyncNow { bool operator==(const SyncNow&) const = default; };
  struct Pause { bool operator==(const Pause&) const = default; };
  struct Resume { bool operator==(const Resume&) const = default; };
  struct SetAutostart {
    bool enabled = false;
    bool operator==(const SetAutostart&) const = default;
  };
  struct Status { bool operator==(const Status&) const = default; };
  struct Shutdown { bool operator==(const Shutdown&) const = default; };

  // Alternatives in the order of their command numbers 0..13.
  using Variant = std::variant<Login, Logout, Mount, CheckFolder, ListFolders, Unmount, ResolveGuard,
                               AcceptDeletions, SyncNow, Pause, Resume, SetAutostart, Status, Shutdown>;
  Variant value;
  bool operator==(const Request&) const = default;
};

// The service's status snapshot. Reading needs `remembered`; every other key
// takes the value given here when absent.
struct DaemonStatus {
  std::optional<std::string> logged_in_as;
  bool remembered = false;
  std::optional<std::string> syncing_path;
  std::optional<SyncMode> mode;
  std::optional<std::string> note;
  std::optional<SyncStatus> sync_status;  // none exactly when no runner exists
  std::optional<std::string> plan_name;
  std::optional<std::uint64_t> quota_bytes;
  std::optional<std::uint64_t> used_bytes;
  std::vector<std::string> excluded;
  bool paused = false;
  bool autostart = false;
  std::optional<std::uint64_t> last_check;
  std::optional<std::string> saved_path;
  std::optional<SyncMode> saved_mode;
  std::vector<std::string> saved_excluded;
  std::vector<ActivityEvent> recent;  // newest first
  std::optional<ProgressInfo> progress;
  bool upload_new_only = false;
  bool saved_upload_new_only = false;
  std::string daemon_version;
  std::vector<ActivityEvent> problems;
  std::optional<std::string> signed_out_reason;
  bool guard_held = false;  // the runner's last pass held the mass-deletion guard
  bool operator==(const DaemonStatus&) const = default;
};

struct Response {
  struct Ok { bool operator==(const Ok&) const = default; };
  struct TotpRequired { bool operator==(const TotpRequired&) const = default; };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct Status {
    DaemonStatus status;
    bool operator==(const Status&) const = default;
  };
  struct Folders {
    std::vector<std::string> names;
    bool operator==(const Folders&) const = default;
  };
  struct FolderCheck {
    std::optional<std::string> problem;
    std::vector<std::string> warnings;
    bool operator==(const FolderCheck&) const = default;
  };

  using Variant = std::variant<Ok, TotpRequired, Error, Status, Folders, FolderCheck>;
  Variant value;
  bool operator==(const Response&) const = default;
};

// Why a line could not be read as a message. The text names the kind, the
// byte offset and the schema's own key names only, never bytes of the line,
// so it is safe to log even when the line carried a password.
struct ReadError {
  enum class Kind {
    InvalidUtf8,     // offset: first byte of the bad sequence
    Empty,           // nothing but white space
    Syntax,          // offset: where the JSON reader stopped (an empty line included)
    Trailing,        // offset: first byte after the value
    TooDeep,         // nesting deeper than any message has
    NotObject,       // the message (or a nested record) is not an object
    MissingField,    // field: the key
    DuplicateField,  // field: the key
    UnknownVariant,  // field: the tag key; the text lists the valid tags
    WrongType,       // field: the key
    NullValue,       // field: the key
    OutOfRange,      // field: the key (negative, fraction, exponent, too wide)
    UnknownEnum,     // field: the key (SyncMode or SyncStatus text outside its list)
  };
  Kind kind = Kind::Syntax;
  std::size_t offset = 0;
  std::string field;
  std::string expected;  // UnknownVariant, UnknownEnum: the valid texts

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const { return {}; }
  bool operator==(const ReadError&) const = default;
};

// Compact JSON text of a message, without the line feed: tag first, then the
// fields in their fixed order, null for an absent value, non-ASCII unescaped.
// Text that is not valid UTF-8 is written with U+FFFD in place of each bad
// sequence, so the peer can always read what was written.
[[nodiscard]] std::string encode_request(const Request& request);
[[nodiscard]] std::string encode_response(const Response& response);

// Reads one line (with or without its line ending). Trailing Unicode white
// space is removed first; the tag may stand anywhere, unknown keys are ignored.
// A NUL byte is refused wherever it stands (Trailing after a whole value).
[[nodiscard]] std::expected<Request, ReadError> read_request(std::string_view line);
[[nodiscard]] std::expected<Response, ReadError> read_response(std::string_view line);

// The command text of a request ("login", "status", ...).
[[nodiscard]] std::string_view command_name(const Request& request);

// Pipe names. The legacy name is what a service of an earlier version listens
// on; callers use it only while no override is set.
inline constexpr std::string_view kLegacyPipeName = "sarvo-syncd";
// The override when given and not empty, else "sarvo-syncd-" + instance id.
[[nodiscard]] std::string pipe_name_for(const std::optional<std::string>& override_name,
                                        std::string_view instance_id);

// The reply to a request the service cannot read.
inline constexpr std::string_view kBadRequestReply =
    "this Sarvo service does not understand the request; restart Sarvo";

}  // namespace sarvo::syncd
