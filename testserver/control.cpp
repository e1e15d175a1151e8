/*
 * Serves the control routes below /__test, through which tests inspect and steer the running
 * server. ControlRoutes::handle() passes a request to route(), which looks it up in
 * kControlRoutes, reads the body and email that the entry asks for, and calls its handler with a
 * Call. Handlers check their input, act on the shared store, transfers, modes, log or fault table,
 * and answer with JSON, an empty 204 or an error. The request log, fault table and issued codes
 * are also defined here, each behind its own mutex. The JSON conversions for faults and log
 * records sit between the two.
 */
#include "testserver/control.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>

#include <fmt/core.h>

namespace sarvo::testserver {
namespace {

// Both directions use this one table: fault_from_json() looks up the name, fault_kind_name() the
// kind. std::less<> allows a lookup by other string types.
const std::map<std::string, FaultKind, std::less<>> kFaultKinds = {
    {"status", FaultKind::Status}, {"raw", FaultKind::RawBody}, {"drop", FaultKind::Drop},
    {"cut", FaultKind::Cut},       {"delay", FaultKind::Delay},
};

std::string fault_kind_name(FaultKind k) {
  for (const auto& [name, kind] : kFaultKinds)
    if (kind == k) return name;
  return "status";
}

// For routes with nothing to return: a failure becomes its error reply, and a success drops its
// value and answers 204.
template <class T>
Reply done_or(const Outcome<T>& r) {
  if (!r) return error_reply(r.error());
  return empty_reply(204);
}

// Normalised here once, so handlers of account routes can pass c.email to the store as it is.
Outcome<std::string> email_of(const nlohmann::json& body) {
  auto e = req_string(body, "email");
  if (!e) return std::unexpected(e.error());
  return normalise_email(*e);
}

}  // namespace

// Matches a whole text against a pattern without recursion, remembering just the latest "*".
// Slashes are ordinary characters, so one "*" can span several path segments.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for nothing; mark is where its run would end.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes after it. For
      // "a*c" and "abcc" the star takes "b", then "bc", and the last "c" ends the match.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Numbers are given under the lock, so they rise in the order of the entries. The oldest entries
// go once there are more than kMaxEntries.
std::uint64_t RequestLog::add(RequestRecord record) {
  std::lock_guard lock(mu_);
  record.number = next_++;
  entries_.push_back(std::move(record));
  while (entries_.size() > kMaxEntries) entries_.pop_front();
  return entries_.back().number;
}

std::vector<RequestRecord> RequestLog::entries() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

// next_ is left alone, so numbers go on rising after a clear and are not reused.
void RequestLog::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

void FaultTable::add(Fault f) {
  // Zero and negative counts both become -1, which take() never counts down: such a fault lasts
  // until the table is cleared.
  if (f.times < 1) f.times = -1;
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

void FaultTable::clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
  resends_.clear();
}

// Notes that a request with this method and path is expected again within five seconds. The steady
// clock is used, so neither a change of system time nor the control clock moves the limit.
void FaultTable::expect_resend(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  resends_.push_back({std::string(method), std::string(path), std::chrono::steady_clock::now() + std::chrono::seconds(5)});
}

bool FaultTable::take_resend(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // Expired notes are dropped on each call, whatever request it is for, so they do not pile up
  // while calls come in.
  std::erase_if(resends_, [&](const Resend& r) { return r.until < now; });
  auto it = std::find_if(resends_.begin(), resends_.end(),
                         [&](const Resend& r) { return r.method == method && r.path == path; });
  if (it == resends_.end()) return false;
  // One note answers one request: two equal notes need two calls to use up.
  resends_.erase(it);
  return true;
}

std::vector<Fault> FaultTable::list() const {
  std::lock_guard lock(mu_);
  return faults_;
}

// The first fault that fits wins, in the order they were added, so an early broad pattern hides
// later ones. The method is compared exactly, with "*" for any.
std::optional<Fault> FaultTable::take(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->method != "*" && it->method != method) continue;
    if (!glob_match(it->path, path)) continue;
    // Copied before the erase below, which would destroy the entry. The copy shows the count from
    // before this use.
    Fault f = *it;
    // A fault with times 2 goes to 1 on the first match and is erased on the second. The erase
    // invalidates the iterator, so the function must return straight after it.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// Replaces the codes kept for this email; the old ones are not merged in.
void IssuedCodes::set(const std::string& email, std::vector<std::string> codes) {
  std::lock_guard lock(mu_);
  codes_[email] = std::move(codes);
}

// Returns a copy, so the caller holds no reference into the map once the lock is gone. An unknown
// email gives an empty list.
std::vector<std::string> IssuedCodes::get(std::string_view email) const {
  std::lock_guard lock(mu_);
  auto it = codes_.find(email);
  return it == codes_.end() ? std::vector<std::string>{} : it->second;
}

nlohmann::ordered_json record_json(const RequestRecord& r) {
  nlohmann::ordered_json j;
  j["number"] = r.number;
  j["method"] = r.method;
  j["path"] = r.path;
  j["query"] = r.query;
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  // Each header becomes a two-element array, not an object member, so repeated names and their
  // order survive.
  for (const auto& [k, v] : r.headers) headers.push_back({k, v});
  j["headers"] = std::move(headers);
  j["authorization"] = r.authorization ? nlohmann::ordered_json(*r.authorization) : nlohmann::ordered_json(nullptr);
  j["body"] = r.body;  // dumped with invalid UTF-8 replaced
  j["body_size"] = r.body_size;
  j["status"] = r.status;
  j["fault"] = r.fault;
  j["time"] = r.time;
  return j;
}

nlohmann::ordered_json fault_json(const Fault& f) {
  nlohmann::ordered_json j;
  j["method"] = f.method;
  j["path"] = f.path;
  j["times"] = f.times;
  j["kind"] = fault_kind_name(f.kind);
  j["status"] = f.status;
  j["error"] = f.error;
  j["message"] = f.message;
  j["body"] = f.body;
  j["delay_ms"] = f.delay.count();
  j["after"] = f.after;
  // Written only when set, so a reader can tell "no cut position" from a position of 0.
  if (f.cut_at) j["cut_at"] = *f.cut_at;
  return j;
}

// Builds a fault from a JSON object. A member left out keeps the default of Fault, and the first
// bad one ends the parse with its error, so add_fault() never stores a half-read fault.
Outcome<Fault> fault_from_json(const nlohmann::json& j) {
  Fault f;
  auto kind = opt_string(j, "kind");
  if (!kind) return std::unexpected(kind.error());
  // Two layers: the outer result says whether the member was well formed, the inner optional
  // whether it was given.
  if (*kind) {
    auto it = kFaultKinds.find(**kind);
    if (it == kFaultKinds.end())
      return std::unexpected(bad_request("\"kind\" must be status, raw, drop, cut or delay"));
    f.kind = it->second;
  }
  // The pairs share one type, const char* and std::string*, which the braced list needs; a field
  // of another type must be read on its own, as below.
  for (auto [name, field] : {std::pair{"method", &f.method}, std::pair{"path", &f.path},
                             std::pair{"error", &f.error}, std::pair{"message", &f.message},
                             std::pair{"body", &f.body}}) {
    auto v = opt_string(j, name);
    if (!v) return std::unexpected(v.error());
    if (*v) *field = **v;
  }
  if (j.contains("times")) {
    // A fraction is refused even when it is whole: 2 passes, 2.0 does not.
    if (!j["times"].is_number_integer()) return std::unexpected(bad_request("\"times\" must be an integer"));
    f.times = j["times"].get<int>();
  }
  auto status = opt_u64(j, "status");
  if (!status) return std::unexpected(status.error());
  if (*status) {
    // Checked before the cast to int, so a huge number cannot wrap into the range.
    if (**status < 100 || **status > 599) return std::unexpected(bad_request("\"status\" must be 100-599"));
    f.status = static_cast<int>(**status);
  }
  auto delay = opt_u64(j, "delay_ms");
  if (!delay) return std::unexpected(delay.error());
  if (*delay) f.delay = std::chrono::milliseconds(**delay);
  auto after = opt_bool(j, "after");
  if (!after) return std::unexpected(after.error());
  f.after = after->value_or(false);
  auto cut = opt_u64(j, "cut_at");
  if (!cut) return std::unexpected(cut.error());
  f.cut_at = *cut;
  return f;
}

nlohmann::ordered_json account_state_json(const AccountState& s) {
  nlohmann::ordered_json j;
  j["email"] = s.email;
  j["seq"] = s.seq;
  j["used"] = s.used;
  j["quota"] = s.quota;
  j["locked"] = s.locked;
  j["wiped_at"] = s.wiped_at;
  // The member is present either way: null for an account that is not suspended, the message for
  // one that is.
  j["suspended"] = s.suspended ? nlohmann::ordered_json(*s.suspended) : nlohmann::ordered_json(nullptr);
  j["tokens"] = s.tokens;
  j["live_nodes"] = s.live_nodes;
  j["trashed_nodes"] = s.trashed_nodes;
  j["pending_nodes"] = s.pending_nodes;
  j["tombstones"] = s.tombstones;
  return j;
}

namespace {

// What a control route works on, and what it was sent.
struct Call {
  Store& store;
  Transfers& transfers;
  Modes& modes;
  RequestLog& log;
  FaultTable& faults;
  IssuedCodes& codes;
  Clock& clock;
  const Incoming& in;
  const nlohmann::json& body;  // a POST's object ({} when none was sent)
  const std::string& email;    // the normalised "email" member, for the routes that name an account
};

// What a route reads before its handler runs.
enum class Takes { query, body, account };

struct ControlRoute {
  std::string_view method;
  std::string_view path;  // below /__test
  Takes takes;
  Reply (*handler)(const Call&);
};

Reply no_control_route() { return error_reply(not_found("There is no such control route.")); }

Reply show_log(const Call& c) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : c.log.entries()) list.push_back(record_json(r));
  // The records were copied into the list before this, so the reply still shows the entries being
  // cleared.
  if (c.in.query_value("clear") == "1") c.log.clear();
  nlohmann::ordered_json j;
  j["requests"] = std::move(list);
  return json_reply(j);
}

