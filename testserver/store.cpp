#include "testserver/store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include <fmt/core.h>

#include "core/src/crypto.h"
#include "core/src/text.h"

namespace sarvo::testserver {
namespace {

Failure unauthorized(std::string message) { return failure(401, "unauthorized", std::move(message)); }
Failure not_pending(std::string message) { return failure(409, "not_pending", std::move(message)); }

Failure no_account() { return bad_request("There is no account with this e-mail address."); }

// The children index files top-level nodes under the empty key, so a missing parent maps to an
// empty view. The view points into the optional passed in and must not outlive it.
std::string_view parent_key(const std::optional<std::string>& parent) {
  return parent ? std::string_view(*parent) : std::string_view();
}

// Decodes the base64 and judges the decoded length, not the text length. With exact_len set that
// check decides, which is why create_file can pass a min_len of 0 for the wrapped key. It needs no
// account data, so callers run it before they take the lock.
Outcome<void> check_sealed(std::string_view name, std::string_view text, std::size_t min_len,
                           std::optional<std::size_t> exact_len) {
  auto bytes = core::b64_decode(text);
  if (!bytes)
    return std::unexpected(bad_request(
        fmt::format("member \"{}\" is not valid base64: {}", name, bytes.error().message())));
  if (exact_len && bytes->size() != *exact_len)
    return std::unexpected(bad_request(fmt::format(
        "member \"{}\" must hold a sealed value of {} bytes, not {}", name, *exact_len, bytes->size())));
  if (bytes->size() < min_len)
    return std::unexpected(bad_request(fmt::format(
        "member \"{}\" must hold a sealed value of at least {} bytes, not {}", name, min_len,
        bytes->size())));
  return {};
}

// A stored size must be the plain size plus 28 per chunk, and the chunk count
// the one that plain size needs.
Outcome<void> check_layout(std::uint64_t size, std::uint64_t chunk_size, std::uint64_t chunk_count) {
  // A chunk_size of 0 has to go here: the range check at the end would otherwise compare the plain
  // size with 0 for both bounds.
  if (chunk_size == 0 || chunk_size > kMaxChunkSize)
    return std::unexpected(
        bad_request(fmt::format("chunk_size must be between 1 and {}, not {}", kMaxChunkSize, chunk_size)));
  // This bound also keeps 28 * chunk_count far inside 64 bits for the overhead below.
  if (chunk_count > 0xFFFFFFFFull)
    return std::unexpected(bad_request("chunk_count must fit in 32 bits"));
  // An empty file has no chunks at all. Returning here also keeps chunk_count - 1 below from
  // wrapping around at 0.
  if (chunk_count == 0) {
    if (size != 0)
      return std::unexpected(bad_request("a file without chunks (chunk_count 0) must have size 0"));
    return {};
  }
  const std::uint64_t overhead = kSealOverhead * chunk_count;
  // Equality is refused too: it would mean a plain size of 0, and that needs no chunks. Passing
  // this check also makes the subtraction below free of wrap-around.
  if (size <= overhead)
    return std::unexpected(bad_request(fmt::format(
        "size {} is too small for {} sealed chunks of 28 extra bytes each", size, chunk_count)));
  const std::uint64_t plain = size - overhead;
  // The plain bytes must fill the chunks before the last one and put at least one byte into the
  // last. With size 184, chunk_size 40 and chunk_count 3, plain is 184 - 84 = 100, which lies
  // above 80 and not above 120, so it passes; a chunk_count of 2 gives plain 128, above 80, and
  // fails.
  if (plain > chunk_count * chunk_size || plain <= (chunk_count - 1) * chunk_size)
    return std::unexpected(bad_request(fmt::format(
        "chunk_count {} does not match a plain size of {} bytes in chunks of {}", chunk_count, plain,
        chunk_size)));
  return {};
}

// Expects index < chunk_count and a layout that check_layout accepted. For size 184 in 3 chunks of
// 40, plain is 100: chunks 0 and 1 are 40 + 28 = 68 bytes, the last is 100 - 80 + 28 = 48, and
// together they make 184 again.
std::uint64_t sealed_chunk_length(const NodeView& n, std::uint64_t index) {
  const std::uint64_t plain = n.size - kSealOverhead * n.chunk_count;
  if (index + 1 < n.chunk_count) return n.chunk_size + kSealOverhead;
  return plain - (n.chunk_count - 1) * n.chunk_size + kSealOverhead;
}

// Callers cast Stored::State to int, so the cases must follow the order of that enum: Pending,
// Live, Trashed. The names also go into the snapshot and load compares against them, so changing
// one would make older state files read wrongly.
const char* state_name(int s) {
  switch (s) {
    case 0: return "pending";
    case 1: return "live";
    default: return "trashed";
  }
}

}  // namespace

// Wall-clock seconds plus an adjustable offset. Lifetimes and time stamps in the store go by this,
// so shifting the offset makes uploads and trash age without waiting.
std::int64_t Clock::now() const {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + offset_.load();
}

std::string rfc3339_utc(std::int64_t unix_secs) {
  using namespace std::chrono;
  const sys_seconds tp{seconds{unix_secs}};
  // floor rounds towards the past, not towards zero, so times before 1970 still get a time of day
  // that is not negative: -1 becomes day 1969-12-31 with 23:59:59. In the same way 86461 gives
  // 1970-01-02T00:01:01Z.
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// add_account files an account under this form. The lookups use the address exactly as passed, so
// callers must normalise what a user typed before they ask for it.
std::string normalise_email(std::string_view email) {
  return core::to_lower_full(core::trim_unicode_ws(email));
}

// Builds the form of a node that clients get from changes(). snapshot_locked starts from it as
// well and adds the store's private fields, and node_from_json reads the same members back. Unset
// optionals are written as null rather than left out.
nlohmann::ordered_json node_json(const NodeView& n) {
  using J = nlohmann::ordered_json;
  const auto opt = [](const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); };
  J j(J::value_t::object);
  // The keys are distinct, so they are appended as they are, without the
  // object's search for an earlier one of the same name (a feed page makes
  // a thousand of these).
  auto& members = static_cast<J::object_t::Container&>(*j.get_ptr<J::object_t*>());
  // Matches the number of members appended below. Since the append skips the search for an earlier
  // key, a name added twice here would really stand twice in the output.
  members.reserve(11);
  members.emplace_back("id", n.id);
  members.emplace_back("parent_id", opt(n.parent_id));
  members.emplace_back("type", n.type);
  members.emplace_back("meta", n.meta);
  members.emplace_back("wrapped_key", opt(n.wrapped_key));
  members.emplace_back("size", n.size);
  members.emplace_back("chunk_size", n.chunk_size);
  members.emplace_back("chunk_count", n.chunk_count);
  members.emplace_back("has_thumb", n.has_thumb);
  members.emplace_back("seq", n.seq);
  members.emplace_back("deleted_at", opt(n.deleted_at));
  return j;
}

// Reads what node_json writes. Only meta must be there; a missing id becomes empty, type becomes
// "file", and numbers become 0. Lengths, layout and parent are not judged here: load checks the id
// itself, and insert_raw fills in an empty one.
Outcome<NodeView> node_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected(bad_request("a node must be a JSON object"));
  NodeView n;
  auto id = opt_string(j, "id");
  if (!id) return std::unexpected(id.error());
  n.id = id->value_or("");
  auto parent = opt_parent(j, "parent_id");
  if (!parent) return std::unexpected(parent.error());
  if (*parent) n.parent_id = **parent;
  auto type = opt_string(j, "type");
  if (!type) return std::unexpected(type.error());
  n.type = type->value_or("file");
  auto meta = req_string(j, "meta");
  if (!meta) return std::unexpected(meta.error());
  n.meta = *meta;
  // null and absent mean the same here, as node_json writes null for an unset key. A value of
  // another type still fails through req_string.
  if (j.contains("wrapped_key") && !j["wrapped_key"].is_null()) {
    auto wk = req_string(j, "wrapped_key");
    if (!wk) return std::unexpected(wk.error());
    n.wrapped_key = *wk;
  }
  // Pairs each member name with the field it fills, so the four numbers share one check. An absent
  // one becomes 0, and for seq that means the node has no place in the feed yet.
  for (auto [name, field] : {std::pair{"size", &n.size}, std::pair{"chunk_size", &n.chunk_size},
                             std::pair{"chunk_count", &n.chunk_count}, std::pair{"seq", &n.seq}}) {
    auto v = opt_u64(j, name);
    if (!v) return std::unexpected(v.error());
    *field = v->value_or(0);
  }
  auto thumb = opt_bool(j, "has_thumb");
  if (!thumb) return std::unexpected(thumb.error());
  n.has_thumb = thumb->value_or(false);
  if (j.contains("deleted_at") && !j["deleted_at"].is_null()) {
    auto d = req_string(j, "deleted_at");
    if (!d) return std::unexpected(d.error());
    n.deleted_at = *d;
  }
  return n;
}

