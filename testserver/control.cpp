#include "testserver/control.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <fmt/core.h>

namespace sarvo::testserver {
namespace {

const std::map<std::string, FaultKind, std::less<>> kFaultKinds = {
    {"status", FaultKind::Status}, {"raw", FaultKind::RawBody}, {"drop", FaultKind::Drop},
    {"cut", FaultKind::Cut},       {"delay", FaultKind::Delay},
};

std::string fault_kind_name(FaultKind k) {
  for (const auto& [name, kind] : kFaultKinds)
    if (kind == k) return name;
  return "status";
}

template <class T>
Reply done_or(const Outcome<T>& r) {
  if (!r) return error_reply(r.error());
  return empty_reply(204);
}

Outcome<std::string> email_of(const nlohmann::json& body) {
  auto e = req_string(body, "email");
  if (!e) return std::unexpected(e.error());
  return normalise_email(*e);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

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

void RequestLog::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

void FaultTable::add(Fault f) {
  if (f.times < 1) f.times = -1;
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

void FaultTable::clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
  resends_.clear();
}

void FaultTable::expect_resend(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  resends_.push_back({std::string(method), std::string(path), std::chrono::steady_clock::now() + std::chrono::seconds(5)});
}

bool FaultTable::take_resend(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(resends_, [&](const Resend& r) { return r.until < now; });
  auto it = std::find_if(resends_.begin(), resends_.end(),
                         [&](const Resend& r) { return r.method == method && r.path == path; });
  if (it == resends_.end()) return false;
  resends_.erase(it);
  return true;
}

std::vector<Fault> FaultTable::list() const {
  std::lock_guard lock(mu_);
  return faults_;
}

std::optional<Fault> FaultTable::take(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->method != "*" && it->method != method) continue;
    if (!glob_match(it->path, path)) continue;
    Fault f = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void IssuedCodes::set(const std::string& email, std::vector<std::string> codes) {
  std::lock_guard lock(mu_);
  codes_[email] = std::move(codes);
}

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
  if (f.cut_at) j["cut_at"] = *f.cut_at;
  return j;
}

Outcome<Fault> fault_from_json(const nlohmann::json& j) {
  Fault f;
  auto kind = opt_string(j, "kind");
  if (!kind) return std::unexpected(kind.error());
  if (*kind) {
    auto it = kFaultKinds.find(**kind);
    if (it == kFaultKinds.end())
      return std::unexpected(bad_request("\"kind\" must be status, raw, drop, cut or delay"));
    f.kind = it->second;
  }
  for (auto [name, field] : {std::pair{"method", &f.method}, std::pair{"path", &f.path},
                             std::pair{"error", &f.error}, std::pair{"message", &f.message},
                             std::pair{"body", &f.body}}) {
    auto v = opt_string(j, name);
    if (!v) return std::unexpected(v.error());
    if (*v) *field = **v;
  }
  if (j.contains("times")) {
    if (!j["times"].is_number_integer()) return std::unexpected(bad_request("\"times\" must be an integer"));
    f.times = j["times"].get<int>();
  }
  auto status = opt_u64(j, "status");
  if (!status) return std::unexpected(status.error());
  if (*status) {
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
  j["suspended"] = s.suspended ? nlohmann::ordered_json(*s.suspended) : nlohmann::ordered_json(nullptr);
  j["tokens"] = s.tokens;
  j["live_nodes"] = s.live_nodes;
  j["trashed_nodes"] = s.trashed_nodes;
  j["pending_nodes"] = s.pending_nodes;
  j["tombstones"] = s.tombstones;
  return j;
}

ControlRoutes::ControlRoutes(Store& store, Transfers& transfers, Modes& modes, RequestLog& log,
                             FaultTable& faults, IssuedCodes& codes, Clock& clock)
    : store_(store), transfers_(transfers), modes_(modes), log_(log), faults_(faults), codes_(codes),
      clock_(clock) {}

Reply ControlRoutes::handle(const Incoming& in) {
  try {
    return route(in);
  } catch (const std::exception& e) {
    return error_reply(failure(500, "internal", fmt::format("internal error: {}", e.what())));
  }
}

Reply ControlRoutes::route(const Incoming& in) {
  const std::string_view path = std::string_view(in.path).substr(std::string_view("/__test").size());
  const auto& m = in.method;

  // Reads without a body.
  if (path == "/log" && m == "GET") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : log_.entries()) list.push_back(record_json(r));
    if (in.query_value("clear") == "1") log_.clear();
    nlohmann::ordered_json j;
    j["requests"] = std::move(list);
    return json_reply(j);
  }
  if (path == "/log" && m == "DELETE") {
    log_.clear();
    return empty_reply(204);
  }
  if (path == "/faults" && m == "GET") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& f : faults_.list()) list.push_back(fault_json(f));
    nlohmann::ordered_json j;
    j["faults"] = std::move(list);
    return json_reply(j);
  }
  if (path == "/faults" && m == "DELETE") {
    faults_.clear();
    return empty_reply(204);
  }
  if (path == "/account" && m == "GET") {
    auto email = in.query_value("email");
    if (!email) return error_reply(bad_request("query parameter \"email\" is missing"));
    auto st = store_.account_state(normalise_email(*email));
    if (!st) return error_reply(st.error());
    return json_reply(account_state_json(*st));
  }
  if (path == "/nodes" && m == "GET") {
    auto email = in.query_value("email");
    auto id = in.query_value("id");
    if (!email || !id) return error_reply(bad_request("query parameters \"email\" and \"id\" are needed"));
    auto got = store_.inspect(normalise_email(*email), *id);
    if (!got) return error_reply(got.error());
    nlohmann::ordered_json j;
    j["state"] = got->first;
    j["node"] = node_json(got->second);
    return json_reply(j);
  }
  if (path == "/totp" && m == "GET") {
    auto secret = in.query_value("secret");
    if (!secret) return error_reply(bad_request("query parameter \"secret\" is missing"));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    auto code = totp_code(*secret, now);
    if (!code) return error_reply(bad_request(code.error()));
    return json_reply(nlohmann::ordered_json{{"code", *code}});
  }

  if (m != "POST") {
    return error_reply(not_found("There is no such control route."));
  }
  auto parsed = parse_object(in.body.empty() ? std::string_view("{}") : std::string_view(in.body));
  if (!parsed) return error_reply(parsed.error());
  const nlohmann::json& body = *parsed;

  if (path == "/faults") {
    auto f = fault_from_json(body);
    if (!f) return error_reply(f.error());
    faults_.add(std::move(*f));
    return empty_reply(204);
  }
  if (path == "/faults/clear") {
    faults_.clear();
    return empty_reply(204);
  }
  if (path == "/log/clear") {
    log_.clear();
    return empty_reply(204);
  }
  if (path == "/accounts") {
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
    auto codes = store_.add_account(given);
    if (!codes) return error_reply(bad_request(codes.error()));
    const auto norm = normalise_email(given.email);
    codes_.set(norm, *codes);
    nlohmann::ordered_json j;
    j["backup_codes"] = *codes;
    j["email"] = norm;
    return json_reply(j);
  }
  if (path == "/transfer") {
    auto s = transfers_.settings();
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
    if (body.contains("batch_limit")) {
      if (body["batch_limit"].is_null()) s.batch_limit.reset();
      else {
        auto limit = req_u64(body, "batch_limit");
        if (!limit) return error_reply(limit.error());
        s.batch_limit = static_cast<std::size_t>(*limit);
      }
    }
    transfers_.set(s);
    return empty_reply(204);
  }
  if (path == "/transfer/expire-now") {
    transfers_.expire_all();
    return empty_reply(204);
  }
  if (path == "/feed") {
    auto f = modes_.feed();
    auto page = opt_u64(body, "page_size");
    if (!page) return error_reply(page.error());
    if (*page) {
      if (**page == 0) return error_reply(bad_request("\"page_size\" must be at least 1"));
      f.page_size = static_cast<std::size_t>(**page);
    }
    auto omit = opt_bool(body, "omit_purged");
    if (!omit) return error_reply(omit.error());
    if (*omit) f.omit_purged = **omit;
    auto stuck = opt_bool(body, "stuck_cursor");
    if (!stuck) return error_reply(stuck.error());
    if (*stuck) f.stuck_cursor = **stuck;
    modes_.set_feed(f);
    return empty_reply(204);
  }
  if (path == "/seq") {
    auto mode = req_string(body, "mode");
    if (!mode) return error_reply(mode.error());
    if (*mode == "normal") modes_.set_seq(SeqMode::Normal);
    else if (*mode == "not_found") modes_.set_seq(SeqMode::NotFound);
    else if (*mode == "no_seq") modes_.set_seq(SeqMode::NoSeq);
    else return error_reply(bad_request("\"mode\" must be normal, not_found or no_seq"));
    return empty_reply(204);
  }
  if (path == "/clock") {
    if (!body.contains("advance") || !body["advance"].is_number_integer())
      return error_reply(bad_request("member \"advance\" must be a number of seconds"));
    clock_.advance(body["advance"].get<std::int64_t>());
    store_.collect_garbage();
    return empty_reply(204);
  }

  // Everything below names an account.
  auto email = email_of(body);
  if (!email) return error_reply(email.error());
  if (path == "/account/revoke") return done_or(store_.revoke_tokens(*email));
  if (path == "/account/wipe") return done_or(store_.wipe(*email));
  if (path == "/account/suspend") {
    if (!body.contains("message")) return error_reply(bad_request("member \"message\" is missing (null lifts it)"));
    std::optional<std::string> message;
    if (!body["message"].is_null()) {
      auto text = req_string(body, "message");
      if (!text) return error_reply(text.error());
      message = *text;
    }
    return done_or(store_.suspend(*email, message));
  }
  if (path == "/account/quota") {
    auto quota = req_u64(body, "quota");
    if (!quota) return error_reply(quota.error());
    return done_or(store_.set_quota(*email, *quota));
  }
  if (path == "/account/plan") {
    auto plan = req_string(body, "plan");
    if (!plan) return error_reply(plan.error());
    return done_or(store_.set_plan(*email, *plan));
  }
  if (path == "/account/locked") {
    auto locked = req_bool(body, "locked");
    if (!locked) return error_reply(locked.error());
    return done_or(store_.set_locked(*email, *locked));
  }
  if (path == "/account/auth-params") {
    AuthOverride o;
    for (auto [name, field] : {std::pair{"kdf", &o.kdf}, std::pair{"salt", &o.salt},
                               std::pair{"wrapped_master", &o.wrapped_master}}) {
      auto v = opt_string(body, name);
      if (!v) return error_reply(v.error());
      *field = *v;
    }
    if (body.contains("iters")) {
      if (body["iters"].is_null()) o.iters = std::optional<std::uint32_t>{};
      else {
        auto iters = req_u64(body, "iters");
        if (!iters) return error_reply(iters.error());
        if (*iters > 0xFFFFFFFFu) return error_reply(bad_request("\"iters\" must fit in 32 bits"));
        o.iters = std::optional<std::uint32_t>(static_cast<std::uint32_t>(*iters));
      }
    }
    return done_or(store_.set_auth_override(*email, std::move(o)));
  }
  if (path == "/account/reseal-master") {
    auto password = req_string(body, "password");
    if (!password) return error_reply(password.error());
    auto length = req_u64(body, "length");
    if (!length) return error_reply(length.error());
    if (*length > 4096) return error_reply(bad_request("\"length\" must be at most 4096"));
    auto creds = store_.credentials(*email);
    if (!creds) return error_reply(creds.error());
    auto sealed = reseal_master(*creds, *password, static_cast<std::size_t>(*length));
    if (!sealed) return error_reply(bad_request(sealed.error()));
    return done_or(store_.set_wrapped_master(*email, *sealed));
  }
  if (path == "/nodes/insert") {
    if (!body.contains("node")) return error_reply(bad_request("member \"node\" is missing"));
    auto node = node_from_json(body["node"]);
    if (!node) return error_reply(node.error());
    auto stored = store_.insert_raw(*email, std::move(*node));
    if (!stored) return error_reply(stored.error());
    return json_reply(nlohmann::ordered_json{{"node", node_json(*stored)}});
  }
  if (path == "/nodes/restore" || path == "/nodes/purge") {
    auto id = req_string(body, "id");
    if (!id) return error_reply(id.error());
    if (path == "/nodes/purge") return done_or(store_.purge_visible(*email, *id));
    auto node = store_.restore(*email, *id);
    if (!node) return error_reply(node.error());
    return json_reply(nlohmann::ordered_json{{"node", node_json(*node)}});
  }
  if (path == "/tombstones/drop") return done_or(store_.drop_tombstones(*email));
  return error_reply(not_found("There is no such control route."));
}

}  // namespace sarvo::testserver