Reply clear_log(const Call& c) {
  c.log.clear();
  return empty_reply(204);
}

Reply show_faults(const Call& c) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : c.faults.list()) list.push_back(fault_json(f));
  nlohmann::ordered_json j;
  j["faults"] = std::move(list);
  return json_reply(j);
}

Reply clear_faults(const Call& c) {
  c.faults.clear();
  return empty_reply(204);
}

// The fault is checked in full before it reaches the table, so a refused request leaves the table
// as it was.
Reply add_fault(const Call& c) {
  auto f = fault_from_json(c.body);
  if (!f) return error_reply(f.error());
  c.faults.add(std::move(*f));
  return empty_reply(204);
}

Reply show_account(const Call& c) {
  auto email = c.in.query_value("email");
  if (!email) return error_reply(bad_request("query parameter \"email\" is missing"));
  auto st = c.store.account_state(normalise_email(*email));
  if (!st) return error_reply(st.error());
  return json_reply(account_state_json(*st));
}

// Looks one node up by account and id, and reports the state the store gives for it beside the
// node itself.
Reply show_node(const Call& c) {
  auto email = c.in.query_value("email");
  auto id = c.in.query_value("id");
  if (!email || !id) return error_reply(bad_request("query parameters \"email\" and \"id\" are needed"));
  auto got = c.store.inspect(normalise_email(*email), *id);
  if (!got) return error_reply(got.error());
  nlohmann::ordered_json j;
  j["state"] = got->first;
  j["node"] = node_json(got->second);
  return json_reply(j);
}