Store::Store(BlobStore& blobs, Clock& clock, std::array<std::uint8_t, 32> secret)
    : blobs_(blobs), clock_(clock), secret_(secret) {}

void Store::set_change_listener(std::function<void()> changed) {
  std::lock_guard lock(mu_);
  changed_ = std::move(changed);
}

void Store::changed() {
  if (changed_) changed_();
}

void Store::retire_blobs(const std::string& ns) {
  if (ns.empty()) return;
  if (changed_) retired_.push_back(ns);
  else blobs_.remove_namespace(ns);
}

// ---------------------------------------------------------------- accounts

std::expected<std::vector<std::string>, std::string> Store::add_account(const CommandLineAccount& given) {
  const std::string email = normalise_email(given.email);
  if (email.empty()) return std::unexpected("an account needs an e-mail address");
  auto kdf = kdf_wire_name(given.kdf);
  if (!kdf) return std::unexpected(fmt::format("unknown kdf \"{}\" (use argon2id or pbkdf2)", given.kdf));
  if (given.totp_secret && !base32_decode(*given.totp_secret))
    return std::unexpected("the two-step secret is not base32 text");
  if (has_account(email)) return std::unexpected(fmt::format("the account {} exists already", email));
  // The slow derivation runs outside the lock.
  auto prov = provision_credentials(given.password, *kdf,
                                    *kdf == core::kKdfPbkdf2 ? given.pbkdf2_iters : kArgon2Iters,
                                    core::kKeySize, given.seed_folders);
  if (!prov) return std::unexpected(prov.error());
  Account a;
  a.email = email;
  a.creds = std::move(prov->creds);
  a.quota = given.quota;
  a.plan = given.plan;
  std::vector<std::string> codes;
  if (given.totp_secret) {
    a.totp_secret = *given.totp_secret;
    codes = make_backup_codes();
    for (const auto& c : codes) a.backup_hashes.push_back(hash_hex(c));
  }
  std::lock_guard lock(mu_);
  if (accounts_.contains(email)) return std::unexpected(fmt::format("the account {} exists already", email));
  Account& acc = accounts_.emplace(email, std::move(a)).first->second;
  for (const auto& meta : prov->folder_metas) (void)add_live_folder(acc, std::nullopt, meta);
  changed();
  return codes;
}

// Looks up the address as it stands, so it expects the result of normalise_email.
bool Store::has_account(std::string_view email) const {
  std::lock_guard lock(mu_);
  return accounts_.find(email) != accounts_.end();
}

std::expected<bool, std::string> Store::password_matches(std::string_view email,
                                                        std::string_view password) const {
  // The credentials are copied so that the password derivation can run without holding up other
  // requests.
  Credentials creds;
  {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(email);
    if (it == accounts_.end()) return std::unexpected("no such account");
    creds = it->second.creds;
  }
  auto resealed = reseal_master(creds, password, core::kKeySize);
  if (resealed) return true;
  // The comparison is with the exact error text of reseal_master. If the wording changes there, a
  // wrong password would be reported as an error instead of false.
  if (resealed.error() == "wrong password for this account") return false;
  return std::unexpected(resealed.error());
}

nlohmann::ordered_json Store::auth_params(std::string_view email) const {
  Credentials c;
  AuthOverride o;
  {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(email);
    if (it != accounts_.end()) {
      c = it->second.creds;
      o = it->second.override_;
    } else {
      // An unknown address gets made-up parameters instead of a failure, so the answer does not
      // tell that there is no such account.
      c = made_up_params(secret_, email);
    }
  }
  nlohmann::ordered_json j;
  j["iters"] = c.iters;
  // Two nested optionals give three cases: outer unset sends the account's own iters, a value
  // inside replaces it, and outer set with nothing inside leaves the member out of the answer
  // altogether.
  if (o.iters) {
    if (*o.iters) j["iters"] = **o.iters;
    else j.erase("iters");
  }
  j["kdf"] = o.kdf.value_or(c.kdf);
  j["salt"] = o.salt.value_or(c.salt);
  return j;
}

// Checks the key, then suspension, then the second step, and opens a session if they all pass. The
// order matters for what the caller learns: a suspension or a need for a code is told only to
// someone who has the right key.
Outcome<LoginAnswer> Store::login(std::string_view email, std::string_view auth_key_b64,
                                  const std::optional<std::string>& code, std::string_view device) {
  auto key = core::b64_decode(auth_key_b64);
  if (!key)
    return std::unexpected(bad_request(
        fmt::format("member \"auth_key\" is not valid base64: {}", key.error().message())));
  if (key->size() != core::kKeySize)
    return std::unexpected(
        bad_request(fmt::format("member \"auth_key\" must hold 32 bytes, not {}", key->size())));
  std::lock_guard lock(mu_);
  auto it = accounts_.find(email);
  // One shared failure for an unknown address and a wrong key, so that the two cases read the
  // same.
  const Failure wrong = failure(401, "bad_credentials", "Wrong email or password.");
  if (it == accounts_.end()) return std::unexpected(wrong);
  Account& a = it->second;
  if (!auth_key_matches(*key, a.creds.auth_hash)) return std::unexpected(wrong);
  if (a.suspended) return std::unexpected(failure(403, "account_suspended", *a.suspended));
  if (a.totp_secret) {
    if (!code)
      return std::unexpected(failure(401, "totp_required",
                                     "Enter the 6-digit code from your authenticator app, or a backup code."));
    // Real time, not clock_: an authenticator app knows nothing of the store's offset, and its
    // codes would stop matching once the offset is moved.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    bool ok = totp_accepts(*a.totp_secret, *code, now);
    if (!ok) {
      // What did not pass as a time-based code is tried as a backup code. Text that does not have
      // the right length after normalising cannot match, so it is not hashed.
      const auto typed = normalise_backup_code(*code);
      if (typed.size() == kBackupCodeLength) {
        const auto h = hash_hex(typed);
        auto used = std::find_if(a.backup_hashes.begin(), a.backup_hashes.end(),
                                 [&](const std::string& x) { return constant_time_equal(x, h); });
        if (used != a.backup_hashes.end()) {
          // A backup code works once. Nothing after this point can fail, so the removal and the
          // new session reach the persister together in the one changed() below.
          a.backup_hashes.erase(used);
          ok = true;
        }
      }
    }
    if (!ok) return std::unexpected(failure(401, "bad_totp", "That code was not accepted."));
  }
  LoginAnswer answer;
  answer.token = new_token();
  answer.wrapped_master = a.override_.wrapped_master.value_or(a.creds.wrapped_master);
  // The session is filed under the hash of the token, so neither memory nor the snapshot holds the
  // token itself; the plain token leaves only in the answer.
  sessions_[hash_hex(answer.token)] = Session{a.email, std::string(device), clock_.now()};
  changed();
  return answer;
}

// Turns a token into the e-mail address that the other methods take as their account key. It reads
// state only and does not extend or end a session.
Outcome<std::string> Store::authenticate(const std::optional<std::string>& token) const {
  if (!token) return std::unexpected(unauthorized("Sign in to continue."));
  std::lock_guard lock(mu_);
  auto it = sessions_.find(hash_hex(*token));
  if (it == sessions_.end())
    return std::unexpected(unauthorized("Your session has ended. Sign in again."));
  auto acc = accounts_.find(it->second.email);
  if (acc == accounts_.end())
    return std::unexpected(unauthorized("Your session has ended. Sign in again."));
  // The session stays in place while the account is suspended, so it works again once suspend is
  // called without a message.
  if (acc->second.suspended)
    return std::unexpected(failure(403, "account_suspended", *acc->second.suspended));
  return acc->second.email;
}

void Store::logout(std::string_view token) {
  std::lock_guard lock(mu_);
  // An unknown or already ended token is no error and causes no write to the persister.
  if (sessions_.erase(hash_hex(token)) > 0) changed();
}

// The caller must hold mu_ and keep holding it while it uses the pointer, since load replaces the
// whole account map.
Outcome<Store::Account*> Store::account(std::string_view email) {
  auto it = accounts_.find(email);
  if (it == accounts_.end()) return std::unexpected(no_account());
  return &it->second;
}

Outcome<const Store::Account*> Store::account(std::string_view email) const {
  auto it = accounts_.find(email);
  if (it == accounts_.end()) return std::unexpected(no_account());
  return &it->second;
}

// The one rule for what counts against the quota: Live nodes that are not folders. Pending uploads
// and trashed files count as 0, so trashing frees space at once and restoring takes it again.
std::uint64_t Store::used_by(const Stored& s) {
  return s.state == Stored::State::Live && s.node.type != "folder" ? s.node.size : 0;
}

