// The test server's state: accounts with their credentials and switches, sign-in
// tokens, and each account's node tree (pending uploads, live and trashed nodes,
// tombstones of purged ones) with its sequence number and the changes feed. Every
// operation answers a value or a Failure with the HTTP status and error code the
// routes send. One mutex guards it all; blob bytes move outside that lock.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testserver/auth.h"
#include "testserver/blobs.h"
#include "testserver/id_map.h"
#include "testserver/persist.h"
#include "testserver/types.h"
#include "testserver/wire.h"

namespace sarvo::testserver {

inline constexpr std::uint64_t kMaxChunkSize = 8388608;
inline constexpr std::uint64_t kSealOverhead = 28;
inline constexpr std::uint64_t kMaxThumbSealed = 614400 + kSealOverhead;
inline constexpr std::int64_t kPendingLifetime = 24 * 3600;
inline constexpr std::int64_t kTrashRetention = 30 * 86400;
inline constexpr std::int64_t kTombstoneRetention = 30 * 86400;
inline constexpr std::uint64_t kMaxBatch = 32;

// The server's clock: Unix seconds, which tests may move forward.
class Clock {
 public:
  [[nodiscard]] std::int64_t now() const;
  void advance(std::int64_t seconds) { offset_ += seconds; }

 private:
  std::atomic<std::int64_t> offset_{0};
};

// The 11 members of a node as clients read them.
struct NodeView {
  std::string id;
  std::optional<std::string> parent_id;  // nullopt: the top folder
  std::string type;                      // "folder", "file" or "note"
  std::string meta;
  std::optional<std::string> wrapped_key;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  bool has_thumb = false;
  std::uint64_t seq = 0;
  std::optional<std::string> deleted_at;  // RFC 3339 UTC
};
[[nodiscard]] nlohmann::ordered_json node_json(const NodeView& n);  // all 11, in this order
// Reads a node record (the control interface's raw insert and the state file).
[[nodiscard]] Outcome<NodeView> node_from_json(const nlohmann::json& j);
// "2024-05-01T12:00:00Z".
[[nodiscard]] std::string rfc3339_utc(std::int64_t unix_secs);

// E5's body.
struct NewFile {
  std::optional<std::string> parent;  // nullopt: the top folder
  std::string meta;
  std::string wrapped_key;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  std::optional<std::string> replaces;
};

struct LoginAnswer {
  std::string token;
  std::string wrapped_master;
};

struct SeqAnswer {
  std::uint64_t seq = 0;
  bool locked = false;
  std::int64_t wiped_at = 0;
};

// What a batch or single address request may hand out.
enum class Direction { Up, Down };

class Store {
 public:
  Store(BlobStore& blobs, Clock& clock, std::array<std::uint8_t, 32> secret);

  // Called after every change, under the store's lock (for --data: it must only
  // note that there is something to write). While one is set, the blobs of
  // removed nodes are kept until take_snapshot() has handed them over, so that
  // a state file written earlier never names blobs that are gone.
  void set_change_listener(std::function<void()> changed);
  [[nodiscard]] nlohmann::json snapshot() const;
  // The whole state, and the blob namespaces dropped since the previous take,
  // which the caller removes once the state is written.
  [[nodiscard]] StateToWrite take_snapshot();
  // Removes the blobs of retired namespaces, skipping any a node given that id
  // since has come to use.
  void remove_retired(const std::vector<std::string>& namespaces);
  // The blob namespaces the stored nodes use (after load(): the others are litter).
  [[nodiscard]] std::set<std::string> blob_namespaces() const;
  [[nodiscard]] Outcome<void> load(const nlohmann::json& state);

  // --- accounts ---
  // Provisions (derives keys: Argon2id takes a while). The e-mail is normalised.
  // Returns the backup codes when two-step is on (else none). Fails on a taken e-mail.
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> add_account(const CommandLineAccount& given);
  [[nodiscard]] bool has_account(std::string_view email) const;
  // Whether `password` is the account's (the same derivation as a sign-in).
  [[nodiscard]] std::expected<bool, std::string> password_matches(std::string_view email,
                                                                 std::string_view password) const;

  [[nodiscard]] nlohmann::ordered_json auth_params(std::string_view email) const;
  [[nodiscard]] Outcome<LoginAnswer> login(std::string_view email, std::string_view auth_key_b64,
                                           const std::optional<std::string>& code,
                                           std::string_view device);
  // The account e-mail of a bearer token: 401 "unauthorized" or 403 "account_suspended".
  [[nodiscard]] Outcome<std::string> authenticate(const std::optional<std::string>& token) const;
  void logout(std::string_view token);
  [[nodiscard]] Outcome<nlohmann::ordered_json> me(std::string_view email) const;
  [[nodiscard]] Outcome<SeqAnswer> seq(std::string_view email) const;