Reply show_totp(const Call& c) {
  auto secret = c.in.query_value("secret");
  if (!secret) return error_reply(bad_request("query parameter \"secret\" is missing"));
  // Uses the system time, not c.clock, so advancing the control clock does not change the code
  // shown here.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  auto code = totp_code(*secret, now);
  if (!code) return error_reply(bad_request(code.error()));
  return json_reply(nlohmann::ordered_json{{"code", *code}});
}

// Creates an account from the body. Email and password are required; the other members override
// the defaults of CommandLineAccount only when given. The store is called after the whole body has
// been read, so a malformed member creates nothing.
Reply add_account(const Call& c) {
  const nlohmann::json& body = c.body;
  CommandLineAccount given;
  auto email = req_string(body, "email");
  if (!email) return error_reply(email.error());
  given.email = *email;
  auto password = req_string(body, "password");
  if (!password) return error_reply(password.error());
  given.password = *password;
  auto kdf = opt_string(body, "kdf");
  if (!kdf) return error_reply(kdf.error());
  if (*kdf) given.kdf = **kdf;
  auto iters = opt_u64(body, "pbkdf2_iters");
  if (!iters) return error_reply(iters.error());
  // Capped instead of cut down by the cast: 4294967296 becomes 4294967295, where the cast alone
  // would give 0.
  if (*iters) given.pbkdf2_iters = static_cast<std::uint32_t>(std::min<std::uint64_t>(**iters, 0xFFFFFFFFu));
  auto totp = opt_string(body, "totp_secret");
  if (!totp) return error_reply(totp.error());
  given.totp_secret = *totp;
  auto quota = opt_u64(body, "quota");
  if (!quota) return error_reply(quota.error());
  if (*quota) given.quota = **quota;
  auto plan = opt_string(body, "plan");
  if (!plan) return error_reply(plan.error());
  if (*plan) given.plan = **plan;
  auto codes = c.store.add_account(given);
  if (!codes) return error_reply(bad_request(codes.error()));
  const auto norm = normalise_email(given.email);
  // Filed under the normalised address, and only after the store accepted the account. The reply
  // returns the same address, so a test knows which form to ask for.
  c.codes.set(norm, *codes);
  nlohmann::ordered_json j;
  j["backup_codes"] = *codes;
  j["email"] = norm;
  return json_reply(j);
}

