// The libcurl agent with its pool of easy handles, the plain-http guard and
// request sending.
#include "core/src/http_agent.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/src/invariant.h"
#include "platform/env.h"

namespace sarvo::core {

namespace {

constexpr long kConnectTimeoutSecs = 15;
constexpr long kStallSecs = 90;  // read or write making no progress this long fails the call
constexpr long kMaxRedirects = 5;
constexpr std::size_t kMaxIdleHandles = 16;
constexpr int kPollSliceMs = 1000;
constexpr const char* kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";

CURLcode global_init_result() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

std::string env_or_empty(const char* name) { return platform::get_env(name).value_or(""); }

// Handles are lent out one per request and given back afterwards. Each easy
// handle lives in a multi handle of its own, which holds its connection, DNS
// and TLS-session caches, so a returned handle carries its live connection to
// the next request that takes it.
struct CurlPair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The start of the last address checked on it (see origin_of), and whether it
  // was plain http: the next request mostly goes to the same place.
  std::string checked_origin;
  bool checked_plain = false;
  std::thread::id last_user;  // the thread that gave it back last
};

void free_pair(CurlPair p) {
  if (p.easy) curl_easy_cleanup(p.easy);
  if (p.multi) curl_multi_cleanup(p.multi);
}

CurlPair new_pair() {
  CurlPair p;
  p.multi = curl_multi_init();
  p.easy = curl_easy_init();
  if (!p.multi || !p.easy) {
    free_pair(p);
    return {};
  }
  // One transfer at a time per pair: a second connection is never opened for it.
  curl_multi_setopt(p.multi, CURLMOPT_MAXCONNECTS, 1L);
  return p;
}

}  // namespace

struct HttpAgent {
  HttpAgent() {
    if (global_init_result() != CURLE_OK) fail_invariant("TLS backend init");
    const auto* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !(info->features & CURL_VERSION_SSL) || !info->ssl_version) fail_invariant("TLS backend init");
    CurlPair first = new_pair();
    if (!first.easy) fail_invariant("TLS backend init");
    idle_.push_back(first);
    ca_file = env_or_empty("SSL_CERT_FILE");
    // A proxy from the environment never sees loopback traffic; the user's own
    // exceptions still apply.
    no_proxy = kLoopbackNoProxy;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      const auto extra = env_or_empty(name);
      if (!extra.empty()) {
        no_proxy += "," + extra;
        break;
      }
    }
  }
  ~HttpAgent() {
    for (CurlPair p : idle_) free_pair(p);
  }
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // A pair whose easy handle has every option reset (its caches kept), or an
  // empty pair when none can be made. A thread gets back the pair it gave back
  // last when that one is idle: a pair that moves between threads brings
  // little of its handle and connection state with it in the processor's
  // caches, which cost several microseconds a request.
  CurlPair take() {
    CurlPair p;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        const auto me = std::this_thread::get_id();
        auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                               [&](const CurlPair& q) { return q.last_user == me; });
        const auto at = it == idle_.rend() ? idle_.end() - 1 : std::next(it).base();
        p = std::move(*at);
        idle_.erase(at);
      }
    }
    if (p.easy) {
      curl_easy_reset(p.easy);
      return p;
    }
    return new_pair();
  }

  void give_back(CurlPair p) {
    p.last_user = std::this_thread::get_id();
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(p);
        return;
      }
    }
    free_pair(p);
  }

  std::string ca_file;   // set once; empty = the system store only
  std::string no_proxy;  // set once
  std::atomic<std::uint64_t> connections{0};

 private:
  std::mutex mu_;
  std::vector<CurlPair> idle_;  // guarded by mu_
};

