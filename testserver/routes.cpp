/*
 * Turns one parsed request into one reply. Api::handle runs the Store's garbage collection and
 * passes the request to Api::route, which finds the first table entry whose path fits,
 * authenticates the caller where the entry asks for it, and then picks the handler by method.
 * Handlers get an ApiCall, read the query or JSON body, stop at the first bad member, and ask the
 * Store or Transfers for the result. Modes and the transfer settings can be switched by other
 * threads while requests run, so a handler reads a copy of them rather than the live values.
 */
#include "testserver/routes.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>

#include <fmt/core.h>

namespace sarvo::testserver {
namespace {

// Splits at each '/', keeping empty segments: "/" gives one empty segment and "/api/v1/nodes/"
// gives four, the last one empty, so a trailing slash makes a different path. A path that is empty
// or does not start with '/' gives no segments and fits no route. The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto pos = path.find('/');
    out.push_back(path.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    path.remove_prefix(pos + 1);
  }
}

Reply method_not_allowed() {
  return error_reply(failure(405, "method_not_allowed", "This endpoint does not take that method."));
}
Reply no_endpoint() { return error_reply(not_found("There is no such endpoint.")); }

// Shared ending for the handlers that answer with a single node: a Store failure becomes the error
// body, a success becomes an object with the one member "node".
template <class T>
Reply node_reply(const Outcome<T>& n) {
  if (!n) return error_reply(n.error());
  nlohmann::ordered_json j;
  j["node"] = node_json(*n);
  return json_reply(j);
}

// One entry that is not a string refuses the whole list, so the Store never sees part of a
// request. Order and duplicates are kept, and the ids' form is not checked here.
Outcome<std::vector<std::string>> read_ids(const nlohmann::json& body) {
  auto it = body.find("ids");
  if (it == body.end()) return std::unexpected(bad_request("member \"ids\" is missing"));
  if (!it->is_array()) return std::unexpected(bad_request("member \"ids\" must be a list of node ids"));
  std::vector<std::string> ids;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::unexpected(bad_request("member \"ids\" must hold only strings"));
    ids.push_back(v.get<std::string>());
  }
  if (ids.empty()) return std::unexpected(bad_request("member \"ids\" must not be empty"));
  return ids;
}

Reply placeholder_page() {
  Reply r;
  r.content_type = "text/html; charset=utf-8";
  r.body =
      "<!doctype html><html><head><title>Sarvo test server</title></head>"
      "<body><h1>Sarvo test server</h1><p>This is a local stand-in for the Sarvo server, "
      "for tests and trials. Use the sarvo programs to sign in.</p></body></html>\n";
  return r;
}

}  // namespace

// Setters and getters copy whole values under the lock, so a request sees either the old settings
// or the new ones, never a mixture.
void Modes::set_feed(FeedSettings f) {
  std::lock_guard lock(mu_);
  feed_ = f;
}
FeedSettings Modes::feed() const {
  std::lock_guard lock(mu_);
  return feed_;
}
void Modes::set_seq(SeqMode m) {
  std::lock_guard lock(mu_);
  seq_ = m;
}
SeqMode Modes::seq() const {
  std::lock_guard lock(mu_);
  return seq_;
}