Reply set_transfer(const Call& c) {
  const nlohmann::json& body = c.body;
  // Works on a copy that is set back at the end, so members left out keep their values and an
  // error part-way changes nothing.
  auto s = c.transfers.settings();
  auto mode = opt_string(body, "mode");
  if (!mode) return error_reply(mode.error());
  if (*mode) {
    if (**mode == "relative") s.mode = TransferMode::Relative;
    else if (**mode == "presigned") s.mode = TransferMode::Presigned;
    else return error_reply(bad_request("\"mode\" must be relative or presigned"));
  }
  auto expires = opt_u64(body, "expires_in");
  if (!expires) return error_reply(expires.error());
  if (*expires) s.expires_in = static_cast<std::uint32_t>(std::min<std::uint64_t>(**expires, 0xFFFFFFFFu));
  auto batches = opt_bool(body, "batches");
  if (!batches) return error_reply(batches.error());
  if (*batches) s.batches = **batches;
  // Three cases: a missing member keeps the present limit, null removes it, and a number replaces
  // it.
  if (body.contains("batch_limit")) {
    if (body["batch_limit"].is_null()) s.batch_limit.reset();
    else {
      auto limit = req_u64(body, "batch_limit");
      if (!limit) return error_reply(limit.error());
      s.batch_limit = static_cast<std::size_t>(*limit);
    }
  }
  c.transfers.set(s);
  return empty_reply(204);
}

Reply expire_transfer_addresses(const Call& c) {
  c.transfers.expire_all();
  return empty_reply(204);
}

Reply set_feed(const Call& c) {
  // As in set_transfer(), a copy is changed and stored only when the whole body is valid.
  auto f = c.modes.feed();
  auto page = opt_u64(c.body, "page_size");
  if (!page) return error_reply(page.error());
  if (*page) {
    // Zero is refused, so a page size set here is at least 1.
    if (**page == 0) return error_reply(bad_request("\"page_size\" must be at least 1"));
    f.page_size = static_cast<std::size_t>(**page);
  }
  auto omit = opt_bool(c.body, "omit_purged");
  if (!omit) return error_reply(omit.error());
  if (*omit) f.omit_purged = **omit;
  auto stuck = opt_bool(c.body, "stuck_cursor");
  if (!stuck) return error_reply(stuck.error());
  if (*stuck) f.stuck_cursor = **stuck;
  c.modes.set_feed(f);
  return empty_reply(204);
}

// The mode must be given; there is no default, and an unknown word leaves the present mode in
// place.
Reply set_seq(const Call& c) {
  auto mode = req_string(c.body, "mode");
  if (!mode) return error_reply(mode.error());
  if (*mode == "normal") c.modes.set_seq(SeqMode::Normal);
  else if (*mode == "not_found") c.modes.set_seq(SeqMode::NotFound);
  else if (*mode == "no_seq") c.modes.set_seq(SeqMode::NoSeq);
  else return error_reply(bad_request("\"mode\" must be normal, not_found or no_seq"));
  return empty_reply(204);
}

Reply advance_clock(const Call& c) {
  if (!c.body.contains("advance") || !c.body["advance"].is_number_integer())
    return error_reply(bad_request("member \"advance\" must be a number of seconds"));
  // The value is signed, so a negative number of seconds gets through to the clock too. Garbage is
  // collected after the move and before the reply, so a test sees the result in its next request.
  c.clock.advance(c.body["advance"].get<std::int64_t>());
  c.store.collect_garbage();
  return empty_reply(204);
}

Reply revoke_tokens(const Call& c) { return done_or(c.store.revoke_tokens(c.email)); }
Reply wipe_account(const Call& c) { return done_or(c.store.wipe(c.email)); }

