#include "testserver/server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/core.h>
#include <httplib.h>

#include "core/src/crypto.h"
#include "testserver/blobs.h"
#include "testserver/control.h"
#include "testserver/persist.h"
#include "testserver/routes.h"
#include "testserver/store.h"
#include "testserver/transfer.h"

namespace sarvo::testserver {
namespace {

constexpr std::size_t kPayloadLimit = 8388636;  // an 8 MiB chunk and its 28 bytes
constexpr std::size_t kKeepAliveRequests = 1000;
constexpr auto kKeepAliveIdle = std::chrono::seconds(10);
constexpr auto kIoTimeout = std::chrono::seconds(95);  // longer than a client's 90 s stall limit
// A body declared longer than the limit is still read and thrown away, so that its
// sender gets a clean 413; one declared longer than this is refused unread.
constexpr std::uint64_t kDrainLimit = 64ull << 20;

Failure payload_too_large() {
  return failure(413, "payload_too_large", fmt::format("A request body may be at most {} bytes.", kPayloadLimit));
}

class GuardedStream;

// What a handler may ask of the connection it runs on (plain HTTP only).
struct Connection {
  std::size_t served = 0;  // requests answered before the current one
  bool drop = false;  // write nothing more and close
  bool close_after = false;  // close once this answer is out
  std::optional<Failure> refused;  // the body's declared length is refused before reading
  std::optional<std::string> accept_encoding;  // taken off the request (answers are never compressed)
  GuardedStream* stream = nullptr;  // what the request is read from
};
thread_local Connection* tl_connection = nullptr;

// The first value of a header and how many times it came. The library's own
// lookups call the C library's tolower() for each character of each name they
// compare, which added up to a few microseconds a request.
struct SeenHeader {
  const std::string* first = nullptr;
  std::size_t count = 0;
};
SeenHeader find_header(const httplib::Headers& headers, std::string_view name) {
  SeenHeader seen;
  for (const auto& [k, v] : headers) {
    if (!same_header_name(k, name)) continue;
    if (!seen.first) seen.first = &v;
    ++seen.count;
  }
  return seen;
}

// The library's own test, on the first Content-Type, without its lookup.
bool is_multipart(const httplib::Request& req) {
  const auto type = find_header(req.headers, "Content-Type");
  return type.first && type.first->starts_with("multipart/form-data");
}

// Forwards to the socket stream, but writes nothing once the handler asked for a
// drop. Reads go through a large buffer: the library reads bodies in 4 KiB steps,
// which would otherwise cost one system call each. Writes are gathered and sent
// when the answer is complete (or before the next read, or once much is
// waiting): the library writes the head and the body of an answer apart, and a
// client woken by the head alone must be woken again for the body.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(httplib::Stream& inner, Connection& conn) : inner_(inner), conn_(conn), buf_(kReadBuffer) {}
  [[nodiscard]] bool buffered() const { return pos_ < end_; }
  bool is_readable() const override { return buffered() || inner_.is_readable(); }
  bool is_writable() const override { return !conn_.drop && inner_.is_writable(); }
  ssize_t read(char* ptr, size_t size) override {
    if (!flush()) return -1;
    if (!buffered()) {
      if (size >= buf_.size()) return receive(ptr, size);
      const ssize_t n = receive(buf_.data(), buf_.size());
      if (n <= 0) return n;
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(size, end_ - pos_);
    std::memcpy(ptr, buf_.data() + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }
  // Reads exactly `size` bytes of a body into `ptr`: what is buffered, then the
  // rest straight from the socket in large reads, with no copy in between.
  // False when the peer closed or sent nothing for the read time-out.
  bool read_exactly(char* ptr, std::size_t size) {
    const std::size_t have = std::min(size, end_ - pos_);
    if (have > 0) std::memcpy(ptr, buf_.data() + pos_, have);
    pos_ += have;
    for (std::size_t done = have; done < size;) {
      const ssize_t n = ::recv(inner_.socket(), ptr + done, size - done, MSG_WAITALL);
      if (n > 0) done += static_cast<std::size_t>(n);
      else if (n < 0 && errno == EINTR) continue;
      else return false;
    }
    return true;
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (conn_.drop) return -1;
    if (out_.size() + size > kWriteGather && !flush()) return -1;
    if (size >= kWriteGather) return send_some(ptr, size);
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  // Sends what was gathered (all of it taken before any drop); false when the
  // connection failed.
  bool flush() {
    if (out_.empty()) return true;
    std::size_t done = 0;
    while (done < out_.size()) {
      const ssize_t n = send_some(out_.data() + done, out_.size() - done);
      if (n <= 0) {
        out_.clear();
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    out_.clear();
    return true;
  }
  // The peer's and our own address do not change on one connection: asked once.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (!remote_) {
      remote_.emplace();
      inner_.get_remote_ip_and_port(remote_->first, remote_->second);
    }
    ip = remote_->first;
    port = remote_->second;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (!local_) {
      local_.emplace();
      inner_.get_local_ip_and_port(local_->first, local_->second);
    }
    ip = local_->first;
    port = local_->second;
  }
  socket_t socket() const override { return inner_.socket(); }

 private:
  // The library's own stream asks poll() whether the socket is ready before every
  // read and write; what is there already is taken (and sent) without that
  // call, and only a socket that must be waited for goes through its time-outs.
  ssize_t receive(char* ptr, std::size_t size) {
    for (;;) {
      const ssize_t n = ::recv(inner_.socket(), ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return inner_.read(ptr, size);
      return -1;
    }
  }
  ssize_t send_some(const char* ptr, std::size_t size) {
    for (;;) {
      const ssize_t n = ::send(inner_.socket(), ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return inner_.write(ptr, size);
      return -1;
    }
  }

  static constexpr std::size_t kReadBuffer = 256 * 1024;
  static constexpr std::size_t kWriteGather = 256 * 1024;
  httplib::Stream& inner_;
  Connection& conn_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  std::string out_;
  mutable std::optional<std::pair<std::string, int>> remote_, local_;
};

// Plain HTTP with its own connection loop, so that a handler can end the
// connection without an answer (the library has no other way to drop one).
class PlainServer final : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    // Bodies read straight from the socket wait at most this long for more bytes.
    const timeval stall{static_cast<time_t>(kIoTimeout.count()), 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
    Connection conn;
    tl_connection = &conn;
    const bool ok = httplib::detail::process_client_socket(
        sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
        [&](httplib::Stream& strm) {
          GuardedStream guarded(strm, conn);
          conn.stream = &guarded;
          bool ret = false;
          for (std::size_t left = kKeepAliveRequests; left > 0; --left) {
            if (!guarded.buffered() && !wait_for_request(sock)) break;
            bool closed = false;
            ret = process_request(guarded, left == 1, closed, [&](httplib::Request& req) {
              conn.accept_encoding.reset();
              if (const auto accept = find_header(req.headers, "Accept-Encoding"); accept.first) {
                conn.accept_encoding = *accept.first;
                req.headers.erase("Accept-Encoding");
              }
              refuse_absurd_length(req, conn);
            });
            if (!guarded.flush()) ret = false;
            if (!ret || closed || conn.drop || conn.close_after) break;
            ++conn.served;
          }
          return ret;
        });
    tl_connection = nullptr;
    httplib::detail::close_socket(sock);
    return ok;
  }

  // A length that is not a number, or far too large to be worth reading: the
  // request goes on without a body, answered with the refusal, then the
  // connection closes (what was sent of the body is never read).
  static void refuse_absurd_length(httplib::Request& req, Connection& conn) {
    conn.refused.reset();
    const auto length = find_header(req.headers, "Content-Length");
    if (!length.first) return;
    const auto declared = parse_decimal(*length.first);
    if (!declared) conn.refused = bad_request("The Content-Length header is not a number.");
    else if (*declared > kDrainLimit) conn.refused = payload_too_large();
    if (!conn.refused) return;
    for (const char* h : {"Content-Length", "Transfer-Encoding", "Expect"}) req.headers.erase(h);
    req.headers.emplace("Content-Length", "0");
  }

  // Waits for the next request in short slices, so that stop() is never held up
  // by an idle kept-alive connection.
  bool wait_for_request(socket_t sock) const {
    const auto until = std::chrono::steady_clock::now() + kKeepAliveIdle;
    while (svr_sock_ != INVALID_SOCKET) {
      if (httplib::detail::process_client_socket(sock, 0, 100000, 0, 0,
                                                 [](httplib::Stream& s) { return s.is_readable(); }))
        return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
    return false;
  }
};

// The declared length of a body sent as it is (no transfer or content coding),
// when it is within the limit; anything else is left to the library's reader.
std::optional<std::size_t> plain_body_length(const httplib::Request& req) {
  const auto length = find_header(req.headers, "Content-Length");
  if (length.count != 1 || find_header(req.headers, "Transfer-Encoding").first ||
      find_header(req.headers, "Content-Encoding").first)
    return std::nullopt;
  const auto declared = parse_decimal(*length.first);
  if (!declared || *declared > kPayloadLimit) return std::nullopt;
  return static_cast<std::size_t>(*declared);
}

bool is_loopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

std::string fault_name(FaultKind k) {
  switch (k) {
    case FaultKind::Status: return "status";
    case FaultKind::RawBody: return "raw";
    case FaultKind::Drop: return "drop";
    case FaultKind::Cut: return "cut";
    case FaultKind::Delay: return "delay";
  }
  return "status";
}

std::multimap<std::string, std::string> parse_query(std::string_view raw) {
  std::multimap<std::string, std::string> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = std::string(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    out.emplace(httplib::detail::decode_url(key, true), httplib::detail::decode_url(value, true));
  }
  return out;
}

double unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

template <class T>
std::expected<T, std::string> plain(Outcome<T> r) {
  if (!r) return std::unexpected(r.error().message);
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

}  // namespace

struct TestServer::Impl {
  ServerOptions options;
  std::array<std::uint8_t, 32> secret{};
  Clock clock;
  std::unique_ptr<BlobStore> blobs;
  ChunkBuffers chunk_buffers{kPayloadLimit};
  std::unique_ptr<Store> store;
  std::unique_ptr<Transfers> transfers;
  std::unique_ptr<StateWriter> writer;  // with --data; stopped before the store goes
  Modes modes;
  RequestLog log;
  FaultTable faults;
  IssuedCodes codes;
  std::unique_ptr<Api> api;
  std::unique_ptr<ControlRoutes> control;

  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  int port = 0;
  std::string scheme = "http";

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;  // guarded by stop_mu
  std::once_flag stopped;
  std::atomic<bool> listen_done{false};
  std::atomic<std::uint64_t> served{0};
  std::atomic<std::uint64_t> handler_ns{0};

  std::string origin() const {
    const bool v6 = options.host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}", scheme, v6 ? "[" : "", options.host, v6 ? "]" : "", port);
  }

  // Sleeps, but not past stop().
  void pause(std::chrono::milliseconds d) {
    std::unique_lock lock(stop_mu);
    stop_cv.wait_for(lock, d, [this] { return stopping; });
  }

  void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  void send(httplib::Response& res, Reply reply, std::optional<std::uint64_t> cut);
};

void TestServer::Impl::serve(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader* reader) {
  struct Timed {
    Impl& impl;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Timed() {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      impl.handler_ns.fetch_add(static_cast<std::uint64_t>(ns.count()), std::memory_order_relaxed);
      impl.served.fetch_add(1, std::memory_order_relaxed);
    }
  } timed{*this};
  Incoming in;
  in.method = req.method;
  in.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) in.raw_query = req.target.substr(q + 1);
  in.query = parse_query(in.raw_query);
  for (const auto& [k, v] : req.headers) {
    // The library files the peer's addresses among the headers; no client sent those.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    in.headers.emplace_back(k, v);
  }
  if (tl_connection && tl_connection->accept_encoding)
    in.headers.emplace_back("Accept-Encoding", *tl_connection->accept_encoding);
  if (const auto auth = find_header(req.headers, "Authorization"); auth.first) in.authorization = *auth.first;
  bool multipart = false;
  bool unread = false;
  if (reader) {
    if (is_multipart(req)) {
      multipart = true;
      unread = !(*reader)([](const httplib::MultipartFormData&) { return true; },
                          [](const char*, size_t) { return true; });
    } else if (auto length = plain_body_length(req); length && tl_connection && tl_connection->stream) {
      // The usual case (a length, no coding): the body goes from the socket
      // into its own buffer, which for a full chunk is one made ready ahead.
      const std::size_t n = *length;
      if (n == kPayloadLimit) in.body = chunk_buffers.take();
      // Reserved first: resizing past the capacity may hand the callback a
      // larger size than asked for with this standard library.
      in.body.reserve(n);
      bool whole = true;
      in.body.resize_and_overwrite(n, [&](char* p, std::size_t) {
        whole = tl_connection->stream->read_exactly(p, n);
        return whole ? n : 0;
      });
      unread = !whole;
    } else {
      const auto declared = req.get_header_value_count("Content-Length")
                                ? std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10)
                                : 0ull;
      in.body.reserve(static_cast<std::size_t>(std::min<unsigned long long>(declared, kPayloadLimit)));
      unread = !(*reader)([&in](const char* data, size_t len) {
        in.body.append(data, len);
        return true;
      });
    }
  } else {
    in.body = req.body;
  }

  if (tl_connection && tl_connection->refused) {
    unread = true;
    tl_connection->close_after = true;
  }
  if (unread) {
    // Too large (the library has skipped it), cut off by the client, or refused unread.
    const Failure why = tl_connection && tl_connection->refused ? *tl_connection->refused
                        : res.status == 413                     ? payload_too_large()
                                                                : bad_request("The request body could not be read.");
    const int status = why.status;
    auto reply = error_reply(why);
    if (options.test_control) {
      RequestRecord rec;
      rec.method = in.method;
      rec.path = in.path;
      rec.query = in.raw_query;
      rec.headers = in.headers;
      rec.authorization = in.authorization;
      rec.status = status;
      rec.time = unix_now();
      log.add(std::move(rec));
    }
    send(res, std::move(reply), std::nullopt);
    return;
  }

  if (in.path == "/__test" || in.path.starts_with("/__test/")) {
    send(res, options.test_control ? control->handle(in) : error_reply(not_found("There is no such endpoint.")),
         std::nullopt);
    return;
  }

  RequestRecord rec;
  if (options.test_control) {
    rec.method = in.method;
    rec.path = in.path;
    rec.query = in.raw_query;
    rec.headers = in.headers;
    rec.authorization = in.authorization;
    rec.body = in.body.substr(0, kLoggedBodyLimit);
    rec.body_size = in.body.size();
    rec.time = unix_now();
  }
  std::optional<Fault> fault;
  if (options.test_control) {
    // libcurl sends a request again by itself, once, when a kept-alive connection
    // closes without a byte of answer; that resend is part of the same drop.
    if (faults.take_resend(in.method, in.path)) fault = Fault::drop(in.method, in.path);
    else fault = faults.take(in.method, in.path);
  }
  Reply reply;
  bool drop = false;
  std::optional<std::uint64_t> cut;
  if (multipart) {
    reply = error_reply(bad_request("multipart bodies are not accepted"));
  } else if (!fault) {
    reply = api->handle(in);
  } else {
    rec.fault = fault_name(fault->kind);
    switch (fault->kind) {
      case FaultKind::Status:
        reply = error_reply(failure(fault->status, fault->error, fault->message));
        break;
      case FaultKind::RawBody:
        reply.status = fault->status;
        reply.content_type = "text/plain";
        reply.body = fault->body;
        break;
      case FaultKind::Delay:
        pause(fault->delay);
        reply = api->handle(in);
        break;
      case FaultKind::Drop:
        if (fault->after) reply = api->handle(in);
        drop = true;
        break;
      case FaultKind::Cut:
        reply = api->handle(in);
        cut = fault->cut_at.value_or(reply.body_size() / 2);
        break;
    }
  }
  if (drop) {
    if (tl_connection) {
      if (tl_connection->served > 0) faults.expect_resend(in.method, in.path);
      tl_connection->drop = true;
      res.status = 500;
    } else {
      cut = 0;  // over TLS: an answer that ends right after its headers
      reply = Reply{};
      reply.body = "x";
    }
  }
  if (options.test_control) {
    rec.status = drop ? 0 : reply.status;
    log.add(std::move(rec));
  }
  if (drop && tl_connection) return;
  send(res, std::move(reply), cut);
}

void TestServer::Impl::send(httplib::Response& res, Reply reply, std::optional<std::uint64_t> cut) {
  res.status = reply.status;
  if (cut) {
    auto body = reply.blob ? reply.blob : std::make_shared<const std::string>(std::move(reply.body));
    const std::size_t claimed = std::max<std::size_t>(body->size(), 1);
    const std::size_t sent = static_cast<std::size_t>(std::min<std::uint64_t>(*cut, claimed - 1));
    res.set_content_provider(claimed, reply.content_type.empty() ? "application/octet-stream" : reply.content_type,
                             [body, sent](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= sent) return false;  // the library then closes the connection
                               return sink.write(body->data() + offset, sent - offset);
                             });
    return;
  }
  if (reply.blob) {
    auto blob = reply.blob;
    res.set_content_provider(blob->size(), reply.content_type,
                             [blob](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(blob->data() + offset, length);
                             });
    return;
  }
  if (reply.content_type.empty() && reply.body.empty()) return;
  res.set_content(reply.body, reply.content_type.empty() ? "text/plain" : reply.content_type);
}

TestServer::TestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestServer::~TestServer() { stop(); }

std::expected<std::unique_ptr<TestServer>, std::string> TestServer::start(ServerOptions options) {
  // Passwords are needed only to derive the keys; none outlives this call.
  struct WipePasswords {
    std::vector<CommandLineAccount>& given_accounts;
    ~WipePasswords() {
      for (auto& given : given_accounts) core::wipe(given.password);
    }
  } wipe_passwords{options.accounts};
  auto impl = std::make_unique<Impl>();
  if (options.tls_cert.has_value() != options.tls_key.has_value())
    return std::unexpected("HTTPS needs both a certificate and a key");
  if (options.test_control && !is_loopback(options.host))
    return std::unexpected("the test control interface is served on a loopback address only");
  std::optional<std::filesystem::path> dir;
  if (options.data_dir) {
    dir = std::filesystem::path(*options.data_dir);
    if (auto ok = prepare_data_dir(*dir); !ok) return std::unexpected(ok.error());
    auto secret = load_or_make_secret(*dir);
    if (!secret) return std::unexpected(secret.error());
    impl->secret = *secret;
  } else {
    core::random_bytes(impl->secret);
  }
  impl->blobs = std::make_unique<BlobStore>(dir ? std::optional(blob_dir(*dir)) : std::nullopt);
  impl->store = std::make_unique<Store>(*impl->blobs, impl->clock, impl->secret);
  // The address key is derived, so one secret serves both uses.
  const auto address_key = hmac_sha256(impl->secret, "transfer-addresses");
  impl->transfers = std::make_unique<Transfers>(address_key);
  if (dir) {
    auto state = read_state(*dir);
    if (!state) return std::unexpected(state.error());
    if (*state) {
      if (auto ok = impl->store->load(**state); !ok) return std::unexpected(ok.error().message);
    }
    // Blobs of uploads the state does not name: a kill came between their
    // writing and the state's, or between the state's and their removal.
    const auto used = impl->store->blob_namespaces();
    for (const auto& ns : impl->blobs->namespaces())
      if (!used.contains(ns)) impl->blobs->remove_namespace(ns);
    Store* store = impl->store.get();
    impl->writer = std::make_unique<StateWriter>(
        *dir,
        [store] { return store->take_snapshot(); },
        [store](const std::vector<std::string>& retired) { store->remove_retired(retired); });
    StateWriter* writer = impl->writer.get();
    store->set_change_listener([writer] { writer->note_change(); });
  }
  for (const auto& given : options.accounts) {
    const auto email = normalise_email(given.email);
    if (impl->store->has_account(email)) {
      auto same = impl->store->password_matches(email, given.password);
      if (!same) return std::unexpected(same.error());
      if (!*same)
        return std::unexpected(
            fmt::format("the account {} is stored already with another password", email));
      continue;  // kept as stored: its keys and files stay usable
    }
    auto codes = impl->store->add_account(given);
    if (!codes) return std::unexpected(codes.error());
    impl->codes.set(email, *codes);
  }
  impl->api = std::make_unique<Api>(*impl->store, *impl->transfers, impl->modes, impl->clock);
  impl->control = std::make_unique<ControlRoutes>(*impl->store, *impl->transfers, impl->modes, impl->log,
                                                  impl->faults, impl->codes, impl->clock);

  if (options.tls_cert) {
    auto tls = std::make_unique<httplib::SSLServer>(options.tls_cert->c_str(), options.tls_key->c_str());
    if (!tls->is_valid()) return std::unexpected("cannot load the TLS certificate and key");
    impl->http = std::move(tls);
    impl->scheme = "https";
  } else {
    impl->http = std::make_unique<PlainServer>();
  }
  auto& http = *impl->http;
  const std::size_t threads = std::max<std::size_t>(options.threads, 4);
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http.set_payload_max_length(kPayloadLimit);
  http.set_keep_alive_max_count(kKeepAliveRequests);
  http.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kKeepAliveIdle).count());
  http.set_read_timeout(kIoTimeout);
  http.set_write_timeout(kIoTimeout);
  http.set_tcp_nodelay(true);
  Impl* self = impl.get();
  if (!options.tls_cert) {
    // Every path goes to serve(), so the usual requests skip the library's
    // routing, which matches each path against a regular expression. A body
    // is then one serve() reads from the connection itself; any other kind of
    // body (coded, multipart, too large) and DELETE, whose body the library
    // reads first, take the routes below.
    http.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
      using Handled = httplib::Server::HandlerResponse;
      if (!tl_connection || !tl_connection->stream) return Handled::Unhandled;
      if (req.method == "GET" || req.method == "HEAD") {
        self->serve(req, res, nullptr);
        return Handled::Handled;
      }
      const bool with_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
      if (!with_body || !plain_body_length(req) || is_multipart(req)) return Handled::Unhandled;
      // Never asked: serve() reads such a body from the connection.
      const httplib::ContentReader unused([](const httplib::ContentReceiver&) { return false; },
                                          [](const httplib::MultipartContentHeader&,
                                             const httplib::ContentReceiver&) { return false; });
      self->serve(req, res, &unused);
      return Handled::Handled;
    });
  }
  const std::string any = ".*";
  http.Get(any, [self](const httplib::Request& req, httplib::Response& res) { self->serve(req, res, nullptr); });
  http.Delete(any, [self](const httplib::Request& req, httplib::Response& res) { self->serve(req, res, nullptr); });
  auto with_reader = [self](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
    self->serve(req, res, &r);
  };
  auto without_reader = [self](const httplib::Request& req, httplib::Response& res) { self->serve(req, res, nullptr); };
  http.Post(any, with_reader);
  http.Put(any, with_reader);
  http.Patch(any, with_reader);
  http.Post(any, without_reader);
  http.Put(any, without_reader);
  http.Patch(any, without_reader);
  // Requests the library refuses before routing (a body over the limit, a bad
  // request line) still get a JSON error body.
  http.set_error_handler([self](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty() || res.content_provider_) return;
    Failure f;
    if (res.status == 413) f = payload_too_large();
    else if (res.status == 404) f = not_found("There is no such endpoint.");
    else f = failure(res.status, res.status < 500 ? "bad_request" : "internal", "The request could not be read.");
    auto reply = error_reply(f);
    res.set_content(reply.body, reply.content_type);
    if (self->options.test_control && res.status == 413) {
      RequestRecord rec;
      rec.method = req.method;
      rec.path = req.path;
      rec.status = 413;
      rec.time = unix_now();
      self->log.add(std::move(rec));
    }
  });

  int port = options.port;
  if (port == 0) {
    port = http.bind_to_any_port(options.host);
    if (port < 0) return std::unexpected(fmt::format("cannot listen on {}", options.host));
  } else if (!http.bind_to_port(options.host, port)) {
    return std::unexpected(fmt::format("cannot listen on {}:{}", options.host, port));
  }
  impl->port = port;
  for (auto& given : options.accounts) core::wipe(given.password);
  options.accounts.clear();
  impl->options = std::move(options);
  impl->transfers->set_origin(impl->origin());
  impl->thread = std::thread([self] {
    self->http->listen_after_bind();
    self->listen_done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!self->http->is_running()) {
    if (self->listen_done || std::chrono::steady_clock::now() > deadline) {
      auto server = std::unique_ptr<TestServer>(new TestServer(std::move(impl)));
      server->stop();
      return std::unexpected("the server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<TestServer>(new TestServer(std::move(impl)));
}

int TestServer::port() const { return impl_->port; }
std::string TestServer::base_url() const { return impl_->origin(); }

TestServer::Workload TestServer::workload() const {
  return {impl_->served.load(std::memory_order_relaxed),
          static_cast<double>(impl_->handler_ns.load(std::memory_order_relaxed)) / 1e9};
}

void TestServer::stop() {
  std::call_once(impl_->stopped, [this] {
    {
      std::lock_guard lock(impl_->stop_mu);
      impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    // stop() only takes effect once the accept loop runs; wait for that first.
    while (impl_->thread.joinable() && !impl_->http->is_running() && !impl_->listen_done)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->http->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->writer) impl_->writer->stop();
  });
}

std::expected<std::vector<std::string>, std::string> TestServer::add_account(const CommandLineAccount& given) {
  auto codes = impl_->store->add_account(given);
  if (!codes) return std::unexpected(codes.error());
  impl_->codes.set(normalise_email(given.email), *codes);
  return codes;
}

std::vector<std::string> TestServer::backup_codes(std::string_view email) const {
  return impl_->codes.get(normalise_email(email));
}

std::expected<AccountState, std::string> TestServer::account(std::string_view email) const {
  return plain(impl_->store->account_state(normalise_email(email)));
}

std::expected<void, std::string> TestServer::revoke_tokens(std::string_view email) {
  return plain(impl_->store->revoke_tokens(normalise_email(email)));
}
std::expected<void, std::string> TestServer::suspend(std::string_view email, std::optional<std::string> message) {
  return plain(impl_->store->suspend(normalise_email(email), std::move(message)));
}
std::expected<void, std::string> TestServer::set_quota(std::string_view email, std::uint64_t bytes) {
  return plain(impl_->store->set_quota(normalise_email(email), bytes));
}
std::expected<void, std::string> TestServer::set_plan(std::string_view email, std::string plan) {
  return plain(impl_->store->set_plan(normalise_email(email), std::move(plan)));
}
std::expected<void, std::string> TestServer::set_locked(std::string_view email, bool locked) {
  return plain(impl_->store->set_locked(normalise_email(email), locked));
}
std::expected<void, std::string> TestServer::wipe(std::string_view email) {
  return plain(impl_->store->wipe(normalise_email(email)));
}
std::expected<void, std::string> TestServer::set_auth_override(std::string_view email, AuthOverride o) {
  return plain(impl_->store->set_auth_override(normalise_email(email), std::move(o)));
}
std::expected<void, std::string> TestServer::reseal_master(std::string_view email, std::string_view password,
                                                           std::size_t length) {
  const auto e = normalise_email(email);
  auto creds = impl_->store->credentials(e);
  if (!creds) return std::unexpected(creds.error().message);
  auto sealed = sarvo::testserver::reseal_master(*creds, password, length);
  if (!sealed) return std::unexpected(sealed.error());
  return plain(impl_->store->set_wrapped_master(e, *sealed));
}

void TestServer::set_transfer(TransferSettings settings) { impl_->transfers->set(settings); }
TransferSettings TestServer::transfer() const { return impl_->transfers->settings(); }
void TestServer::expire_transfer_addresses() { impl_->transfers->expire_all(); }
void TestServer::set_feed(FeedSettings settings) { impl_->modes.set_feed(settings); }
void TestServer::set_seq_mode(SeqMode mode) { impl_->modes.set_seq(mode); }
void TestServer::advance_clock(std::int64_t seconds) {
  impl_->clock.advance(seconds);
  impl_->store->collect_garbage();
}

std::expected<std::string, std::string> TestServer::insert_node(std::string_view email,
                                                               const std::string& node_text) {
  auto parsed = parse_object(node_text);
  if (!parsed) return std::unexpected(parsed.error().message);
  auto node = node_from_json(*parsed);
  if (!node) return std::unexpected(node.error().message);
  auto stored = impl_->store->insert_raw(normalise_email(email), std::move(*node));
  if (!stored) return std::unexpected(stored.error().message);
  return dump(node_json(*stored));
}

std::expected<std::string, std::string> TestServer::inspect_node(std::string_view email,
                                                                std::string_view id) const {
  auto got = impl_->store->inspect(normalise_email(email), id);
  if (!got) return std::unexpected(got.error().message);
  nlohmann::ordered_json j;
  j["state"] = got->first;
  j["node"] = node_json(got->second);
  return dump(j);
}

std::expected<void, std::string> TestServer::restore_node(std::string_view email, std::string_view id) {
  auto r = impl_->store->restore(normalise_email(email), id);
  if (!r) return std::unexpected(r.error().message);
  return {};
}
std::expected<void, std::string> TestServer::purge_node(std::string_view email, std::string_view id) {
  return plain(impl_->store->purge_visible(normalise_email(email), id));
}
std::expected<void, std::string> TestServer::drop_tombstones(std::string_view email) {
  return plain(impl_->store->drop_tombstones(normalise_email(email)));
}

std::vector<RequestRecord> TestServer::requests() const { return impl_->log.entries(); }
void TestServer::clear_requests() { impl_->log.clear(); }
void TestServer::add_fault(Fault fault) { impl_->faults.add(std::move(fault)); }
void TestServer::clear_faults() { impl_->faults.clear(); }

std::expected<std::string, std::string> current_totp_code(std::string_view base32_secret) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  return totp_code(base32_secret, now);
}

}  // namespace sarvo::testserver