// A full count for load, where no running total exists yet. Elsewhere used_bytes is adjusted step
// by step.
void Store::recount_used(Account& a) {
  std::uint64_t total = 0;
  for (const auto& [id, s] : a.nodes) total += used_by(s);
  a.used_bytes = total;
}

// The total stays right only if code that changes the state or size of a node takes used_by off
// before the change and adds it after. A debug build stops at the first call that finds the two
// sums apart.
std::uint64_t Store::used(const Account& a) const {
#ifndef NDEBUG
  // Debug builds (the sanitizer run) check the running total against a full count.
  std::uint64_t total = 0;
  for (const auto& [id, s] : a.nodes) total += used_by(s);
  if (total != a.used_bytes) {
    std::fprintf(stderr, "testserver: used bytes %llu, counted %llu\n",
                 static_cast<unsigned long long>(a.used_bytes), static_cast<unsigned long long>(total));
    std::abort();
  }
#endif
  return a.used_bytes;
}

Outcome<nlohmann::ordered_json> Store::me(std::string_view email) const {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  nlohmann::ordered_json j;
  j["email"] = (*a)->email;
  j["plan"] = {{"name", (*a)->plan}};
  j["quota"] = (*a)->quota;
  j["used"] = used(**a);
  j["seq"] = (*a)->seq;
  return j;
}

Outcome<SeqAnswer> Store::seq(std::string_view email) const {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  return SeqAnswer{(*a)->seq, locked(**a), (*a)->wiped_at};
}

// ---------------------------------------------------------------- node helpers

Outcome<Store::Stored*> Store::visible(Account& a, std::string_view id, bool live_only) {
  auto it = a.nodes.find(id);
  if (it == a.nodes.end() || it->second.state == Stored::State::Pending ||
      (live_only && it->second.state != Stored::State::Live))
    return std::unexpected(not_found("There is no such item."));
  return &it->second;
}

// Success with a null pointer stands for the top level, so callers must test the Outcome and not
// the pointer. A parent in the trash counts as missing.
Outcome<Store::Stored*> Store::live_folder_or_top(Account& a, const std::optional<std::string>& parent) {
  if (!parent) return static_cast<Stored*>(nullptr);
  auto it = a.nodes.find(*parent);
  if (it == a.nodes.end() || it->second.state != Stored::State::Live)
    return std::unexpected(not_found("The parent folder does not exist."));
  if (it->second.node.type != "folder")
    return std::unexpected(bad_request("The parent is not a folder."));
  return &it->second;
}

Store::Stored& Store::add_live_folder(Account& a, const std::optional<std::string>& parent, std::string_view meta) {
  Stored s;
  s.node.id = new_node_id();
  s.node.parent_id = parent;
  s.node.type = "folder";
  s.node.meta = std::string(meta);
  s.state = Stored::State::Live;
  s.order = a.next_order++;
  s.created_at = clock_.now();
  auto& stored = keep_node(a, std::move(s));
  index_child(a, stored);
  bump(a, stored);
  return stored;
}

// Puts the node in its final place and registers its owner for lookups by id alone. The id must be
// new: writing over an existing node would leave that node's entries in the other indexes. The
// node is not yet listed, numbered or counted; index_child, bump and used_bytes are the caller's
// job.
Store::Stored& Store::keep_node(Account& a, Stored s) {
  // std::move is only a cast here, so the id is still read for the lookup before the assignment
  // empties s.
  auto& stored = a.nodes[s.node.id] = std::move(s);
  owner_[stored.node.id] = Owner{&a, &stored};
  return stored;
}

// Gives the node the account's next number and moves it to the end of the feed, so a node stands
// there once, with its latest state. With the node at 5 and the account at 9, entry 5 goes and the
// node returns as 10. It is for nodes that are Live or Trashed: erase_node does not look for
// Pending ones in by_seq.
void Store::bump(Account& a, Stored& s) {
  // 0 means the node has had no number yet, so there is no old entry to remove.
  if (s.node.seq != 0) a.by_seq.erase(s.node.seq);
  s.node.seq = ++a.seq;
  a.by_seq.insert_or_assign(a.by_seq.end(), s.node.seq, &s);  // the newest: it goes last
}

// Files the node under its current parent_id, sorted by its order number, which gives
// list_children a steady order. Trashed nodes stay in the index so that restore and purge_visible
// can find them; Pending ones are not in it.
void Store::index_child(Account& a, const Stored& s) {
  const auto key = parent_key(s.node.parent_id);
  auto it = a.children.find(key);
  if (it == a.children.end()) it = a.children.try_emplace(std::string(key)).first;
  // The end is only a hint for speed. A node moved here from another folder may have a lower order
  // and is then sorted into its proper place.
  it->second.insert_or_assign(it->second.end(), s.order, &s);  // usually the newest
}

// Finds the entry by the node's present parent_id, so it has to run before that field changes;
// afterwards it would look in the new folder and leave the old entry behind.
void Store::unindex_child(Account& a, const Stored& s) {
  auto it = a.children.find(parent_key(s.node.parent_id));
  if (it == a.children.end()) return;
  it->second.erase(s.order);
  if (it->second.empty()) a.children.erase(it);
}

void Store::erase_node(Account& a, const std::string& id, bool tombstone) {
  auto it = a.nodes.find(id);
  if (it == a.nodes.end()) return;
  Stored& s = it->second;
  if (s.state != Stored::State::Pending) {
    if (s.node.seq != 0) a.by_seq.erase(s.node.seq);
    unindex_child(a, s);
    if (tombstone) {
      ++a.seq;
      a.tombstones.insert_or_assign(a.tombstones.end(), a.seq, Tombstone{id, clock_.now()});
    }
  }
  retire_blobs(s.blob_ns);
  owner_.erase(id);
  a.used_bytes -= used_by(s);
  a.nodes.erase(it);
}

// Walks the children index level by level, so a parent comes before its children, and the start id
// itself is not in the result. Both Live and Trashed nodes are returned and callers filter by
// state; purge_visible relies on the order when it reverses the list.
std::vector<std::string> Store::descendants(const Account& a, const std::string& id) const {
  std::vector<std::string> out;
  std::deque<std::string> todo{id};
  // The start id counts as seen, so a cycle that leads back to it does not list it as its own
  // descendant.
  std::set<std::string> seen{id};
  while (!todo.empty()) {
    auto cur = todo.front();
    todo.pop_front();
    auto it = a.children.find(cur);
    if (it == a.children.end()) continue;
    for (const auto& [order, child] : it->second) {
      const std::string& child_id = child->node.id;
      if (!seen.insert(child_id).second) continue;  // a crafted cycle must not loop
      out.push_back(child_id);
      todo.push_back(child_id);
    }
  }
  return out;
}

// ---------------------------------------------------------------- nodes

Outcome<std::vector<NodeView>> Store::list_children(std::string_view email, std::string_view parent) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  std::string key;
  // The name "root" stands for the top level and leaves the key empty, which is how parent_key
  // files nodes without a parent.
  if (parent != "root") {
    auto it = (*a)->nodes.find(parent);
    if (it == (*a)->nodes.end() || it->second.state != Stored::State::Live ||
        it->second.node.type != "folder")
      return std::unexpected(not_found("There is no folder with this id."));
    key = std::string(parent);
  }
  std::vector<NodeView> out;
  auto it = (*a)->children.find(key);
  if (it == (*a)->children.end()) return out;
  // The index holds trashed children as well, so the state has to be tested here.
  for (const auto& [order, child] : it->second)
    if (child->state == Stored::State::Live) out.push_back(child->node);
  return out;
}

Outcome<NodeView> Store::create_folder(std::string_view email, std::string_view meta,
                                       const std::optional<std::string>& parent) {
  if (auto ok = check_sealed("meta", meta, kSealOverhead, std::nullopt); !ok)
    return std::unexpected(ok.error());
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  Account& acc = **a;
  if (auto p = live_folder_or_top(acc, parent); !p) return std::unexpected(p.error());
  const Stored& stored = add_live_folder(acc, parent, meta);
  changed();
  return stored.node;
}