Reply suspend_account(const Call& c) {
  // The member must be there even to lift a suspension: null lifts it, a text suspends with that
  // message, and leaving it out is an error and not taken as null.
  if (!c.body.contains("message")) return error_reply(bad_request("member \"message\" is missing (null lifts it)"));
  std::optional<std::string> message;
  if (!c.body["message"].is_null()) {
    auto text = req_string(c.body, "message");
    if (!text) return error_reply(text.error());
    message = *text;
  }
  return done_or(c.store.suspend(c.email, message));
}

Reply set_quota(const Call& c) {
  auto quota = req_u64(c.body, "quota");
  if (!quota) return error_reply(quota.error());
  return done_or(c.store.set_quota(c.email, *quota));
}

Reply set_plan(const Call& c) {
  auto plan = req_string(c.body, "plan");
  if (!plan) return error_reply(plan.error());
  return done_or(c.store.set_plan(c.email, *plan));
}

Reply set_locked(const Call& c) {
  auto locked = req_bool(c.body, "locked");
  if (!locked) return error_reply(locked.error());
  return done_or(c.store.set_locked(c.email, *locked));
}

// Collects the sign-in parameters to replace for this account. A fresh AuthOverride is passed on
// each time, so it does not build on values from an earlier call.
Reply override_auth_params(const Call& c) {
  AuthOverride o;
  // The three fields have one type, so a single loop can fill them; iters is a number and is read
  // separately.
  for (auto [name, field] : {std::pair{"kdf", &o.kdf}, std::pair{"salt", &o.salt},
                             std::pair{"wrapped_master", &o.wrapped_master}}) {
    auto v = opt_string(c.body, name);
    if (!v) return error_reply(v.error());
    *field = *v;
  }
  if (c.body.contains("iters")) {
    if (c.body["iters"].is_null()) o.iters = std::optional<std::uint32_t>{};
    else {
      auto iters = req_u64(c.body, "iters");
      if (!iters) return error_reply(iters.error());
      // Refused here, not capped as in add_account(), so the number stored is exactly the one
      // sent.
      if (*iters > 0xFFFFFFFFu) return error_reply(bad_request("\"iters\" must fit in 32 bits"));
      o.iters = std::optional<std::uint32_t>(static_cast<std::uint32_t>(*iters));
    }
  }
  return done_or(c.store.set_auth_override(c.email, std::move(o)));
}

// Swaps the sealed master key for fresh random bytes of a chosen length. Even at 32 bytes the
// result is a new key, not the old one sealed again. The password is needed because the server
// keeps no key-encryption key to seal with.
Reply reseal_master_key(const Call& c) {
  auto password = req_string(c.body, "password");
  if (!password) return error_reply(password.error());
  auto length = req_u64(c.body, "length");
  if (!length) return error_reply(length.error());
  // Checked before reseal_master() allocates that many bytes.
  if (*length > 4096) return error_reply(bad_request("\"length\" must be at most 4096"));
  auto creds = c.store.credentials(c.email);
  if (!creds) return error_reply(creds.error());
  auto sealed = reseal_master(*creds, *password, static_cast<std::size_t>(*length));
  if (!sealed) return error_reply(bad_request(sealed.error()));
  return done_or(c.store.set_wrapped_master(c.email, *sealed));
}

// Stores the node sent by the test and answers with the node as the store returned it, which is
// the form to compare against later.
Reply insert_node(const Call& c) {
  if (!c.body.contains("node")) return error_reply(bad_request("member \"node\" is missing"));
  auto node = node_from_json(c.body["node"]);
  if (!node) return error_reply(node.error());
  auto stored = c.store.insert_raw(c.email, std::move(*node));
  if (!stored) return error_reply(stored.error());
  return json_reply(nlohmann::ordered_json{{"node", node_json(*stored)}});
}

Reply restore_node(const Call& c) {
  auto id = req_string(c.body, "id");
  if (!id) return error_reply(id.error());
  auto node = c.store.restore(c.email, *id);
  if (!node) return error_reply(node.error());
  return json_reply(nlohmann::ordered_json{{"node", node_json(*node)}});
}

Reply purge_node(const Call& c) {
  auto id = req_string(c.body, "id");
  if (!id) return error_reply(id.error());
  return done_or(c.store.purge_visible(c.email, *id));
}

Reply drop_tombstones(const Call& c) { return done_or(c.store.drop_tombstones(c.email)); }