  // --- nodes (the account is the authenticated one) ---
  [[nodiscard]] Outcome<std::vector<NodeView>> list_children(std::string_view email,
                                                             std::string_view parent);
  [[nodiscard]] Outcome<NodeView> create_folder(std::string_view email, std::string_view meta,
                                                const std::optional<std::string>& parent);
  [[nodiscard]] Outcome<std::string> create_file(std::string_view email, const NewFile& f);
  // May chunk `index` of pending `id` be sent? Gives the node's chunk count.
  [[nodiscard]] Outcome<std::uint64_t> check_upload(std::string_view email, std::string_view id,
                                                    std::uint64_t index);
  // A batch range: of a pending node when Up, of a live file when Down.
  [[nodiscard]] Outcome<void> check_batch(std::string_view email, std::string_view id,
                                          std::uint64_t from, std::uint64_t to, Direction dir);
  // The thumbnail of a completed file may be sent.
  [[nodiscard]] Outcome<void> check_thumb_target(std::string_view email, std::string_view id);
  // Transfers. `email` is the account that must own the node (nullopt: any, for
  // pre-signed addresses whose signature already names the node).
  [[nodiscard]] Outcome<void> put_chunk(const std::optional<std::string>& email, std::string_view id,
                                        std::uint64_t index, std::string bytes);
  [[nodiscard]] Outcome<std::shared_ptr<const std::string>> get_chunk(
      const std::optional<std::string>& email, std::string_view id, std::uint64_t index) const;
  [[nodiscard]] Outcome<void> put_thumb(const std::optional<std::string>& email, std::string_view id,
                                        std::string bytes);
  [[nodiscard]] Outcome<std::shared_ptr<const std::string>> get_thumb(
      const std::optional<std::string>& email, std::string_view id) const;
  [[nodiscard]] Outcome<NodeView> complete(std::string_view email, std::string_view id);
  [[nodiscard]] Outcome<void> confirm_thumb(std::string_view email, std::string_view id,
                                            std::uint64_t size);
  [[nodiscard]] Outcome<NodeView> replace(std::string_view email, std::string_view old_id,
                                          std::uint64_t base_seq, std::string_view from);
  // meta: nullopt keeps it; parent: nullopt keeps it, a nullopt value is the top folder.
  [[nodiscard]] Outcome<NodeView> patch(std::string_view email, std::string_view id,
                                        const std::optional<std::string>& meta,
                                        const std::optional<std::optional<std::string>>& parent);
  [[nodiscard]] Outcome<void> trash(std::string_view email, const std::vector<std::string>& ids);
  [[nodiscard]] Outcome<void> purge(std::string_view email, const std::vector<std::string>& ids);
  [[nodiscard]] Outcome<nlohmann::ordered_json> changes(std::string_view email, std::uint64_t since,
                                                        const FeedSettings& feed);

  // --- switches and edits for tests ---
  [[nodiscard]] Outcome<void> revoke_tokens(std::string_view email);
  [[nodiscard]] Outcome<void> suspend(std::string_view email, std::optional<std::string> message);
  [[nodiscard]] Outcome<void> set_quota(std::string_view email, std::uint64_t quota);
  [[nodiscard]] Outcome<void> set_plan(std::string_view email, std::string plan);
  [[nodiscard]] Outcome<void> set_locked(std::string_view email, bool locked);
  [[nodiscard]] Outcome<void> wipe(std::string_view email);
  [[nodiscard]] Outcome<void> set_auth_override(std::string_view email, AuthOverride o);
  [[nodiscard]] Outcome<void> set_wrapped_master(std::string_view email, std::string wrapped);
  [[nodiscard]] Outcome<Credentials> credentials(std::string_view email) const;
  [[nodiscard]] Outcome<AccountState> account_state(std::string_view email) const;
  // Stores a node as given (any type, any meta: e.g. a note, or meta that does not
  // open), bumping the sequence number. An empty id gets a fresh one. Gives the node.
  [[nodiscard]] Outcome<NodeView> insert_raw(std::string_view email, NodeView node);
  // The state of a node as stored ("pending", "live", "trashed") and its record.
  [[nodiscard]] Outcome<std::pair<std::string, NodeView>> inspect(std::string_view email,
                                                                  std::string_view id) const;
  // Brings a trashed node back with what was trashed along with it.
  [[nodiscard]] Outcome<NodeView> restore(std::string_view email, std::string_view id);
  // Deletes a visible or trashed node and its descendants for good, with tombstones.
  [[nodiscard]] Outcome<void> purge_visible(std::string_view email, std::string_view id);
  // Forgets every tombstone (as if their retention had passed).
  [[nodiscard]] Outcome<void> drop_tombstones(std::string_view email);
  // Retention: pending nodes after 24 h, trash after 30 days, tombstones after 30 days.
  void collect_garbage();