// Registers an upload and returns its id; the bytes follow through put_chunk. The node is neither
// indexed nor numbered, so listings and the feed do not show it until complete or replace takes it
// over.
Outcome<std::string> Store::create_file(std::string_view email, const NewFile& f) {
  if (auto ok = check_sealed("meta", f.meta, kSealOverhead, std::nullopt); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_sealed("wrapped_key", f.wrapped_key, 0, core::kKeySize + kSealOverhead); !ok)
    return std::unexpected(ok.error());
  if (auto ok = check_layout(f.size, f.chunk_size, f.chunk_count); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  Account& acc = **a;
  if (auto p = live_folder_or_top(acc, f.parent); !p) return std::unexpected(p.error());
  std::uint64_t replaced_size = 0;
  // Only the size of the old file is needed at this point. The file itself stays untouched until
  // replace() runs.
  if (f.replaces) {
    auto old = visible(acc, *f.replaces, true);
    if (!old) return std::unexpected(not_found("The file to replace does not exist."));
    if ((*old)->node.type != "file")
      return std::unexpected(bad_request("Only a file can be replaced."));
    replaced_size = (*old)->node.size;
  }
  if (locked(acc))
    return std::unexpected(failure(403, "account_locked",
                                   "Your account is over its storage limit, so uploads are paused."));
  // The old file is Live and so part of used(), which is why its size can be taken off without
  // going below 0. With quota 100, 90 used, an old file of 40 and a new one of 45, 90 - 40 + 45 =
  // 95 fits. Pending uploads are not counted, so complete and replace test again.
  if (used(acc) - replaced_size + f.size > acc.quota)
    return std::unexpected(failure(413, "quota_exceeded", "There is not enough storage left for this file."));
  Stored s;
  s.node.id = new_node_id();
  s.node.parent_id = f.parent;
  s.node.type = "file";
  s.node.meta = f.meta;
  s.node.wrapped_key = f.wrapped_key;
  s.node.size = f.size;
  s.node.chunk_size = f.chunk_size;
  s.node.chunk_count = f.chunk_count;
  s.state = Stored::State::Pending;
  s.order = acc.next_order++;
  s.created_at = clock_.now();
  s.replaces = f.replaces;
  // The blobs start out under the node's own id. The two can differ later, when replace() hands
  // this namespace to the old file, so blob access must go by blob_ns and not by id.
  s.blob_ns = s.node.id;
  // Comes after state and created_at are set, because the time at which an upload may be collected
  // follows from both.
  note_collect_time(acc, s);
  const Stored& stored = keep_node(acc, std::move(s));
  changed();
  return stored.node.id;
}

// Tells whether a chunk may be sent now and returns the chunk count of the file. Nothing is
// reserved, so put_chunk tests everything again when the bytes arrive.
Outcome<std::uint64_t> Store::check_upload(std::string_view email, std::string_view id,
                                           std::uint64_t index) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  auto it = (*a)->nodes.find(id);
  if (it == (*a)->nodes.end() || it->second.state != Stored::State::Pending)
    return std::unexpected(not_pending("The pending upload no longer exists."));
  if (index >= it->second.node.chunk_count)
    return std::unexpected(bad_request(fmt::format("chunk {} is past the file's {} chunks", index,
                                                   it->second.node.chunk_count)));
  return it->second.node.chunk_count;
}

// Checks a range of chunks, both ends included, before a transfer: Up needs a Pending upload, any
// other direction a Live node that is not a folder.
Outcome<void> Store::check_batch(std::string_view email, std::string_view id, std::uint64_t from,
                                 std::uint64_t to, Direction dir) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  auto it = (*a)->nodes.find(id);
  if (dir == Direction::Up) {
    if (it == (*a)->nodes.end() || it->second.state != Stored::State::Pending)
      return std::unexpected(not_pending("The pending upload no longer exists."));
  } else {
    if (it == (*a)->nodes.end() || it->second.state != Stored::State::Live ||
        it->second.node.type == "folder")
      return std::unexpected(not_found("There is no such file."));
  }
  const auto count = it->second.node.chunk_count;
  // This must come before the batch size test, where to - from would wrap around if from were the
  // larger.
  if (from > to) return std::unexpected(bad_request("\"from\" must not be greater than \"to\""));
  if (to >= count)
    return std::unexpected(bad_request(fmt::format("chunk {} is past the file's {} chunks", to, count)));
  // Both ends count, so from 4 to 7 is 7 - 4 + 1 = 4 chunks.
  if (to - from + 1 > kMaxBatch)
    return std::unexpected(bad_request(fmt::format("a batch holds at most {} chunks", kMaxBatch)));
  return {};
}

Outcome<void> Store::check_thumb_target(std::string_view email, std::string_view id) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  auto it = (*a)->nodes.find(id);
  if (it == (*a)->nodes.end() || it->second.state != Stored::State::Live || it->second.node.type != "file")
    return std::unexpected(not_found("There is no such file."));
  return {};
}

// Looks the id up across all accounts. Without an e-mail address the id alone is enough; with one,
// a node of another account is reported like a missing one. The state is not tested, so callers
// must do that, and they must hold mu_ while they use the pointer.
Outcome<Store::Stored*> Store::node_for_transfer(const std::optional<std::string>& email,
                                                 std::string_view id) {
  auto own = owner_.find(id);
  if (own == owner_.end() || (email && own->second.account->email != *email))
    return std::unexpected(not_found("There is no such item."));
  return own->second.node;
}

Outcome<const Store::Stored*> Store::node_for_transfer(const std::optional<std::string>& email,
                                                       std::string_view id) const {
  auto own = owner_.find(id);
  if (own == owner_.end() || (email && own->second.account->email != *email))
    return std::unexpected(not_found("There is no such item."));
  return own->second.node;
}

// Works in three steps: check under the lock, write the bytes without it, then lock and check
// again before recording the chunk. A slow write thus does not block other requests, and no
// pointer into the store is kept across the gap.
Outcome<void> Store::put_chunk(const std::optional<std::string>& email, std::string_view id,
                               std::uint64_t index, std::string bytes) {
  std::string ns;
  {
    std::lock_guard lock(mu_);
    auto s = node_for_transfer(email, id);
    if (!s || (*s)->state != Stored::State::Pending)
      return std::unexpected(not_pending("The pending upload no longer exists."));
    const auto& n = (*s)->node;
    // sealed_chunk_length needs an index inside the file, so this test has to come first.
    if (index >= n.chunk_count)
      return std::unexpected(
          bad_request(fmt::format("chunk {} is past the file's {} chunks", index, n.chunk_count)));
    const auto want = sealed_chunk_length(n, index);
    if (bytes.size() != want)
      return std::unexpected(bad_request(
          fmt::format("sealed chunk {} must be {} bytes, not {}", index, want, bytes.size())));
    ns = (*s)->blob_ns;
  }
  // The blob is written before its index goes into chunks, so an upload does not count a chunk
  // whose write failed. Names are plain decimal, such as "7", and cannot clash with "thumb".
  if (auto ok = blobs_.put(ns, std::to_string(index), std::move(bytes)); !ok)
    return std::unexpected(failure(500, "storage_failed", ok.error()));
  std::lock_guard lock(mu_);
  auto s = node_for_transfer(email, id);
  // The namespace is compared too, so the chunk is recorded only if the node still uses the place
  // the bytes went to. chunks is a set, so a chunk sent twice counts once.
  if (!s || (*s)->state != Stored::State::Pending || (*s)->blob_ns != ns) {
    // The upload went away while the bytes were being written.
    return std::unexpected(not_pending("The pending upload no longer exists."));
  }
  (*s)->chunks.insert(index);
  changed();
  return {};
}

Outcome<std::shared_ptr<const std::string>> Store::get_chunk(const std::optional<std::string>& email,
                                                             std::string_view id,
                                                             std::uint64_t index) const {
  std::string ns;
  {
    std::lock_guard lock(mu_);
    auto s = node_for_transfer(email, id);
    if (!s || (*s)->state != Stored::State::Live || (*s)->node.type == "folder")
      return std::unexpected(not_found("There is no such file."));
    if (index >= (*s)->node.chunk_count || !(*s)->chunks.contains(index))
      return std::unexpected(not_found(fmt::format("The file has no chunk {}.", index)));
    // The namespace is copied so that the read can run unlocked. If the file is replaced or erased
    // meanwhile, the blob may be gone, and the null result below is answered as a missing chunk.
    ns = (*s)->blob_ns;
  }
  auto blob = blobs_.get(ns, std::to_string(index));
  if (!blob) return std::unexpected(not_found(fmt::format("The file has no chunk {}.", index)));
  return blob;
}