namespace {

struct HandleLease {
  HttpAgent& agent;
  CurlPair pair;
  ~HandleLease() {
    if (pair.easy) agent.give_back(pair);
  }
};

// Runs the easy handle's transfer to its end on its own multi handle, sleeping
// in the system's poll whenever curl waits for the network.
CURLcode run_transfer(CurlPair& p) {
  if (curl_multi_add_handle(p.multi, p.easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(p.multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int queued = 0;
      result = CURLE_RECV_ERROR;
      while (CURLMsg* msg = curl_multi_info_read(p.multi, &queued))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == p.easy) result = msg->data.result;
      break;
    }
    if (curl_multi_poll(p.multi, nullptr, 0, kPollSliceMs, nullptr) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  curl_multi_remove_handle(p.multi, p.easy);
  return result;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

struct UrlHandle {
  CURLU* url = curl_url();
  ~UrlHandle() { curl_url_cleanup(url); }
  std::string part(CURLUPart which) const {
    char* out = nullptr;
    if (curl_url_get(url, which, &out, 0) != CURLUE_OK || !out) return {};
    std::string text(out);
    curl_free(out);
    return text;
  }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool parse_hex_group(std::string_view g, unsigned& value) {
  if (g.empty() || g.size() > 4) return false;
  value = 0;
  for (char c : g) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                                                              : -1;
    if (d < 0) return false;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return true;
}

std::optional<std::vector<unsigned>> hex_groups(std::string_view s) {
  std::vector<unsigned> out;
  if (s.empty()) return out;
  while (true) {
    const auto colon = s.find(':');
    unsigned v = 0;
    if (!parse_hex_group(s.substr(0, colon), v)) return std::nullopt;
    out.push_back(v);
    if (colon == std::string_view::npos) return out;
    s.remove_prefix(colon + 1);
  }
}

// ::1 in any of its spellings; anything else (mapped forms, zones) is not loopback.
bool is_ipv6_loopback(std::string_view s) {
  std::vector<unsigned> full;
  const auto gap = s.find("::");
  if (gap == std::string_view::npos) {
    auto groups = hex_groups(s);
    if (!groups || groups->size() != 8) return false;
    full = *groups;
  } else {
    auto head = hex_groups(s.substr(0, gap));
    auto tail = hex_groups(s.substr(gap + 2));
    if (!head || !tail || head->size() + tail->size() > 7) return false;
    full = *head;
    full.resize(8 - tail->size(), 0);
    full.insert(full.end(), tail->begin(), tail->end());
  }
  for (std::size_t i = 0; i < 7; ++i)
    if (full[i] != 0) return false;
  return full[7] == 1;
}

bool is_ipv4_loopback(std::string_view s) {
  int parts = 0;
  unsigned first = 0;
  while (true) {
    const auto dot = s.find('.');
    const auto part = s.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    unsigned v = 0;
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

bool is_loopback_host(std::string_view host) {
  const auto h = lower(host);
  if (h == "localhost") return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']')
    return is_ipv6_loopback(std::string_view(h).substr(1, h.size() - 2));
  return is_ipv4_loopback(h);
}

// Checks an absolute request address; on success tells whether it is plain http.
std::expected<bool, ApiError> check_address(const std::string& address) {
  // A fresh handle: one that held an address would resolve this one against it.
  UrlHandle u;
  if (!u.url) return std::unexpected(ApiError::transport("out of memory"));
  const auto rc = curl_url_set(u.url, CURLUPART_URL, address.c_str(), 0);
  if (rc != CURLUE_OK) return std::unexpected(ApiError::transport(curl_url_strerror(rc)));
  const auto scheme = u.part(CURLUPART_SCHEME);
  if (scheme == "https") return false;
  if (scheme != "http")
    return std::unexpected(
        ApiError::transport(fmt::format("unsupported address scheme \"{}\"", scheme)));
  const auto host = u.part(CURLUPART_HOST);
  if (!is_loopback_host(host))
    return std::unexpected(ApiError::transport(fmt::format(
        "refusing to send credentials over plain http to {}; use an https:// address", host)));
  return true;
}

// The scheme and authority of an http or https address with the "/" that ends
// them, when the rest holds only printable characters (which cannot make the
// whole fail to parse nor move where the authority ends); else empty. Two
// addresses with the same such start go to the same place.
std::string_view origin_of(std::string_view address) {
  constexpr std::size_t kLongest = 64 * 1024;
  std::size_t after_scheme = 0;
  if (address.starts_with("http://")) after_scheme = 7;
  else if (address.starts_with("https://")) after_scheme = 8;
  else return {};
  const auto slash = address.find('/', after_scheme);
  if (slash == std::string_view::npos || address.size() > kLongest) return {};
  for (const char c : address.substr(slash))
    if (c <= ' ' || c >= 0x7f) return {};
  return address.substr(0, slash + 1);
}

// check_address, skipping the parse when the address starts as the last one
// checked on this pair did.
std::expected<bool, ApiError> check_address_on(CurlPair& pair, const std::string& address) {
  const auto origin = origin_of(address);
  if (!origin.empty() && origin == pair.checked_origin) return pair.checked_plain;
  auto plain = check_address(address);
  if (plain && !origin.empty()) {
    pair.checked_origin.assign(origin);
    pair.checked_plain = *plain;
  }
  return plain;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

constexpr long kReceiveBufferBytes = 512L * 1024;
constexpr long kSendBufferBytes = 1024L * 1024;

struct Transfer {
  std::string* body = nullptr;  // where the answer goes
  std::uint64_t max_bytes = 0;
  bool too_long = false;
  bool reserved = false;
  CURL* handle = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;
  const std::function<void(std::uint64_t, std::uint64_t)>* on_progress = nullptr;
  bool report_upload = false;
  std::uint64_t last_done = std::numeric_limits<std::uint64_t>::max();
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t->max_bytes - t->body->size()) {
    t->too_long = true;
    return 0;  // aborts the transfer
  }
  if (!t->reserved) {
    t->reserved = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && static_cast<std::uint64_t>(length) <= t->max_bytes)
      t->body->reserve(static_cast<size_t>(length));
  }
  t->body->append(data, n);
  return n;
}

int on_transfer_info(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                     curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->load()) {
    t->cancelled = true;
    return 1;  // aborts the transfer
  }
  if (t->on_progress && *t->on_progress) {
    const auto done = static_cast<std::uint64_t>(t->report_upload ? ulnow : dlnow);
    const auto total = static_cast<std::uint64_t>(t->report_upload ? ultotal : dltotal);
    if (done != t->last_done) {
      t->last_done = done;
      (*t->on_progress)(done, total);
    }
  }
  return 0;
}

std::string with_query(std::string url,
                       const std::vector<std::pair<std::string, std::string>>& query, CURL* h) {
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : query) {
    char* n = curl_easy_escape(h, name.data(), static_cast<int>(name.size()));
    char* v = curl_easy_escape(h, value.data(), static_cast<int>(value.size()));
    url += sep;
    url += n ? n : "";
    url += '=';
    url += v ? v : "";
    curl_free(n);
    curl_free(v);
    sep = '&';
  }
  return url;
}

// A request whose own headers hold a line break is refused before anything is sent.
std::expected<void, ApiError> check_request(const HttpRequest& request) {
  if (request.cancel && request.cancel->load())
    return std::unexpected(ApiError::transport("cancelled"));
  for (const auto& [name, value] : request.headers)
    if (has_line_break(name) || has_line_break(value))
      return std::unexpected(
          ApiError::transport(fmt::format("header {} holds a line break", name)));
  return {};
}

// What goes out after the headers: a body is sent for every method but GET
// and HEAD, empty when the request gives none.
struct OutgoingBody {
  bool sent = false;
  const char* data = "";
  std::size_t size = 0;
};

OutgoingBody outgoing_body(const HttpRequest& request) {
  OutgoingBody body;
  body.sent = request.body.has_value() || !request.body_bytes.empty() ||
              (request.method != "GET" && request.method != "HEAD");
  if (request.body) {
    body.data = request.body->data();
    body.size = request.body->size();
  } else if (!request.body_bytes.empty()) {
    body.data = reinterpret_cast<const char*>(request.body_bytes.data());
    body.size = request.body_bytes.size();
  }
  return body;
}

// The request's headers plus those a body needs; false when out of memory.
[[nodiscard]] bool add_request_headers(HeaderList& headers, const HttpRequest& request,
                                       const OutgoingBody& body) {
  bool headers_ok = true;
  for (const auto& [name, value] : request.headers) headers_ok &= headers.add(name + ": " + value);
  if (body.sent) {
    // Without a type a body goes out as a form, which servers treat differently.
    std::string type = request.content_type;
    if (type.empty()) type = request.body ? "application/json" : "application/octet-stream";
    headers_ok &= headers.add("Content-Type: " + type);
    // Large bodies would otherwise wait for a "100 Continue" first.
    headers_ok &= headers.add("Expect:");
  }
  return headers_ok;
}

// The address, limits, proxy, TLS store, headers, buffers and callbacks of one
// transfer. `plain` tells whether the address is plain http.
void set_transfer_options(CURL* h, const HttpAgent& agent, const HttpRequest& request,
                          const std::string& url, bool plain, char* error, const HeaderList& headers,
                          Transfer& t) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leads from TLS to plain http; plain http is only for loopback.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, plain ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSecs);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSecs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, agent.no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "sarvo");
  if (!agent.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, agent.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  // Larger socket reads and writes than curl's defaults (16 and 64 KiB): a
  // chunk then moves in a few hundred system calls instead of thousands. curl
  // allocates the receive buffer anew for every transfer, so only a download
  // into a reused buffer (a chunk) asks for the large one; API answers are small.
  if (request.body_into) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferBytes);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::uint64_t>(
                       request.max_response_bytes, std::numeric_limits<curl_off_t>::max())));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
}