namespace {

// What an endpoint works on, and what its path named.
struct ApiCall {
  // Everything here is a reference or a view, so an ApiCall is valid only while the handler runs;
  // nothing in it may be kept for later.
  Store& store;
  Transfers& transfers;
  Modes& modes;
  Clock& clock;
  Incoming& in;
  const std::string& email;  // the signed-in account; empty on the routes without a token
  std::string_view id;       // the path's {id} or {token}
  std::string_view part;     // the path's {part}
};

// With token, Api::route has authenticated the bearer and filled in the account before the handler
// starts. With open, the handler runs without either.
enum class Access { open, token };

struct ApiRoute {
  std::string_view method;  // "*": the handler says which methods it takes
  std::string_view path;    // "{id}" a node id, "{token}" and "{part}" any one segment
  Access access;
  Reply (*handler)(ApiCall&);
};

Reply front_page(ApiCall&) { return placeholder_page(); }

Reply auth_params(ApiCall& c) {
  auto email = c.in.query_value("email");
  if (!email) return error_reply(bad_request("query parameter \"email\" is missing"));
  return json_reply(c.store.auth_params(*email));
}

// Members are checked in the order auth_key, device, email, code, so a body with several faults is
// answered for the first of them. Only code may be left out.
Reply login(ApiCall& c) {
  auto body = json_body(c.in);
  if (!body) return error_reply(body.error());
  auto auth_key = req_string(*body, "auth_key");
  if (!auth_key) return error_reply(auth_key.error());
  auto device = req_string(*body, "device");
  if (!device) return error_reply(device.error());
  auto email = req_string(*body, "email");
  if (!email) return error_reply(email.error());
  auto code = opt_string(*body, "code");
  if (!code) return error_reply(code.error());
  auto answer = c.store.login(*email, *auth_key, *code, *device);
  if (!answer) return error_reply(answer.error());
  nlohmann::ordered_json j;
  j["token"] = answer->token;
  j["wrapped_master"] = answer->wrapped_master;
  return json_reply(j);
}

Reply logout(ApiCall& c) {
  // The dereference relies on this route being Access::token: the Store has by then accepted this
  // same bearer value.
  c.store.logout(*c.in.bearer());
  return empty_reply(204);
}

Reply me(ApiCall& c) {
  auto me = c.store.me(c.email);
  if (!me) return error_reply(me.error());
  return json_reply(*me);
}

Reply seq(ApiCall& c) {
  // Read once, so both tests below see the same mode even if it is switched meanwhile. The
  // NotFound mode gives the same 404 as an unknown path, but only after authentication, so a
  // refused token still gets its own error.
  const auto mode = c.modes.seq();
  if (mode == SeqMode::NotFound) return error_reply(not_found("There is no such endpoint."));
  auto s = c.store.seq(c.email);
  if (!s) return error_reply(s.error());
  nlohmann::ordered_json j;
  j["locked"] = s->locked;
  // In NoSeq mode the member is left out altogether rather than sent as null.
  if (mode != SeqMode::NoSeq) j["seq"] = s->seq;
  j["wiped_at"] = s->wiped_at;
  return json_reply(j);
}

Reply changes(ApiCall& c) {
  auto since_text = c.in.query_value("since");
  if (!since_text) return error_reply(bad_request("query parameter \"since\" is missing"));
  auto since = parse_decimal(*since_text);
  if (!since) return error_reply(bad_request("query parameter \"since\" must be a decimal number"));
  auto answer = c.store.changes(c.email, *since, c.modes.feed());
  if (!answer) return error_reply(answer.error());
  return json_reply(*answer);
}

// A chunk or thumbnail, sent (PUT) or fetched (GET); no account for a
// pre-signed address.
Reply blob(ApiCall& c, const std::optional<std::string>& email) {
  // "thumb" names the thumbnail, and other parts must be a chunk number: "7" is chunk 7, "x" is a
  // 400. This comes before the method is looked at, so a bad index is reported first. index holds
  // a value exactly when thumb is false, which the dereferences below depend on.
  const bool thumb = c.part == "thumb";
  std::optional<std::uint64_t> index;
  if (!thumb) {
    index = parse_decimal(c.part);
    if (!index) return error_reply(bad_request("a chunk index must be a decimal number"));
  }
  if (c.in.method == "PUT") {
    // The body is moved out to avoid copying a chunk, so nothing after this may read in.body. The
    // server makes its log record before it calls the handler for the same reason.
    auto done = thumb ? c.store.put_thumb(email, c.id, std::move(c.in.body))
                      : c.store.put_chunk(email, c.id, *index, std::move(c.in.body));
    if (!done) return error_reply(done.error());
    return empty_reply(204);
  }
  if (c.in.method != "GET") return method_not_allowed();
  auto bytes = thumb ? c.store.get_thumb(email, c.id) : c.store.get_chunk(email, c.id, *index);
  if (!bytes) return error_reply(bytes.error());
  Reply r;
  r.content_type = "application/octet-stream";
  // Stored bytes go in blob, not body: the server then streams them from the shared string instead
  // of copying them into the response.
  r.blob = std::move(*bytes);
  return r;
}

// The Store receives a present account here, whereas presigned passes none; that difference is how
// it learns on whose behalf the bytes move.
Reply account_blob(ApiCall& c) { return blob(c, c.email); }

// The route takes "*", so the method is sorted out here, before the token is verified. The token
// then stands in for a sign-in: it supplies the node, the part and the one direction it was made
// for.
Reply presigned(ApiCall& c) {
  if (c.in.method != "GET" && c.in.method != "PUT") return method_not_allowed();
  auto grant = c.transfers.verify(c.id, c.clock.now());
  if (!grant) return error_reply(grant.error());
  const Direction wanted = c.in.method == "PUT" ? Direction::Up : Direction::Down;
  if (grant->dir != wanted)
    return error_reply(failure(403, "forbidden", "This transfer address is for the other direction."));
  // In the original call id is the token; this one carries the node and part from the grant. They
  // are views into grant, which lives until blob has returned.
  ApiCall granted{c.store, c.transfers, c.modes, c.clock, c.in, c.email, grant->node, grant->part};
  return blob(granted, std::nullopt);
}

Reply list_children(ApiCall& c) {
  auto parent = c.in.query_value("parent");
  if (!parent) return error_reply(bad_request("query parameter \"parent\" is missing"));
  auto list = c.store.list_children(c.email, *parent);
  if (!list) return error_reply(list.error());
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (const auto& n : *list) nodes.push_back(node_json(n));
  nlohmann::ordered_json j;
  j["nodes"] = std::move(nodes);
  return json_reply(j);
}

Reply create_folder(ApiCall& c) {
  auto body = json_body(c.in);
  if (!body) return error_reply(body.error());
  auto meta = req_string(*body, "meta");
  if (!meta) return error_reply(meta.error());
  auto parent = opt_parent(*body, "parent_id");
  if (!parent) return error_reply(parent.error());
  // opt_parent gives an optional inside an optional. Creation folds a missing parent_id into "no
  // parent", while patch_node passes both levels on, so that the Store can tell a parent that was
  // not sent from one that was sent as none.
  return node_reply(c.store.create_folder(c.email, *meta, parent->value_or(std::nullopt)));
}

// Nothing reaches the Store until every member has been read, so a refused body creates nothing.
// The answer carries only the new id, not the whole node.
Reply create_file(ApiCall& c) {
  auto body = json_body(c.in);
  if (!body) return error_reply(body.error());
  NewFile f;
  auto parent = opt_parent(*body, "parent_id");
  if (!parent) return error_reply(parent.error());
  f.parent = parent->value_or(std::nullopt);
  auto meta = req_string(*body, "meta");
  if (!meta) return error_reply(meta.error());
  f.meta = *meta;
  auto wk = req_string(*body, "wrapped_key");
  if (!wk) return error_reply(wk.error());
  f.wrapped_key = *wk;
  auto size = req_u64(*body, "size");
  if (!size) return error_reply(size.error());
  f.size = *size;
  auto cs = req_u64(*body, "chunk_size");
  if (!cs) return error_reply(cs.error());
  f.chunk_size = *cs;
  auto cc = req_u64(*body, "chunk_count");
  if (!cc) return error_reply(cc.error());
  f.chunk_count = *cc;
  auto thumb = opt_bool(*body, "has_thumb");
  if (!thumb) return error_reply(thumb.error());
  if (thumb->value_or(false))
    return error_reply(bad_request("a new file has no thumbnail yet (has_thumb must be false)"));
  auto replaces = opt_string(*body, "replaces");
  if (!replaces) return error_reply(replaces.error());
  f.replaces = *replaces;
  auto id = c.store.create_file(c.email, f);
  if (!id) return error_reply(id.error());
  nlohmann::ordered_json j;
  j["id"] = *id;
  return json_reply(j);
}

// The list goes to the Store in a single call, so there is one outcome for all ids and success has
// no body.
Reply trash_or_purge(ApiCall& c, bool purge) {
  auto body = json_body(c.in);
  if (!body) return error_reply(body.error());
  auto ids = read_ids(*body);
  if (!ids) return error_reply(ids.error());
  auto done = purge ? c.store.purge(c.email, *ids) : c.store.trash(c.email, *ids);
  if (!done) return error_reply(done.error());
  return empty_reply(204);
}
Reply trash(ApiCall& c) { return trash_or_purge(c, false); }
Reply purge(ApiCall& c) { return trash_or_purge(c, true); }

Reply patch_node(ApiCall& c) {
  auto body = json_body(c.in);
  if (!body) return error_reply(body.error());
  auto meta = opt_string(*body, "meta");
  if (!meta) return error_reply(meta.error());
  auto parent = opt_parent(*body, "parent_id");
  if (!parent) return error_reply(parent.error());
  return node_reply(c.store.patch(c.email, c.id, *meta, *parent));
}

Reply batch(ApiCall& c, const nlohmann::json& body, Direction dir) {
  // One copy serves the whole batch, so a switch of settings cannot change the limit halfway. With
  // batches off, the answer is a plain-text 404 rather than the usual JSON error, given before
  // from and to are read.
  const auto settings = c.transfers.settings();
  if (!settings.batches) {
    Reply r;
    r.status = 404;
    r.content_type = "text/plain";
    r.body = "batch addresses are not available";
    return r;
  }
  auto from = req_u64(body, "from");
  if (!from) return error_reply(from.error());
  auto to = req_u64(body, "to");
  if (!to) return error_reply(to.error());
  // The Store judges the range and direction before any address is made.
  if (auto ok = c.store.check_batch(c.email, c.id, *from, *to, dir); !ok) return error_reply(ok.error());
  const auto now = c.clock.now();
  nlohmann::ordered_json urls = nlohmann::ordered_json::array();
  // Both ends count: from 3 to 5 gives chunks 3, 4 and 5. With a batch_limit of 2 the list ends
  // after 3 and 4 and the answer is still a success, so a client must go by the indexes it
  // receives. All addresses are made from the same time.
  for (std::uint64_t i = *from; i <= *to; ++i) {
    if (settings.batch_limit && urls.size() >= *settings.batch_limit) break;
    auto t = c.transfers.target(c.id, std::to_string(i), dir, now);
    nlohmann::ordered_json e;
    e["auth"] = t["auth"];
    e["index"] = i;
    e["url"] = t["url"];
    urls.push_back(std::move(e));
  }
  nlohmann::ordered_json j;
  j["expires_in"] = settings.expires_in;
  j["urls"] = std::move(urls);
  return json_reply(j);
}

Reply upload_url(ApiCall& c) {
  auto body = json_body(c.in);
  if (!body) return error_reply(body.error());
  // from and to count as one form: both together add up to 1 and pass, index with from adds up to
  // 2 and is refused, and an empty object adds up to 0 and is refused. A lone from passes here and
  // is left to batch, which requires both.
  const bool has_index = body->contains("index");
  const bool has_thumb = body->contains("thumb");
  const bool has_range = body->contains("from") || body->contains("to");
  if (int(has_index) + int(has_thumb) + int(has_range) != 1)
    return error_reply(bad_request("send exactly one of \"index\", \"from\"/\"to\" or \"thumb\""));
  const auto now = c.clock.now();
  if (has_thumb) {
    auto thumb = req_bool(*body, "thumb");
    if (!thumb) return error_reply(thumb.error());
    if (!*thumb) return error_reply(bad_request("member \"thumb\" must be true"));
    // The Store's check comes before target in each form, so a refused upload is never handed an
    // address.
    if (auto ok = c.store.check_thumb_target(c.email, c.id); !ok) return error_reply(ok.error());
    return json_reply(c.transfers.target(c.id, "thumb", Direction::Up, now));
  }
  if (has_index) {
    auto index = req_u64(*body, "index");
    if (!index) return error_reply(index.error());
    if (auto ok = c.store.check_upload(c.email, c.id, *index); !ok) return error_reply(ok.error());
    return json_reply(c.transfers.target(c.id, std::to_string(*index), Direction::Up, now));
  }
  return batch(c, *body, Direction::Up);
}

Reply download_urls(ApiCall& c) {
  auto body = json_body(c.in);
  if (!body) return error_reply(body.error());
  // Downloads have only the range form; a thumbnail is fetched through the blobs route instead.
  return batch(c, *body, Direction::Down);
}

Reply complete(ApiCall& c) {
  auto body = json_body(c.in);  // read, though nothing in it counts
  if (!body) return error_reply(body.error());
  return node_reply(c.store.complete(c.email, c.id));
}

Reply confirm_thumb(ApiCall& c) {
  auto body = json_body(c.in);
  if (!body) return error_reply(body.error());
  auto size = req_u64(*body, "size");
  if (!size) return error_reply(size.error());
  auto done = c.store.confirm_thumb(c.email, c.id, *size);
  if (!done) return error_reply(done.error());
  return empty_reply(204);
}

Reply replace(ApiCall& c) {
  auto body = json_body(c.in);
  if (!body) return error_reply(body.error());
  auto base_seq = req_u64(*body, "base_seq");
  if (!base_seq) return error_reply(base_seq.error());
  auto from = req_string(*body, "from");
  if (!from) return error_reply(from.error());
  return node_reply(c.store.replace(c.email, c.id, *base_seq, *from));
}

// The first route whose path fits decides the endpoint (so "nodes/folder" is
// never taken for a node id); its method picks among the routes of that path.
constexpr ApiRoute kApiRoutes[] = {
    {"GET", "/", Access::open, front_page},
    {"*", "/presigned/{token}", Access::open, presigned},
    {"GET", "/api/v1/auth/params", Access::open, auth_params},
    {"POST", "/api/v1/auth/login", Access::open, login},
    {"POST", "/api/v1/auth/logout", Access::token, logout},
    {"GET", "/api/v1/me", Access::token, me},
    {"GET", "/api/v1/seq", Access::token, seq},
    {"GET", "/api/v1/changes", Access::token, changes},
    {"*", "/api/v1/blobs/{id}/{part}", Access::token, account_blob},
    {"GET", "/api/v1/nodes", Access::token, list_children},
    {"POST", "/api/v1/nodes/folder", Access::token, create_folder},
    {"POST", "/api/v1/nodes/file", Access::token, create_file},
    {"POST", "/api/v1/nodes/trash", Access::token, trash},
    {"POST", "/api/v1/nodes/purge", Access::token, purge},
    {"PATCH", "/api/v1/nodes/{id}", Access::token, patch_node},
    {"POST", "/api/v1/nodes/{id}/upload-url", Access::token, upload_url},
    {"POST", "/api/v1/nodes/{id}/download-urls", Access::token, download_urls},
    {"POST", "/api/v1/nodes/{id}/complete", Access::token, complete},
    {"POST", "/api/v1/nodes/{id}/thumb", Access::token, confirm_thumb},
    {"POST", "/api/v1/nodes/{id}/replace", Access::token, replace},
};

// The segments a path's "{…}" stand for, when the path fits the pattern.
struct Fit {
  // Both are views into the request's path, so that string must stay unchanged while a Fit is in
  // use.
  std::string_view id;
  std::string_view part;
};
// The number of segments must agree, fixed ones must be equal byte for byte, and a placeholder
// takes whatever stands in its place, even an empty segment. So "/api/v1/nodes/{id}/complete"
// against "/api/v1/nodes/abc/complete" gives id "abc". The form of the captured text is checked
// later, by Api::route or the handler.
std::optional<Fit> fit(std::string_view pattern, const std::vector<std::string_view>& seg) {
  const auto want = segments(pattern);
  if (pattern == "/") return seg.size() == 1 && seg[0].empty() ? std::optional<Fit>(Fit{}) : std::nullopt;
  if (want.size() != seg.size()) return std::nullopt;
  Fit out;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The two placeholders can share a field because no pattern holds both.
    if (want[i] == "{id}" || want[i] == "{token}") out.id = seg[i];
    else if (want[i] == "{part}") out.part = seg[i];
    else if (want[i] != seg[i]) return std::nullopt;
  }
  return out;
}

}  // namespace