Outcome<void> Store::put_thumb(const std::optional<std::string>& email, std::string_view id,
                               std::string bytes) {
  // A sealed value of 28 bytes would hold no content, so 29 is the least that passes.
  if (bytes.size() <= kSealOverhead || bytes.size() > kMaxThumbSealed)
    return std::unexpected(bad_request(fmt::format(
        "a sealed thumbnail must be between 29 and {} bytes, not {}", kMaxThumbSealed, bytes.size())));
  std::string ns;
  {
    std::lock_guard lock(mu_);
    auto s = node_for_transfer(email, id);
    if (!s || (*s)->state != Stored::State::Live || (*s)->node.type != "file")
      return std::unexpected(not_found("There is no such file."));
    ns = (*s)->blob_ns;
  }
  // Taken now because the move on the next line leaves bytes without its content.
  const auto size = bytes.size();
  if (auto ok = blobs_.put(ns, "thumb", std::move(bytes)); !ok)
    return std::unexpected(failure(500, "storage_failed", ok.error()));
  std::lock_guard lock(mu_);
  auto s = node_for_transfer(email, id);
  // replace() gives the file another namespace. If that happened during the write, the thumbnail
  // belongs to the old content and must not be recorded for the new one. The size noted next is
  // what confirm_thumb compares; has_thumb stays as it is until then.
  if (!s || (*s)->blob_ns != ns) return std::unexpected(not_found("There is no such file."));
  (*s)->thumb_size = size;
  changed();
  return {};
}

Outcome<std::shared_ptr<const std::string>> Store::get_thumb(const std::optional<std::string>& email,
                                                             std::string_view id) const {
  std::string ns;
  {
    std::lock_guard lock(mu_);
    auto s = node_for_transfer(email, id);
    // Goes by thumb_size and not by has_thumb, so a thumbnail can be fetched as soon as it is
    // stored, before confirm_thumb announces it.
    if (!s || (*s)->state != Stored::State::Live || !(*s)->thumb_size)
      return std::unexpected(not_found("There is no such thumbnail."));
    ns = (*s)->blob_ns;
  }
  auto blob = blobs_.get(ns, "thumb");
  if (!blob) return std::unexpected(not_found("There is no such thumbnail."));
  return blob;
}

// Turns a Pending upload into a Live file of its own. If it was created to replace another file,
// that link is dropped here and both files exist side by side, so the quota must hold its full
// size.
Outcome<NodeView> Store::complete(std::string_view email, std::string_view id) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  Account& acc = **a;
  auto it = acc.nodes.find(id);
  if (it == acc.nodes.end()) return std::unexpected(not_pending("The pending upload no longer exists."));
  Stored& s = it->second;
  // A repeat (its answer was lost) gets the node it completed.
  if (s.state != Stored::State::Pending) {
    if (s.node.type == "file") return s.node;
    return std::unexpected(not_pending("That item is not a pending upload."));
  }
  // Looks for each index instead of comparing counts, so that the answer can name the first one
  // missing. A file without chunks passes at once.
  for (std::uint64_t i = 0; i < s.node.chunk_count; ++i)
    if (!s.chunks.contains(i))
      return std::unexpected(
          failure(409, "incomplete", fmt::format("Chunk {} of the upload has not arrived.", i)));
  if (locked(acc))
    return std::unexpected(failure(403, "account_locked",
                                   "Your account is over its storage limit, so uploads are paused."));
  // The upload was not counted while Pending, and other files may have arrived since create_file
  // tested the quota.
  if (used(acc) + s.node.size > acc.quota)
    return std::unexpected(failure(413, "quota_exceeded", "There is not enough storage left for this file."));
  // The parent was Live when the upload began but may have been trashed or purged since.
  if (s.node.parent_id) {
    auto p = acc.nodes.find(*s.node.parent_id);
    if (p == acc.nodes.end() || p->second.state != Stored::State::Live)
      return std::unexpected(not_found("The parent folder does not exist."));
  }
  // Takes off 0, as the node is still Pending, and adds its size once it is Live. The pair must
  // enclose the change of state for the total to stay right.
  acc.used_bytes -= used_by(s);
  s.state = Stored::State::Live;
  acc.used_bytes += used_by(s);
  s.replaces.reset();
  // The first time the node enters the children index and the feed; from here on other clients can
  // see it.
  index_child(acc, s);
  bump(acc, s);
  changed();
  return s.node;
}

Outcome<void> Store::confirm_thumb(std::string_view email, std::string_view id, std::uint64_t size) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  auto s = visible(**a, id, true);
  if (!s || (*s)->node.type != "file") return std::unexpected(not_found("There is no such file."));
  if (!(*s)->thumb_size) return std::unexpected(bad_request("No thumbnail was sent for this file."));
  // The size the client claims must equal the size put_thumb stored, which shows that both mean
  // the same thumbnail.
  if (*(*s)->thumb_size != size)
    return std::unexpected(bad_request(
        fmt::format("The thumbnail sent was {} bytes, not {}.", *(*s)->thumb_size, size)));
  // A repeated call succeeds without a new number, so other clients do not fetch the node again
  // for nothing.
  if ((*s)->node.has_thumb) return {};
  (*s)->node.has_thumb = true;
  bump(**a, **s);
  changed();
  return {};
}

Outcome<NodeView> Store::replace(std::string_view email, std::string_view old_id, std::uint64_t base_seq,
                                 std::string_view from) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  Account& acc = **a;
  auto old = visible(acc, old_id, true);
  if (!old) return std::unexpected(not_found("The file to replace does not exist."));
  Stored& o = **old;
  if (o.node.type != "file") return std::unexpected(bad_request("Only a file can be replaced."));
  if (auto c = acc.consumed.find(from); c != acc.consumed.end()) {
    if (c->second == old_id) return o.node;  // a retry whose answer was lost
    return std::unexpected(not_pending("That upload has already been used."));
  }
  auto pit = acc.nodes.find(from);
  if (pit == acc.nodes.end() || pit->second.state != Stored::State::Pending)
    return std::unexpected(not_pending("The pending upload no longer exists."));
  Stored& p = pit->second;
  if (p.replaces && *p.replaces != old_id)
    return std::unexpected(bad_request("That upload was made to replace another file."));
  for (std::uint64_t i = 0; i < p.node.chunk_count; ++i)
    if (!p.chunks.contains(i))
      return std::unexpected(
          failure(409, "incomplete", fmt::format("Chunk {} of the upload has not arrived.", i)));
  if (base_seq != o.node.seq)
    return std::unexpected(failure(409, "seq_mismatch", "The file was changed meanwhile."));
  if (locked(acc))
    return std::unexpected(failure(403, "account_locked",
                                   "Your account is over its storage limit, so uploads are paused."));
  if (used(acc) - o.node.size + p.node.size > acc.quota)
    return std::unexpected(failure(413, "quota_exceeded", "There is not enough storage left for this file."));
  retire_blobs(o.blob_ns);
  acc.used_bytes -= used_by(o);
  o.node.meta = p.node.meta;
  o.node.wrapped_key = p.node.wrapped_key;
  o.node.size = p.node.size;
  o.node.chunk_size = p.node.chunk_size;
  o.node.chunk_count = p.node.chunk_count;
  o.node.has_thumb = false;
  o.thumb_size.reset();
  o.blob_ns = p.blob_ns;
  o.chunks = p.chunks;
  acc.used_bytes += used_by(o);
  const std::string pending_id = p.node.id;
  p.blob_ns.clear();  // now the old node's
  acc.nodes.erase(pit);
  owner_.erase(pending_id);
  acc.consumed[pending_id] = std::string(old_id);
  bump(acc, o);
  changed();
  return o.node;
}

// Renames, moves or does both. For parent, an unset outer optional leaves the place alone, while a
// set one with nothing inside moves the node to the top level.
Outcome<NodeView> Store::patch(std::string_view email, std::string_view id,
                               const std::optional<std::string>& meta,
                               const std::optional<std::optional<std::string>>& parent) {
  if (meta) {
    if (auto ok = check_sealed("meta", *meta, kSealOverhead, std::nullopt); !ok)
      return std::unexpected(ok.error());
  }
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  Account& acc = **a;
  auto sp = visible(acc, id, true);
  if (!sp) return std::unexpected(sp.error());
  Stored& s = **sp;
  bool moved = false;
  if (parent && *parent != s.node.parent_id) {
    if (*parent) {
      auto pit = acc.nodes.find(**parent);
      if (pit == acc.nodes.end() || pit->second.state != Stored::State::Live)
        return std::unexpected(not_found("The new parent folder does not exist."));
      if (pit->second.node.type != "folder")
        return std::unexpected(failure(409, "invalid_move", "An item can only be moved into a folder."));
      // Walking up from the new parent must not meet the node itself.
      std::optional<std::string> cur = **parent;
      // If C lies in B and B in A, moving A into C walks C, B, A and meets A, so the move is
      // refused; moving a folder into itself fails at the first step. The limit on steps ends the
      // walk even if the stored parents already form a cycle.
      for (std::size_t steps = 0; cur && steps <= acc.nodes.size(); ++steps) {
        if (*cur == s.node.id)
          return std::unexpected(
              failure(409, "invalid_move", "A folder cannot be moved into itself or its subfolders."));
        auto up = acc.nodes.find(*cur);
        cur = up == acc.nodes.end() ? std::nullopt : up->second.node.parent_id;
      }
    }
    moved = true;
  }
  const bool renamed = meta && *meta != s.node.meta;
  // A request that changes nothing takes no new number and does not reach the persister.
  if (!moved && !renamed) return s.node;
  if (moved) {
    // The order is fixed: the old entry is found through the old parent_id, and the new one is
    // filed through the new.
    unindex_child(acc, s);
    s.node.parent_id = *parent;
    index_child(acc, s);
  }
  if (renamed) s.node.meta = *meta;
  bump(acc, s);
  changed();
  return s.node;
}