 private:
  struct Stored {
    NodeView node;
    enum class State { Pending, Live, Trashed } state = State::Pending;
    std::uint64_t order = 0;
    std::int64_t created_at = 0;
    std::int64_t trashed_at = 0;
    std::uint64_t trash_batch = 0;  // the seq of the trash request that took it
    std::optional<std::string> replaces;
    std::string blob_ns;
    std::set<std::uint64_t> chunks;  // indexes stored
    std::optional<std::uint64_t> thumb_size;
  };
  struct Tombstone {
    std::string id;
    std::int64_t at = 0;
  };
  struct Account {
    std::string email;
    Credentials creds;
    std::string plan = "Free";
    std::optional<std::string> totp_secret;
    std::vector<std::string> backup_hashes;  // unused codes
    std::uint64_t seq = 0;
    std::int64_t wiped_at = 0;
    std::uint64_t quota = kDefaultQuota;
    bool locked_flag = false;
    std::optional<std::string> suspended;
    AuthOverride override_;
    // Looked up by id only: the state file and the collection put them in id order themselves.
    IdMap<Stored> nodes;
    // Parent id ("" = the top) → creation order → the child, an element of
    // `nodes`; live and trashed nodes.
    IdMap<std::map<std::uint64_t, const Stored*>> children;
    // Visible (live or trashed) nodes, each the element of `nodes` it names,
    // so that the feed reads a page without looking each node up by its id.
    std::map<std::uint64_t, const Stored*> by_seq;
    std::map<std::uint64_t, Tombstone> tombstones;
    std::uint64_t dropped_upto = 0;  // tombstones at or below this seq are gone
    std::uint64_t next_order = 1;
    IdMap<std::string> consumed;  // pending id → the node it replaced
    // The bytes of the live files among `nodes`, kept up to date by every change
    // of a node's state or size, so that a quota check does not walk all nodes.
    std::uint64_t used_bytes = 0;
    // No pending or trashed node is due for collection before this time, so
    // that the collection, run every second, walks the nodes only when one
    // may be; lowered whenever a node becomes pending or trashed.
    std::int64_t collect_due = std::numeric_limits<std::int64_t>::min();
  };
  // Whose a node is, and the node itself (an element of that account's `nodes`),
  // so that a transfer finds it with one look-up.
  struct Owner {
    Account* account = nullptr;
    Stored* node = nullptr;
  };
  struct Session {
    std::string email;
    std::string device;
    std::int64_t created = 0;
  };

  Outcome<Account*> account(std::string_view email);
  Outcome<const Account*> account(std::string_view email) const;
  Outcome<Stored*> visible(Account& a, std::string_view id, bool live_only);
  Outcome<Stored*> live_folder_or_top(Account& a, const std::optional<std::string>& parent);
  Outcome<Stored*> node_for_transfer(const std::optional<std::string>& email, std::string_view id);
  Outcome<const Stored*> node_for_transfer(const std::optional<std::string>& email,
                                           std::string_view id) const;
  // A new live folder under `parent` (none: the top), indexed and counted in the feed.
  Stored& add_live_folder(Account& a, const std::optional<std::string>& parent, std::string_view meta);
  // Puts a new node among the account's nodes and in the owner index, which
  // points at it there; the indexes by parent and by seq are the caller's.
  Stored& keep_node(Account& a, Stored s);
  void bump(Account& a, Stored& s);
  void index_child(Account& a, const Stored& s);
  void unindex_child(Account& a, const Stored& s);
  void erase_node(Account& a, const std::string& id, bool tombstone);
  void collect_locked(Account& a, std::int64_t now);
  // When the node, pending or trashed, is due for collection.
  [[nodiscard]] static std::int64_t collect_time(const Stored& s);
  static void note_collect_time(Account& a, const Stored& s) {
    a.collect_due = std::min(a.collect_due, collect_time(s));
  }
  [[nodiscard]] std::uint64_t used(const Account& a) const;
  // What a node adds to `used`: its size when it is a live file, else nothing.
  [[nodiscard]] static std::uint64_t used_by(const Stored& s);
  // Recounts `used_bytes` by walking every node (after loading a state file).
  static void recount_used(Account& a);
  [[nodiscard]] bool locked(const Account& a) const { return a.locked_flag || used(a) > a.quota; }
  [[nodiscard]] std::vector<std::string> descendants(const Account& a, const std::string& id) const;
  void changed();
  // Drops the blobs of a node that no longer uses them (see set_change_listener).
  void retire_blobs(const std::string& ns);
  [[nodiscard]] nlohmann::json snapshot_locked() const;

  BlobStore& blobs_;
  Clock& clock_;
  const std::array<std::uint8_t, 32> secret_;
  std::function<void()> changed_;                               // set before serving

  mutable std::mutex mu_;
  std::map<std::string, Account, std::less<>> accounts_;        // guarded by mu_
  std::map<std::string, Session, std::less<>> sessions_;        // token hash → session; guarded by mu_
  IdMap<Owner> owner_;                                          // node id → its owner; guarded by mu_
  std::vector<std::string> retired_;                            // guarded by mu_
  std::atomic<std::int64_t> last_collect_{0};                   // written under mu_
};

// The e-mail as a client sends it: Unicode white space trimmed, fully lower-cased.
[[nodiscard]] std::string normalise_email(std::string_view email);

}  // namespace sarvo::testserver