// Only references are kept, so the four objects must outlive the Api.
Api::Api(Store& store, Transfers& transfers, Modes& modes, Clock& clock)
    : store_(store), transfers_(transfers), modes_(modes), clock_(clock) {}

Reply Api::handle(Incoming& in) {
  try {
    // Runs ahead of every request, so the handler works on a Store already cleared of what was
    // due. It is inside the try, so an exception from it also becomes a 500.
    store_.collect_garbage();
    return route(in);
  } catch (const std::exception& e) {
    // A bug, not bad input: say so rather than drop the connection.
    return error_reply(failure(500, "internal", fmt::format("internal error: {}", e.what())));
  }
}

// The order of the checks decides which error wins: an unknown path is a 404 even without a token,
// then comes a refused token, then a malformed node id, and a wrong method is reported last.
Reply Api::route(Incoming& in) {
  const auto seg = segments(in.path);
  const ApiRoute* endpoint = nullptr;  // the first route whose path fits
  std::optional<Fit> named;
  for (const ApiRoute& r : kApiRoutes) {
    named = fit(r.path, seg);
    if (named) {
      endpoint = &r;
      break;
    }
  }
  if (!endpoint) return no_endpoint();
  std::string email;
  if (endpoint->access == Access::token) {
    auto who = store_.authenticate(in.bearer());
    if (!who) return error_reply(who.error());
    email = std::move(*who);
    // Applies only to token routes with an "{id}" in their pattern, so those handlers receive only
    // well-formed ids. The pre-signed route is open and names a "{token}", so it is not affected.
    if (endpoint->path.find("{id}") != std::string_view::npos && !is_node_id(named->id))
      return error_reply(not_found("There is no such item."));
  }
  // Patterns are compared, not request paths, so PATCH on "/api/v1/nodes/folder" is a 405 and does
  // not fall through to "{id}". It also keeps the captured segments right for the chosen route.
  // The search may start at endpoint because no earlier entry fitted. Entries added for the same
  // path must have the same access, since only the first one's was applied above.
  const auto chosen = std::find_if(endpoint, std::end(kApiRoutes), [&](const ApiRoute& r) {
    return r.path == endpoint->path && (r.method == "*" || r.method == in.method);
  });
  if (chosen == std::end(kApiRoutes)) return method_not_allowed();
  ApiCall call{store_, transfers_, modes_, clock_, in, email, named->id, named->part};
  return chosen->handler(call);
}

}  // namespace sarvo::testserver