// Moves nodes to the trash together with what is Live below them. They stay in the children index
// with their parent unchanged, which is what restore needs to put the tree back.
Outcome<void> Store::trash(std::string_view email, const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  Account& acc = **a;
  // The ids are all checked before anything changes, so one unknown id fails the request as a
  // whole. It also makes the at() calls below certain to find their nodes.
  for (const auto& id : ids)
    if (auto s = visible(acc, id, false); !s) return std::unexpected(s.error());
  const auto now = clock_.now();
  const auto stamp = rfc3339_utc(now);
  bool any = false;
  for (const auto& id : ids) {
    Stored& root = acc.nodes.at(id);
    // This also covers a list that names a folder and then its child: the child went with the
    // folder and keeps the folder's batch.
    if (root.state == Stored::State::Trashed) continue;  // trashing again succeeds
    std::vector<std::string> take{id};
    // Descendants already in the trash keep their own batch and time, so restoring this folder
    // later does not bring back what was trashed before it.
    for (auto& d : descendants(acc, id))
      if (acc.nodes.at(d).state == Stored::State::Live) take.push_back(d);
    // The number bump() is about to give the root, and so not used by an earlier batch. At seq 10,
    // a folder with two files gets batch 11, and the three nodes take the numbers 11, 12 and 13.
    const std::uint64_t batch = acc.seq + 1;
    for (const auto& t : take) {
      Stored& s = acc.nodes.at(t);
      // Must precede the change of state. Nothing is added afterwards, because a trashed node
      // counts as 0.
      acc.used_bytes -= used_by(s);
      s.state = Stored::State::Trashed;
      s.node.deleted_at = stamp;
      s.trashed_at = now;
      s.trash_batch = batch;
      note_collect_time(acc, s);
      bump(acc, s);
    }
    any = true;
  }
  if (any) changed();
  return {};
}

// Cancels uploads. A first pass checks the whole list, so a wrong id leaves the others in place;
// an id listed twice is harmless, as erase_node ignores one that is already gone.
Outcome<void> Store::purge(std::string_view email, const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  Account& acc = **a;
  for (const auto& id : ids) {
    auto it = acc.nodes.find(id);
    if (it == acc.nodes.end()) return std::unexpected(not_found("There is no such pending upload."));
    if (it->second.state != Stored::State::Pending)
      return std::unexpected(not_pending("Only a pending upload can be purged."));
  }
  for (const auto& id : ids) erase_node(acc, id, false);
  if (!ids.empty()) changed();
  return {};
}

// Serves what happened after the number since, by merging by_seq and the tombstones in ascending
// order. The client passes the returned cursor as its next since. A start from 0 lists Live nodes
// only, as a new client has nothing to delete; later calls also report trashed nodes and purged
// ids.
Outcome<nlohmann::ordered_json> Store::changes(std::string_view email, std::uint64_t since,
                                               const FeedSettings& feed) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  const Account& acc = **a;
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  nlohmann::ordered_json purged = nlohmann::ordered_json::array();
  // The purged member is left out when tombstones after since may already have been dropped, or
  // when since is beyond the account's counter. The list could not be complete then, and leaving
  // it out differs from an empty list, which says that nothing was purged.
  bool keep_purged = !feed.omit_purged && since <= acc.seq && (since == 0 || since >= acc.dropped_upto);
  // A finished feed ends at the account's counter and not at the last entry sent, so entries that
  // were skipped are not looked at again.
  std::uint64_t cursor = std::max(since, acc.seq);
  bool more = false;
  if (since < acc.seq) {
    // With a page size of 0 the loop would stop before its first entry and the cursor would not
    // move.
    const std::size_t limit = std::max<std::size_t>(feed.page_size, 1);
    std::size_t count = 0;
    auto n = acc.by_seq.upper_bound(since);
    auto t = acc.tombstones.upper_bound(since);
    std::uint64_t last = since;
    while (n != acc.by_seq.end() || t != acc.tombstones.end()) {
      // Takes whichever list has the lower number next. Both draw from one counter, so a tie does
      // not arise.
      const bool take_node = t == acc.tombstones.end() || (n != acc.by_seq.end() && n->first < t->first);
      const std::uint64_t at = take_node ? n->first : t->first;
      // Tested before an entry is taken, so more is set only when another entry follows a full
      // page. Since 4, with nodes 5 and 8, tombstone 6 and a page size of 2, the page holds 5 and
      // 6, and the answer has more true and cursor 6.
      if (count == limit) {
        more = true;
        break;
      }
      if (take_node) {
        const Stored& s = *n->second;
        // Skipped entries do not fill the page, but last still moves past them below.
        if (since != 0 || s.state == Stored::State::Live) {
          nodes.push_back(node_json(s.node));
          ++count;
        }
        ++n;
      } else {
        if (since != 0) {
          purged.push_back(t->second.id);
          ++count;
        }
        ++t;
      }
      last = at;
    }
    if (more) cursor = last;
  }
  // A switch that makes the feed claim more while handing back the same cursor, so a client that
  // trusts it would ask for the same page without end.
  if (feed.stuck_cursor) {
    cursor = since;
    more = true;
  }
  nlohmann::ordered_json j;
  j["nodes"] = std::move(nodes);
  if (keep_purged) j["purged"] = std::move(purged);
  j["cursor"] = cursor;
  j["more"] = more;
  return j;
}

// ---------------------------------------------------------------- switches

Outcome<void> Store::revoke_tokens(std::string_view email) {
  std::lock_guard lock(mu_);
  if (auto a = account(email); !a) return std::unexpected(a.error());
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.email == email; });
  changed();
  return {};
}

// A message suspends the account and is what login and authenticate report; an empty optional
// lifts the suspension. Sessions are left as they are.
Outcome<void> Store::suspend(std::string_view email, std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  (*a)->suspended = std::move(message);
  changed();
  return {};
}

// A quota below the present use is accepted and removes no files; it takes effect at the next
// quota test.
Outcome<void> Store::set_quota(std::string_view email, std::uint64_t quota) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  (*a)->quota = quota;
  changed();
  return {};
}

Outcome<void> Store::set_plan(std::string_view email, std::string plan) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  (*a)->plan = std::move(plan);
  changed();
  return {};
}

Outcome<void> Store::set_locked(std::string_view email, bool on) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  (*a)->locked_flag = on;
  changed();
  return {};
}

Outcome<void> Store::wipe(std::string_view email) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  Account& acc = **a;
  for (auto& [id, s] : acc.nodes) {
    retire_blobs(s.blob_ns);
    owner_.erase(id);
  }
  acc.nodes.clear();
  acc.used_bytes = 0;
  acc.children.clear();
  acc.by_seq.clear();
  acc.tombstones.clear();
  acc.consumed.clear();
  // A cursor from before the wipe cannot be served incrementally any more.
  ++acc.seq;
  acc.dropped_upto = acc.seq;
  acc.wiped_at = std::max<std::int64_t>(clock_.now(), acc.wiped_at + 1);
  changed();
  return {};
}

// Changes what auth_params and login send, not the stored credentials. Overrides are not part of
// the snapshot, so the persister is not called and they do not survive a reload.
Outcome<void> Store::set_auth_override(std::string_view email, AuthOverride o) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  (*a)->override_ = std::move(o);
  return {};
}

Outcome<void> Store::set_wrapped_master(std::string_view email, std::string wrapped) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  (*a)->creds.wrapped_master = std::move(wrapped);
  changed();
  return {};
}

Outcome<Credentials> Store::credentials(std::string_view email) const {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  return (*a)->creds;
}

Outcome<AccountState> Store::account_state(std::string_view email) const {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  const Account& acc = **a;
  AccountState st;
  st.email = acc.email;
  st.seq = acc.seq;
  st.used = used(acc);
  st.quota = acc.quota;
  st.locked = locked(acc);
  st.wiped_at = acc.wiped_at;
  st.suspended = acc.suspended;
  st.tokens = static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& kv) { return kv.second.email == acc.email; }));
  for (const auto& [id, s] : acc.nodes) {
    if (s.state == Stored::State::Live) ++st.live_nodes;
    else if (s.state == Stored::State::Trashed) ++st.trashed_nodes;
    else ++st.pending_nodes;
  }
  st.tombstones = acc.tombstones.size();
  return st;
}