void set_method_options(CURL* h, const HttpRequest& request, const OutgoingBody& body) {
  if (body.sent) {
    // The borrowed bytes are sent from where they are: no copy of a chunk.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data);
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
}

void count_connections(HttpAgent& agent, CURL* h) {
  long connects = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
    agent.connections += static_cast<std::uint64_t>(connects);
}

// Why a transfer that did not end well failed, in the text the caller shows.
ApiError transfer_failure(CURLcode rc, const Transfer& t, const char* error, const HttpRequest& request) {
  if (t.cancelled) return ApiError::transport("cancelled");
  if (t.too_long || rc == CURLE_FILESIZE_EXCEEDED)
    return ApiError::transport(
        fmt::format("the answer is longer than {} bytes", request.max_response_bytes));
  std::string text = error;
  if (text.empty()) text = curl_easy_strerror(rc);
  return ApiError::transport(std::move(text));
}

// The status and body of a finished transfer. An error answer read into the
// caller's buffer is copied into the response too, for the error text.
std::expected<HttpResponse, ApiError> finished_response(CURL* h, const HttpRequest& request,
                                                        std::string own_body) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status <= 0 || status > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(ApiError::transport(fmt::format("invalid HTTP status {}", status)));
  HttpResponse response{static_cast<std::uint16_t>(status), std::move(own_body)};
  if (request.body_into && status >= 400) response.body = *request.body_into;
  return response;
}

