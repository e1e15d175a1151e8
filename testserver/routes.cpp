/*
 * Matches the segments of a request's path against the endpoints by plain comparison: route()
 * takes those that need no bearer token and hands the rest to authed(), which finds the account
 * first. Members of a body are read one at a time and the first bad one ends the request with its
 * own error, so the store is called only with values of the right type. Chunks and thumbnails
 * reach blob() by two ways, with an account's email or, from a pre-signed address, without one.
 * Test switches are read anew for each request that depends on them, so a change shows on the next
 * one.
 */
#include "testserver/routes.h"

#include <exception>

#include <fmt/core.h>

namespace sarvo::testserver {
namespace {

// The pieces are views into the caller's path, which must outlive them. Empty pieces are kept:
// "/api/v1/nodes/" gives four segments, the last one empty, and so is not the same endpoint as
// "/api/v1/nodes". A path without a leading slash gives none and ends as a 404.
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

// Gives creating a folder, patching, completing and replacing one answer shape: the store's
// failure as an error reply, or the node under "node".
template <class T>
Reply node_reply(const Outcome<T>& n) {
  if (!n) return error_reply(n.error());
  nlohmann::ordered_json j;
  j["node"] = node_json(*n);
  return json_reply(j);
}

// Checks types only: order and duplicates are passed on, and whether an id exists is for the store
// to say. One wrong element refuses the whole list, so ["a", 3] is a 400 before anything is
// trashed or purged.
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

void Modes::set_feed(FeedSettings f) {
  std::lock_guard lock(mu_);
  feed_ = f;
}
// Hands out a copy made under the lock, so a request works with one consistent set of settings
// while a test may be switching them on another thread.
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

// Only references are kept, so all four objects must outlive the Api; TestServer::Impl declares
// them ahead of it for that order of destruction.
Api::Api(Store& store, Transfers& transfers, Modes& modes, Clock& clock)
    : store_(store), transfers_(transfers), modes_(modes), clock_(clock) {}

Reply Api::handle(Incoming& in) {
  try {
    // Done ahead of every request, so routing never sees what is due for removal by the clock;
    // inside the try, so an exception from it becomes a 500 too.
    store_.collect_garbage();
    return route(in);
  } catch (const std::exception& e) {
    // A bug, not bad input: say so rather than drop the connection.
    return error_reply(failure(500, "internal", fmt::format("internal error: {}", e.what())));
  }
}

Reply Api::route(Incoming& in) {
  const auto seg = segments(in.path);
  // Tested first because "/" splits into a single empty segment and would otherwise end as a 404.
  if (in.path == "/" ) {
    if (in.method != "GET") return method_not_allowed();
    return placeholder_page();
  }
  if (seg.size() == 2 && seg[0] == "presigned") {
    // With other methods turned away here, presigned() can take whatever is not a PUT for a GET.
    if (in.method != "GET" && in.method != "PUT") return method_not_allowed();
    return presigned(seg[1], in);
  }
  // Three segments at least from here on, which is what lets authed() read seg[2] without a check.
  if (seg.size() < 3 || seg[0] != "api" || seg[1] != "v1") return no_endpoint();

  if (seg.size() == 4 && seg[2] == "auth" && seg[3] == "params") {
    if (in.method != "GET") return method_not_allowed();
    auto email = in.query_value("email");
    if (!email) return error_reply(bad_request("query parameter \"email\" is missing"));
    return json_reply(store_.auth_params(*email));
  }
  if (seg.size() == 4 && seg[2] == "auth" && seg[3] == "login") {
    if (in.method != "POST") return method_not_allowed();
    auto body = json_body(in);
    if (!body) return error_reply(body.error());
    // The order of reading decides which fault a client hears of: an empty object is told about
    // auth_key, not about email. A missing code is no error here; it is passed on for the store to
    // judge.
    auto auth_key = req_string(*body, "auth_key");
    if (!auth_key) return error_reply(auth_key.error());
    auto device = req_string(*body, "device");
    if (!device) return error_reply(device.error());
    auto email = req_string(*body, "email");
    if (!email) return error_reply(email.error());
    auto code = opt_string(*body, "code");
    if (!code) return error_reply(code.error());
    auto answer = store_.login(*email, *auth_key, *code, *device);
    if (!answer) return error_reply(answer.error());
    nlohmann::ordered_json j;
    j["token"] = answer->token;
    j["wrapped_master"] = answer->wrapped_master;
    return json_reply(j);
  }
  return authed(in, seg);
}

Reply Api::authed(Incoming& in, const std::vector<std::string_view>& seg) {
  // Only known endpoints ask for a token, so a wrong path is a 404 either way.
  const std::string_view area = seg[2];
  const bool known = area == "auth" || area == "me" || area == "seq" || area == "nodes" ||
                     area == "changes" || area == "blobs";
  if (!known) return no_endpoint();
  // Comes before the checks of method and body, so a caller without a valid token learns only
  // that. The email it yields goes into the store calls below; a request has no way to name
  // another account.
  auto who = store_.authenticate(in.bearer());
  if (!who) return error_reply(who.error());
  const std::string& email = *who;

  if (seg.size() == 4 && area == "auth" && seg[3] == "logout") {
    if (in.method != "POST") return method_not_allowed();
    store_.logout(*in.bearer());
    return empty_reply(204);
  }
  if (seg.size() == 3 && area == "me") {
    if (in.method != "GET") return method_not_allowed();
    auto me = store_.me(email);
    if (!me) return error_reply(me.error());
    return json_reply(*me);
  }
  if (seg.size() == 3 && area == "seq") {
    if (in.method != "GET") return method_not_allowed();
    // Read once, so both tests below see the same mode even when a test switches it in between.
    const auto mode = modes_.seq();
    // The same status and text as no_endpoint(), so a client cannot tell this from a server that
    // has no /seq. In NoSeq mode the answer does come, with just the "seq" member left out.
    if (mode == SeqMode::NotFound) return error_reply(not_found("There is no such endpoint."));
    auto s = store_.seq(email);
    if (!s) return error_reply(s.error());
    nlohmann::ordered_json j;
    j["locked"] = s->locked;
    if (mode != SeqMode::NoSeq) j["seq"] = s->seq;
    j["wiped_at"] = s->wiped_at;
    return json_reply(j);
  }
  if (seg.size() == 3 && area == "changes") {
    if (in.method != "GET") return method_not_allowed();
    auto since_text = in.query_value("since");
    if (!since_text) return error_reply(bad_request("query parameter \"since\" is missing"));
    auto since = parse_decimal(*since_text);
    if (!since) return error_reply(bad_request("query parameter \"since\" must be a decimal number"));
    auto answer = store_.changes(email, *since, modes_.feed());
    if (!answer) return error_reply(answer.error());
    return json_reply(*answer);
  }
  if (seg.size() == 5 && area == "blobs") {
    if (!is_node_id(seg[3])) return error_reply(not_found("There is no such item."));
    return blob(email, seg[3], seg[4], in);
  }
  // What still has another area here had the wrong number of segments, such as /api/v1/me/x.
  // Everything below deals with nodes only.
  if (area != "nodes") return no_endpoint();

  if (seg.size() == 3) {
    if (in.method != "GET") return method_not_allowed();
    auto parent = in.query_value("parent");
    if (!parent) return error_reply(bad_request("query parameter \"parent\" is missing"));
    auto list = store_.list_children(email, *parent);
    if (!list) return error_reply(list.error());
    // Made an array explicitly: a default JSON value is null, and a folder without children must
    // answer [] instead.
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (const auto& n : *list) nodes.push_back(node_json(n));
    nlohmann::ordered_json j;
    j["nodes"] = std::move(nodes);
    return json_reply(j);
  }
  const std::string_view what = seg[3];
  // These four words are tried before the segment is taken for an id, so GET /api/v1/nodes/trash
  // is a 405 and not an unknown item.
  if (seg.size() == 4 && (what == "folder" || what == "file" || what == "trash" || what == "purge")) {
    if (in.method != "POST") return method_not_allowed();
    auto body = json_body(in);
    if (!body) return error_reply(body.error());
    if (what == "folder") {
      auto meta = req_string(*body, "meta");
      if (!meta) return error_reply(meta.error());
      auto parent = opt_parent(*body, "parent_id");
      if (!parent) return error_reply(parent.error());
      // parent holds two nested optionals, and value_or() folds them into one: for a new folder or
      // file, no parent_id at all counts the same as an empty one.
      return node_reply(store_.create_folder(email, *meta, parent->value_or(std::nullopt)));
    }
    if (what == "file") {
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
      // Absent and false are both accepted; a thumbnail is uploaded later and then confirmed
      // through the "thumb" action.
      if (thumb->value_or(false))
        return error_reply(bad_request("a new file has no thumbnail yet (has_thumb must be false)"));
      auto replaces = opt_string(*body, "replaces");
      if (!replaces) return error_reply(replaces.error());
      f.replaces = *replaces;
      // Answers with the id alone, which the client needs to ask for upload addresses; the full
      // node comes from the "complete" action.
      auto id = store_.create_file(email, f);
      if (!id) return error_reply(id.error());
      nlohmann::ordered_json j;
      j["id"] = *id;
      return json_reply(j);
    }
    // Only trash and purge are left at this point, and both take the same body.
    auto ids = read_ids(*body);
    if (!ids) return error_reply(ids.error());
    auto done = what == "trash" ? store_.trash(email, *ids) : store_.purge(email, *ids);
    if (!done) return error_reply(done.error());
    return empty_reply(204);
  }

  // /api/v1/nodes/{id}[/action]
  const std::string_view id = what;
  if (!is_node_id(id)) return error_reply(not_found("There is no such item."));
  if (seg.size() == 4) {
    if (in.method != "PATCH") return method_not_allowed();
    auto body = json_body(in);
    if (!body) return error_reply(body.error());
    auto meta = opt_string(*body, "meta");
    if (!meta) return error_reply(meta.error());
    auto parent = opt_parent(*body, "parent_id");
    if (!parent) return error_reply(parent.error());
    // Unlike creation, this passes both levels of parent on, so the store can tell a parent_id
    // that was not sent from one sent empty.
    return node_reply(store_.patch(email, id, *meta, *parent));
  }
  if (seg.size() != 5) return no_endpoint();
  const std::string_view action = seg[4];
  // The action is checked before the method: an unknown action is a 404 with any method, a known
  // one sent with anything but POST a 405.
  const bool known_action = action == "upload-url" || action == "download-urls" || action == "complete" ||
                            action == "thumb" || action == "replace";
  if (!known_action) return no_endpoint();
  if (in.method != "POST") return method_not_allowed();
  // These two read the body themselves, so they leave before it is parsed below.
  if (action == "upload-url") return upload_url(email, id, in);
  if (action == "download-urls") return download_urls(email, id, in);
  // "complete" uses no member of it, yet a body that does not parse is still refused before the
  // store is touched.
  auto body = json_body(in);
  if (!body) return error_reply(body.error());
  if (action == "complete") return node_reply(store_.complete(email, id));
  if (action == "thumb") {
    auto size = req_u64(*body, "size");
    if (!size) return error_reply(size.error());
    auto done = store_.confirm_thumb(email, id, *size);
    if (!done) return error_reply(done.error());
    return empty_reply(204);
  }
  // Only "replace" is left here.
  auto base_seq = req_u64(*body, "base_seq");
  if (!base_seq) return error_reply(base_seq.error());
  auto from = req_string(*body, "from");
  if (!from) return error_reply(from.error());
  return node_reply(store_.replace(email, id, *base_seq, *from));
}

Reply Api::upload_url(const std::string& email, std::string_view id, const Incoming& in) {
  auto body = json_body(in);
  if (!body) return error_reply(body.error());
  const bool has_index = body->contains("index");
  const bool has_thumb = body->contains("thumb");
  // Either end alone counts as a range, so {"from": 3} passes the test below and batch() then
  // names the missing "to".
  const bool has_range = body->contains("from") || body->contains("to");
  // Counts the forms by presence, not by value: {} gives 0 and {"index": 0, "thumb": true} gives
  // 2, and both are refused.
  if (int(has_index) + int(has_thumb) + int(has_range) != 1)
    return error_reply(bad_request("send exactly one of \"index\", \"from\"/\"to\" or \"thumb\""));
  const auto now = clock_.now();
  if (has_thumb) {
    auto thumb = req_bool(*body, "thumb");
    if (!thumb) return error_reply(thumb.error());
    if (!*thumb) return error_reply(bad_request("member \"thumb\" must be true"));
    // The store is asked now, while the account is known: the request that later uses the address
    // reaches blob() without an email.
    if (auto ok = store_.check_thumb_target(email, id); !ok) return error_reply(ok.error());
    return json_reply(transfers_.target(id, "thumb", Direction::Up, now));
  }
  if (has_index) {
    auto index = req_u64(*body, "index");
    if (!index) return error_reply(index.error());
    if (auto ok = store_.check_upload(email, id, *index); !ok) return error_reply(ok.error());
    return json_reply(transfers_.target(id, std::to_string(*index), Direction::Up, now));
  }
  return batch(email, id, *body, Direction::Up);
}

Reply Api::download_urls(const std::string& email, std::string_view id, const Incoming& in) {
  auto body = json_body(in);
  if (!body) return error_reply(body.error());
  return batch(email, id, *body, Direction::Down);
}

Reply Api::batch(const std::string& email, std::string_view id, const nlohmann::json& body,
                 Direction dir) {
  // One copy serves the whole batch, so a switch made meanwhile cannot change the limit halfway
  // through the list.
  const auto settings = transfers_.settings();
  // Tested before any member is read, and answered in plain text, unlike the JSON errors
  // elsewhere.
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
  if (auto ok = store_.check_batch(email, id, *from, *to, dir); !ok)
    return error_reply(ok.error());
  const auto now = clock_.now();
  nlohmann::ordered_json urls = nlohmann::ordered_json::array();
  // Both ends are included: from 2 to 4 gives three addresses, all made for the same moment.
  for (std::uint64_t i = *from; i <= *to; ++i) {
    // A limit shortens the list without an error: from 0 to 9 with a limit of 4 yields indexes 0
    // to 3, and the client must ask again from 4. Without a limit the whole range is given.
    if (settings.batch_limit && urls.size() >= *settings.batch_limit) break;
    auto t = transfers_.target(id, std::to_string(i), dir, now);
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

Reply Api::blob(const std::optional<std::string>& email, std::string_view id, std::string_view part,
                Incoming& in) {
  const bool thumb = part == "thumb";
  // Set exactly when the part is not "thumb", which is why the calls below may dereference it in
  // their chunk branch.
  std::optional<std::uint64_t> index;
  if (!thumb) {
    index = parse_decimal(part);
    if (!index) return error_reply(bad_request("a chunk index must be a decimal number"));
  }
  if (in.method == "PUT") {
    // Empties in.body, so nothing may read it after this; serve() copies what it logs before
    // calling handle().
    auto done = thumb ? store_.put_thumb(email, id, std::move(in.body))
                      : store_.put_chunk(email, id, *index, std::move(in.body));
    if (!done) return error_reply(done.error());
    return empty_reply(204);
  }
  if (in.method != "GET") return method_not_allowed();
  auto bytes = thumb ? store_.get_thumb(email, id) : store_.get_chunk(email, id, *index);
  if (!bytes) return error_reply(bytes.error());
  Reply r;
  r.content_type = "application/octet-stream";
  // A shared pointer to the bytes, which send() holds on to until the answer has been written.
  r.blob = std::move(*bytes);
  return r;
}

Reply Api::presigned(std::string_view token, Incoming& in) {
  // Judged by the server's own clock, so advance_clock() can make an address run out without
  // waiting.
  auto grant = transfers_.verify(token, clock_.now());
  if (!grant) return error_reply(grant.error());
  const Direction wanted = in.method == "PUT" ? Direction::Up : Direction::Down;
  // An address made for reading cannot be used to write, nor the other way round.
  if (grant->dir != wanted)
    return error_reply(failure(403, "forbidden", "This transfer address is for the other direction."));
  // node and part come from the grant, not from the request, so an address opens just the one item
  // it was made for; its part is "thumb" or a decimal index, the two forms blob() reads.
  return blob(std::nullopt, grant->node, grant->part, in);
}

}  // namespace sarvo::testserver