// Puts a node in as given: sealed values, layout, parent and quota are not checked, which lets
// states be set up that the normal calls refuse. What the indexes depend on is still enforced: a
// valid id that is new among all accounts, and a number and order from this account.
Outcome<NodeView> Store::insert_raw(std::string_view email, NodeView node) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  Account& acc = **a;
  if (node.id.empty()) node.id = new_node_id();
  if (!is_node_id(node.id)) return std::unexpected(bad_request("a node id must be 1-64 characters of [A-Za-z0-9_-]"));
  if (owner_.contains(node.id)) return std::unexpected(bad_request("a node with this id exists already"));
  Stored s;
  s.node = std::move(node);
  // A number brought along could belong to another node, and bump() would then remove that node's
  // entry from by_seq.
  s.node.seq = 0;
  // deleted_at decides the state. Its text is not parsed for the time: a trashed node starts its
  // retention now, through trashed_at below.
  s.state = s.node.deleted_at ? Stored::State::Trashed : Stored::State::Live;
  s.order = acc.next_order++;
  s.created_at = clock_.now();
  s.trashed_at = s.state == Stored::State::Trashed ? s.created_at : 0;
  note_collect_time(acc, s);
  s.blob_ns = s.node.id;
  auto& stored = keep_node(acc, std::move(s));
  acc.used_bytes += used_by(stored);
  index_child(acc, stored);
  bump(acc, stored);
  changed();
  return stored.node;
}

// Unlike visible(), this also finds Pending nodes, and it returns the name of the state with the
// node.
Outcome<std::pair<std::string, NodeView>> Store::inspect(std::string_view email, std::string_view id) const {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  auto it = (*a)->nodes.find(id);
  if (it == (*a)->nodes.end()) return std::unexpected(not_found("There is no such item."));
  return std::pair{std::string(state_name(static_cast<int>(it->second.state))), it->second.node};
}

// Brings back a trashed node and the descendants that went to the trash in the same batch. Any
// trashed node can be named, not just the one a batch began with.
Outcome<NodeView> Store::restore(std::string_view email, std::string_view id) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  Account& acc = **a;
  auto it = acc.nodes.find(id);
  if (it == acc.nodes.end() || it->second.state != Stored::State::Trashed)
    return std::unexpected(not_found("There is no such item in the trash."));
  Stored& root = it->second;
  const auto batch = root.trash_batch;
  // Back to the top folder when the old parent is gone or still in the trash.
  if (root.node.parent_id) {
    auto p = acc.nodes.find(*root.node.parent_id);
    if (p == acc.nodes.end() || p->second.state != Stored::State::Live) {
      // Unindexing has to come before the reset and indexing after it, since both go by parent_id.
      unindex_child(acc, root);
      root.node.parent_id.reset();
      index_child(acc, root);
    }
  }
  std::vector<std::string> take{std::string(id)};
  for (auto& d : descendants(acc, std::string(id))) {
    const auto& s = acc.nodes.at(d);
    // If a file was trashed alone as batch 7 and its folder later as batch 9, restoring the folder
    // leaves the file in the trash.
    if (s.state == Stored::State::Trashed && s.trash_batch == batch) take.push_back(d);
  }
  for (const auto& t : take) {
    Stored& s = acc.nodes.at(t);
    // Takes off 0 while the node is Trashed and adds the size once it is Live, around the change
    // of state as in complete.
    acc.used_bytes -= used_by(s);
    s.state = Stored::State::Live;
    acc.used_bytes += used_by(s);
    s.node.deleted_at.reset();
    s.trashed_at = 0;
    s.trash_batch = 0;
    bump(acc, s);
  }
  changed();
  return root.node;
}

// Deletes a node and everything indexed below it for good, leaving a tombstone for each. Pending
// uploads aimed at such a folder are not in the index and stay; complete() then refuses them
// because the parent is gone.
Outcome<void> Store::purge_visible(std::string_view email, std::string_view id) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  Account& acc = **a;
  if (auto s = visible(acc, id, false); !s) return std::unexpected(s.error());
  auto all = descendants(acc, std::string(id));
  // Deepest nodes first, so a folder's entry in children is already empty and removed when the
  // folder itself goes. The list is made in advance because erase_node changes the index it comes
  // from.
  std::reverse(all.begin(), all.end());
  for (const auto& d : all) erase_node(acc, d, true);
  erase_node(acc, std::string(id), true);
  changed();
  return {};
}

Outcome<void> Store::drop_tombstones(std::string_view email) {
  std::lock_guard lock(mu_);
  auto a = account(email);
  if (!a) return std::unexpected(a.error());
  // Has to be read before the tombstones are cleared. With tombstones 4 and 9 dropped_upto becomes
  // 9, so a cursor of 8 no longer gets a purged list and a cursor of 9 still does. max keeps an
  // earlier, higher mark.
  if (!(*a)->tombstones.empty()) (*a)->dropped_upto = std::max((*a)->dropped_upto, (*a)->tombstones.rbegin()->first);
  (*a)->tombstones.clear();
  changed();
  return {};
}

// The moment from which the collector may erase a node. Live nodes get the largest value, which
// stands for not due at all.
std::int64_t Store::collect_time(const Stored& s) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Compares before adding, because a signed overflow would be undefined; a sum past the limit
  // becomes the limit.
  const auto after = [](std::int64_t from, std::int64_t wait) { return from > kMax - wait ? kMax : from + wait; };
  if (s.state == Stored::State::Pending) return after(s.created_at, kPendingLifetime);
  if (s.state == Stored::State::Trashed) return after(s.trashed_at, kTrashRetention);
  return kMax;
}

// Erases uploads and trash whose time has come, then tombstones past their retention. collect_due
// is the earliest moment any node can be due. It may be too early, say after a restore, which
// costs one needless walk, but it must not be too late, or nodes would be kept past their time.
void Store::collect_locked(Account& a, std::int64_t now) {
  // Walking every node each second made a large account's requests wait on
  // the lock for longer the more nodes it had.
  if (now >= a.collect_due) {
    // The ids are gathered first and erased after the loop, because erase_node removes entries
    // from the map being walked.
    std::vector<std::string> pending, expired;
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    for (const auto& [id, s] : a.nodes) {
      if (s.state == Stored::State::Live) continue;
      const std::int64_t due = collect_time(s);
      if (now < due) {
        next = std::min(next, due);
      } else if (s.state == Stored::State::Pending) {
        pending.push_back(id);
      } else {
        expired.push_back(id);
      }
    }
    a.collect_due = next;
    // In id order, as always: the tombstones of the expired get their seqs in this order.
    std::sort(pending.begin(), pending.end());
    std::sort(expired.begin(), expired.end());
    // Expired uploads leave no tombstone, as clients have not seen them; expired trash does, so
    // that clients drop their copies.
    for (const auto& id : pending) erase_node(a, id, false);
    for (const auto& id : expired) erase_node(a, id, true);
  }
  // Goes from the lowest number up and stops at the first tombstone still young enough, as higher
  // numbers were written later. dropped_upto is raised before each one goes, so that changes()
  // knows its list has a gap below that mark.
  while (!a.tombstones.empty() && now - a.tombstones.begin()->second.at >= kTombstoneRetention) {
    a.dropped_upto = std::max(a.dropped_upto, a.tombstones.begin()->first);
    a.tombstones.erase(a.tombstones.begin());
  }
}

void Store::collect_garbage() {
  // Every request calls this; all but the first of each second leave without the lock.
  if (clock_.now() == last_collect_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  const auto now = clock_.now();
  // Another thread may have done this second's work while this one waited for the lock. Relaxed
  // order is enough, because the data itself is guarded by mu_.
  if (now == last_collect_.load(std::memory_order_relaxed)) return;
  last_collect_.store(now, std::memory_order_relaxed);
  bool any = false;
  for (auto& [email, a] : accounts_) {
    const auto before = a.nodes.size() + a.tombstones.size();
    collect_locked(a, now);
    any |= before != a.nodes.size() + a.tombstones.size();
  }
  if (any) changed();
}

// ---------------------------------------------------------------- persistence

nlohmann::json Store::snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_locked();
}

StateToWrite Store::take_snapshot() {
  std::lock_guard lock(mu_);
  StateToWrite out{snapshot_locked(), std::move(retired_)};
  retired_.clear();
  return out;
}

void Store::remove_retired(const std::vector<std::string>& namespaces) {
  std::vector<const std::string*> gone;
  {
    std::lock_guard lock(mu_);
    for (const auto& ns : namespaces) {
      auto own = owner_.find(ns);
      if (own == owner_.end() || own->second.node->blob_ns != ns) gone.push_back(&ns);
    }
  }
  for (const auto* ns : gone) blobs_.remove_namespace(*ns);
}