std::expected<HttpResponse, ApiError> perform(HttpAgent& agent, const HttpRequest& request) {
  if (auto checked = check_request(request); !checked) return std::unexpected(std::move(checked.error()));

  HandleLease lease{agent, agent.take()};
  CURL* h = lease.pair.easy;
  if (!h) return std::unexpected(ApiError::transport("out of memory"));

  const std::string url = with_query(request.url, request.query, h);
  auto plain = check_address_on(lease.pair, url);
  if (!plain) return std::unexpected(std::move(plain.error()));

  const OutgoingBody body = outgoing_body(request);
  HeaderList headers;
  if (!add_request_headers(headers, request, body))
    return std::unexpected(ApiError::transport("out of memory"));

  std::string own_body;
  Transfer t;
  t.body = request.body_into ? request.body_into : &own_body;
  t.body->clear();
  t.max_bytes = request.max_response_bytes;
  t.handle = h;
  t.cancel = request.cancel;
  t.on_progress = &request.on_progress;
  t.report_upload = body.sent && body.size > 0;
  std::array<char, CURL_ERROR_SIZE> error{};
  set_transfer_options(h, agent, request, url, *plain, error.data(), headers, t);
  set_method_options(h, request, body);

  const CURLcode rc = run_transfer(lease.pair);
  count_connections(agent, h);
  if (rc != CURLE_OK) return std::unexpected(transfer_failure(rc, t, error.data(), request));
  return finished_response(h, request, std::move(own_body));
}

}  // namespace

ApiClient new_api_client(std::string base_url) {
  return ApiClient{std::move(base_url), std::nullopt, std::make_shared<HttpAgent>()};
}

ApiClient with_token(const ApiClient& client, std::string token) {
  return ApiClient{client.base_url, std::move(token), client.agent};
}

std::uint64_t agent_connections(const ApiClient& client) {
  return client.agent ? client.agent->connections.load() : 0;
}

std::string api_url(const ApiClient& client, std::string_view path) {
  std::string_view base = client.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

HttpRequest with_bearer(const ApiClient& client, HttpRequest request) {
  if (client.token) request.headers.emplace_back("Authorization", "Bearer " + *client.token);
  return request;
}

std::expected<HttpResponse, ApiError> send_request(const ApiClient& client,
                                                   const HttpRequest& request) {
  if (!client.agent) return std::unexpected(ApiError::transport("client has no HTTP agent"));
  auto response = perform(*client.agent, request);
  if (!response) return response;
  if (response->status >= 400)
    return std::unexpected(to_api_error(response->status, response->body));
  return response;
}

}  // namespace sarvo::core