// Searched from the top for an exact method and path, so a trailing slash does not match. To add a
// route, write a handler and list it here with the right Takes. Clearing is listed twice, as
// DELETE and as POST, with the same handlers.
constexpr ControlRoute kControlRoutes[] = {
    {"GET", "/log", Takes::query, show_log},
    {"DELETE", "/log", Takes::query, clear_log},
    {"GET", "/faults", Takes::query, show_faults},
    {"DELETE", "/faults", Takes::query, clear_faults},
    {"GET", "/account", Takes::query, show_account},
    {"GET", "/nodes", Takes::query, show_node},
    {"GET", "/totp", Takes::query, show_totp},
    {"POST", "/faults", Takes::body, add_fault},
    {"POST", "/faults/clear", Takes::body, clear_faults},
    {"POST", "/log/clear", Takes::body, clear_log},
    {"POST", "/accounts", Takes::body, add_account},
    {"POST", "/transfer", Takes::body, set_transfer},
    {"POST", "/transfer/expire-now", Takes::body, expire_transfer_addresses},
    {"POST", "/feed", Takes::body, set_feed},
    {"POST", "/seq", Takes::body, set_seq},
    {"POST", "/clock", Takes::body, advance_clock},
    {"POST", "/account/revoke", Takes::account, revoke_tokens},
    {"POST", "/account/wipe", Takes::account, wipe_account},
    {"POST", "/account/suspend", Takes::account, suspend_account},
    {"POST", "/account/quota", Takes::account, set_quota},
    {"POST", "/account/plan", Takes::account, set_plan},
    {"POST", "/account/locked", Takes::account, set_locked},
    {"POST", "/account/auth-params", Takes::account, override_auth_params},
    {"POST", "/account/reseal-master", Takes::account, reseal_master_key},
    {"POST", "/nodes/insert", Takes::account, insert_node},
    {"POST", "/nodes/restore", Takes::account, restore_node},
    {"POST", "/nodes/purge", Takes::account, purge_node},
    {"POST", "/tombstones/drop", Takes::account, drop_tombstones},
};

}  // namespace

// Keeps references only, so the seven objects must outlive this one.
ControlRoutes::ControlRoutes(Store& store, Transfers& transfers, Modes& modes, RequestLog& log,
                             FaultTable& faults, IssuedCodes& codes, Clock& clock)
    : store_(store), transfers_(transfers), modes_(modes), log_(log), faults_(faults), codes_(codes),
      clock_(clock) {}

// Turns an exception from a handler or the JSON library into a 500 reply with its text, so a
// failing control call does not unwind into the caller.
Reply ControlRoutes::handle(const Incoming& in) {
  try {
    return route(in);
  } catch (const std::exception& e) {
    return error_reply(failure(500, "internal", fmt::format("internal error: {}", e.what())));
  }
}

Reply ControlRoutes::route(const Incoming& in) {
  // The path must start with the prefix, which is cut by length and not compared: "/__test/log"
  // leaves "/log". A path shorter than the prefix makes substr throw, which handle() answers with
  // a 500.
  const std::string_view path = std::string_view(in.path).substr(std::string_view("/__test").size());
  const auto found = std::find_if(std::begin(kControlRoutes), std::end(kControlRoutes),
                                  [&](const ControlRoute& r) { return r.method == in.method && r.path == path; });
  // An unknown POST is treated as an account route, so a bad body or missing email is reported
  // before the unknown path. Other unknown methods are turned away just below.
  const Takes takes = found != std::end(kControlRoutes) ? found->takes : Takes::account;
  // A POST's body is read (and an account named) before its route is known to exist.
  if (in.method != "POST" && found == std::end(kControlRoutes)) return no_control_route();
  nlohmann::json body = nlohmann::json::object();
  std::string email;
  if (takes != Takes::query) {
    // An empty body stands for {}, so a POST such as /log/clear needs none.
    auto parsed = parse_object(in.body.empty() ? std::string_view("{}") : std::string_view(in.body));
    if (!parsed) return error_reply(parsed.error());
    body = std::move(*parsed);
  }
  if (takes == Takes::account) {
    auto named = email_of(body);
    if (!named) return error_reply(named.error());
    email = std::move(*named);
  }
  if (found == std::end(kControlRoutes)) return no_control_route();
  // Filled by position, so this order must match the members of Call. body and email were declared
  // outside the blocks above so that they live until the handler returns.
  const Call call{store_, transfers_, modes_, log_, faults_, codes_, clock_, in, body, email};
  return found->handler(call);
}

}  // namespace sarvo::testserver