std::set<std::string> Store::blob_namespaces() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [email, a] : accounts_)
    for (const auto& [id, s] : a.nodes)
      if (!s.blob_ns.empty()) out.insert(s.blob_ns);
  return out;
}

// Expects mu_ to be held. Writes what load needs and leaves out what can be rebuilt from the
// nodes: children, by_seq, owner_ and used_bytes. Chunk bytes are not included, just their
// namespace and index numbers, so the blob store has to be kept along with the file.
nlohmann::json Store::snapshot_locked() const {
  nlohmann::json accounts = nlohmann::json::array();
  for (const auto& [email, a] : accounts_) {
    // In id order, as the file always had them.
    std::vector<const Stored*> by_id;
    by_id.reserve(a.nodes.size());
    for (const auto& [id, s] : a.nodes) by_id.push_back(&s);
    std::sort(by_id.begin(), by_id.end(), [](const Stored* x, const Stored* y) { return x->node.id < y->node.id; });
    nlohmann::json nodes = nlohmann::json::array();
    for (const Stored* sp : by_id) {
      const Stored& s = *sp;
      nlohmann::json n = node_json(s.node);
      n["state"] = state_name(static_cast<int>(s.state));
      n["order"] = s.order;
      n["created_at"] = s.created_at;
      n["trashed_at"] = s.trashed_at;
      n["trash_batch"] = s.trash_batch;
      if (s.replaces) n["replaces"] = *s.replaces;
      n["blob_ns"] = s.blob_ns;
      n["chunks"] = s.chunks;
      if (s.thumb_size) n["thumb_size"] = *s.thumb_size;
      nodes.push_back(std::move(n));
    }
    nlohmann::json tombs = nlohmann::json::array();
    for (const auto& [seq, t] : a.tombstones) tombs.push_back({{"seq", seq}, {"id", t.id}, {"at", t.at}});
    nlohmann::json j = {
        {"email", a.email},
        {"kdf", a.creds.kdf},
        {"salt", a.creds.salt},
        {"iters", a.creds.iters},
        {"auth_hash", a.creds.auth_hash},
        {"wrapped_master", a.creds.wrapped_master},
        {"plan", a.plan},
        {"backup_hashes", a.backup_hashes},
        {"seq", a.seq},
        {"wiped_at", a.wiped_at},
        {"quota", a.quota},
        {"locked", a.locked_flag},
        {"nodes", std::move(nodes)},
        {"tombstones", std::move(tombs)},
        {"dropped_upto", a.dropped_upto},
        {"next_order", a.next_order},
        {"consumed", std::map<std::string, std::string>(a.consumed.begin(), a.consumed.end())},
    };
    if (a.totp_secret) j["totp_secret"] = *a.totp_secret;
    if (a.suspended) j["suspended"] = *a.suspended;
    accounts.push_back(std::move(j));
  }
  nlohmann::json sessions = nlohmann::json::array();
  for (const auto& [hash, s] : sessions_)
    sessions.push_back({{"hash", hash}, {"email", s.email}, {"device", s.device}, {"created", s.created}});
  return {{"version", 1}, {"accounts", std::move(accounts)}, {"sessions", std::move(sessions)}};
}

// Builds everything in local maps and swaps them in at the end, so a damaged file leaves the
// running store as it was. The persister is not called, as the state has just come from outside.
Outcome<void> Store::load(const nlohmann::json& state) {
  try {
    if (!state.is_object() || state.value("version", 0) != 1)
      return std::unexpected(bad_request("the state file has an unknown version"));
    std::map<std::string, Account, std::less<>> accounts;
    // Names instead of pointers, because an Account still moves from the local variable into the
    // map after its nodes are read.
    std::vector<std::pair<std::string, std::string>> owned;  // (e-mail, node id) in the file's order
    for (const auto& j : state.at("accounts")) {
      Account a;
      a.email = j.at("email").get<std::string>();
      a.creds.kdf = j.at("kdf").get<std::string>();
      a.creds.salt = j.at("salt").get<std::string>();
      a.creds.iters = j.at("iters").get<std::uint32_t>();
      a.creds.auth_hash = j.at("auth_hash").get<std::string>();
      a.creds.wrapped_master = j.at("wrapped_master").get<std::string>();
      a.plan = j.at("plan").get<std::string>();
      a.backup_hashes = j.at("backup_hashes").get<std::vector<std::string>>();
      a.seq = j.at("seq").get<std::uint64_t>();
      a.wiped_at = j.at("wiped_at").get<std::int64_t>();
      a.quota = j.at("quota").get<std::uint64_t>();
      a.locked_flag = j.at("locked").get<bool>();
      if (j.contains("totp_secret")) a.totp_secret = j.at("totp_secret").get<std::string>();
      if (j.contains("suspended")) a.suspended = j.at("suspended").get<std::string>();
      a.dropped_upto = j.at("dropped_upto").get<std::uint64_t>();
      a.next_order = j.at("next_order").get<std::uint64_t>();
      for (auto& [from, to] : j.at("consumed").get<std::map<std::string, std::string>>())
        a.consumed.insert_or_assign(from, std::move(to));
      for (const auto& t : j.at("tombstones"))
        a.tombstones[t.at("seq").get<std::uint64_t>()] =
            Tombstone{t.at("id").get<std::string>(), t.at("at").get<std::int64_t>()};
      for (const auto& nj : j.at("nodes")) {
        auto view = node_from_json(nj);
        if (!view) return std::unexpected(view.error());
        Stored s;
        s.node = std::move(*view);
        const auto st = nj.at("state").get<std::string>();
        s.state = st == "pending" ? Stored::State::Pending
                  : st == "live"  ? Stored::State::Live
                                  : Stored::State::Trashed;
        s.order = nj.at("order").get<std::uint64_t>();
        s.created_at = nj.at("created_at").get<std::int64_t>();
        s.trashed_at = nj.at("trashed_at").get<std::int64_t>();
        s.trash_batch = nj.at("trash_batch").get<std::uint64_t>();
        if (nj.contains("replaces")) s.replaces = nj.at("replaces").get<std::string>();
        s.blob_ns = nj.at("blob_ns").get<std::string>();
        // Blob folders are named after these; nothing else may reach the file system.
        if (!is_node_id(s.node.id) || (!s.blob_ns.empty() && !is_node_id(s.blob_ns)))
          return std::unexpected(bad_request("the state file is damaged: a node id is not URL-safe"));
        s.chunks = nj.at("chunks").get<std::set<std::uint64_t>>();
        if (nj.contains("thumb_size")) s.thumb_size = nj.at("thumb_size").get<std::uint64_t>();
        owned.emplace_back(a.email, s.node.id);
        // Copied first, since s, and the id in it, is moved from on the next line.
        const auto id = s.node.id;
        a.nodes[id] = std::move(s);
      }
      // Runs after the last node of the account is in place, so the indexes get final addresses.
      // Moving the account afterwards is fine: a moved map keeps its elements where they are.
      // Pending nodes stay out, as they do in normal running.
      for (auto& [id, s] : a.nodes) {
        if (s.state == Stored::State::Pending) continue;
        index_child(a, s);
        if (s.node.seq != 0) a.by_seq[s.node.seq] = &s;
      }
      // used_bytes is not in the file, so it is counted from the nodes.
      recount_used(a);
      const auto email = a.email;
      accounts[email] = std::move(a);
    }
    std::map<std::string, Session, std::less<>> sessions;
    for (const auto& s : state.at("sessions"))
      sessions[s.at("hash").get<std::string>()] = Session{
          s.at("email").get<std::string>(), s.at("device").get<std::string>(), s.at("created").get<std::int64_t>()};
    // Accounts and their nodes keep their places when the maps move below.
    IdMap<Owner> owners;
    // Owner holds the address of the Account itself, which is final only now that the account sits
    // in the map.
    for (const auto& [email, id] : owned) {
      auto acc = accounts.find(email);
      if (acc == accounts.end()) continue;
      auto node = acc->second.nodes.find(id);
      if (node == acc->second.nodes.end()) continue;  // a later account of the same e-mail replaced it
      owners.insert_or_assign(id, Owner{&acc->second, &node->second});
    }
    // The lock covers just the swap; reading a large file does not block requests. The three maps
    // change together because owner_ points into accounts_.
    std::lock_guard lock(mu_);
    accounts_ = std::move(accounts);
    sessions_ = std::move(sessions);
    owner_ = std::move(owners);
    return {};
  } catch (const nlohmann::json::exception& e) {
    // Missing members and wrong types throw from at() and get(), so one handler turns them into a
    // plain failure.
    return std::unexpected(bad_request(fmt::format("the state file is damaged: {}", e.what())));
  }
}

}  // namespace sarvo::testserver
