#include "testserver/server.h"

#include <algorithm>
#include <array>
#include <vector>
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

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// What a handler may ask of the connection it runs on (plain HTTP only).
struct Connection {
  std::size_t served = 0;  // requests answered before the current one
  bool drop = false;  // write nothing more and close
  bool close_after = false;  // close once this answer is out
  std::optional<Failure> refused;  // the body's declared length is refused before reading
  std::optional<std::string> accept_encoding;  // taken off the request (answers are never compressed)
};
thread_local Connection* tl_connection = nullptr;

// Whether the socket is ready for `events` within `wait`.
bool socket_ready(int sock, short events, std::chrono::milliseconds wait) {
  pollfd p{sock, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

// The address at one end of the connection, as the library's own stream gives it.
void socket_address(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  const auto* any = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &length)
            : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &length)) != 0)
    return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(any, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  ip = host;
  port = std::atoi(service);
}

// The connection as the library reads and writes it: each read and write
// waits at most the server's time-out, and nothing more is written once the
// handler asked for a drop. Reads go through a buffer, as with the library's
// own stream: it reads a request's head a byte at a time and a body 4 KiB at
// a time, which would otherwise cost a system call each.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int sock, const Connection& conn) : sock_(sock), conn_(conn), buffer_(kBuffer) {}
  // Bytes of the next request already read from the socket.
  [[nodiscard]] bool buffered() const { return pos_ < end_; }
  bool is_readable() const override { return buffered() || socket_ready(sock_, POLLIN, kIoTimeout); }
  bool is_writable() const override { return !conn_.drop && socket_ready(sock_, POLLOUT, kIoTimeout); }
  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (!is_readable()) return -1;
      if (size >= buffer_.size()) return receive(ptr, size);
      const ssize_t n = receive(buffer_.data(), buffer_.size());
      if (n <= 0) return n;
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(size, end_ - pos_);
    std::memcpy(ptr, buffer_.data() + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { socket_address(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { socket_address(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  ssize_t receive(char* ptr, std::size_t size) {
    for (;;) {
      const ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  const int sock_;
  const Connection& conn_;
  static constexpr std::size_t kBuffer = 64 * 1024;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;  // the unread bytes of buffer_ are [pos_, end_)
  std::size_t end_ = 0;
};

// Plain HTTP with its own connection loop, so that a handler can end the
// connection without an answer (the library has no other way to drop one).
class PlainServer final : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    Connection conn;
    tl_connection = &conn;
    SocketStream stream(sock, conn);
    bool ok = false;
    for (std::size_t left = kKeepAliveRequests; left > 0; --left) {
      if (!stream.buffered() && !wait_for_request(sock)) break;
      bool closed = false;
      ok = process_request(stream, left == 1, closed, [&](httplib::Request& req) {
        conn.accept_encoding.reset();
        if (const auto accept = req.headers.find("Accept-Encoding"); accept != req.headers.end()) {
          conn.accept_encoding = accept->second;
          req.headers.erase("Accept-Encoding");
        }
        refuse_absurd_length(req, conn);
      });
      if (!ok || closed || conn.drop || conn.close_after) break;
      ++conn.served;
    }
    tl_connection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // A length that is not a number, or far too large to be worth reading: the
  // request goes on without a body, answered with the refusal, then the
  // connection closes (what was sent of the body is never read).
  static void refuse_absurd_length(httplib::Request& req, Connection& conn) {
    conn.refused.reset();
    const auto length = req.headers.find("Content-Length");
    if (length == req.headers.end()) return;
    const auto declared = parse_decimal(length->second);
    if (!declared) conn.refused = bad_request("The Content-Length header is not a number.");
    else if (*declared > kDrainLimit) conn.refused = payload_too_large();
    if (!conn.refused) return;
    for (const char* h : {"Content-Length", "Transfer-Encoding", "Expect"}) req.headers.erase(h);
    req.headers.emplace("Content-Length", "0");
  }

  // Waits for the next request in slices of 100 ms, so that stop() is never
  // held up by an idle kept-alive connection.
  bool wait_for_request(socket_t sock) const {
    const auto until = std::chrono::steady_clock::now() + kKeepAliveIdle;
    while (svr_sock_ != INVALID_SOCKET) {
      if (socket_ready(sock, POLLIN, std::chrono::milliseconds(100))) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
    return false;
  }
};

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

// A query's name or value with "+" as a space and "%" with two hex digits as
// that byte; anything else as it stands.
std::string decode_query_part(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::multimap<std::string, std::string> parse_query(std::string_view raw) {
  std::multimap<std::string, std::string> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    const auto value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace(decode_query_part(pair.substr(0, eq)), decode_query_part(value));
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

  // Counts a request and the time its handling took.
  struct Timed {
    Impl& impl;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~Timed() {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      impl.handler_ns.fetch_add(static_cast<std::uint64_t>(ns.count()), std::memory_order_relaxed);
      impl.served.fetch_add(1, std::memory_order_relaxed);
    }
  };
  enum class Body { whole, multipart, unread };

  // The steps of start(); the texts say what failed.
  std::expected<void, std::string> open_storage(const ServerOptions& given);
  std::expected<void, std::string> provision(const std::vector<CommandLineAccount>& accounts);
  std::expected<void, std::string> make_http(const ServerOptions& given);
  std::expected<void, std::string> bind(const ServerOptions& given);
  // Starts serving on its own thread; false when it did not start within 10 s.
  bool listen();

  // Requests the library refuses before routing (a body over the limit, a bad
  // request line) still get a JSON error body.
  void library_error(const httplib::Request& req, httplib::Response& res);
  // Every request, from any serving thread: read, logged, answered.
  void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  // The request as the routes see it, without its body.
  static Incoming incoming(const httplib::Request& req);
  // Reads the body into `in` (a multipart one is read and thrown away).
  static Body read_body(const httplib::Request& req, const httplib::ContentReader* reader, Incoming& in);
  // Answers a request whose body was not read with the error, logging it.
  void refuse(const Incoming& in, const Failure& why, httplib::Response& res);
  // The log's record of the request, before its answer.
  static RequestRecord record_of(const Incoming& in);
  // An API request: a matching fault, else the routes, then the log.
  void answer(Incoming& in, bool multipart, httplib::Response& res);
  struct Answer {
    Reply reply;
    bool drop = false;                 // close the connection instead
    std::optional<std::uint64_t> cut;  // end the body after this many bytes
  };
  // What the fault makes of the request's answer.
  Answer with_fault(const Fault& fault, Incoming& in);
  void send(httplib::Response& res, Reply reply, std::optional<std::uint64_t> cut);
};

void TestServer::Impl::serve(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader* reader) {
  const Timed timed{*this};
  Incoming in = incoming(req);
  const Body body = read_body(req, reader, in);
  if (tl_connection && tl_connection->refused) {
    tl_connection->close_after = true;
    // Refused unread.
    return refuse(in, *tl_connection->refused, res);
  }
  if (body == Body::unread)
    // Too large (the library has skipped it) or cut off by the client.
    return refuse(in, res.status == 413 ? payload_too_large() : bad_request("The request body could not be read."),
                  res);
  if (in.path == "/__test" || in.path.starts_with("/__test/"))
    return send(res, options.test_control ? control->handle(in) : error_reply(not_found("There is no such endpoint.")),
                std::nullopt);
  answer(in, body == Body::multipart, res);
}

Incoming TestServer::Impl::incoming(const httplib::Request& req) {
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
  if (const auto auth = req.headers.find("Authorization"); auth != req.headers.end()) in.authorization = auth->second;
  return in;
}

TestServer::Impl::Body TestServer::Impl::read_body(const httplib::Request& req, const httplib::ContentReader* reader,
                                                   Incoming& in) {
  if (!reader) {
    in.body = req.body;
    return Body::whole;
  }
  if (req.is_multipart_form_data()) {
    const bool read = (*reader)([](const httplib::MultipartFormData&) { return true; },
                                [](const char*, size_t) { return true; });
    return read ? Body::multipart : Body::unread;
  }
  const auto declared = parse_decimal(req.get_header_value("Content-Length")).value_or(0);
  in.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, kPayloadLimit)));
  const bool read = (*reader)([&in](const char* data, size_t len) {
    in.body.append(data, len);
    return true;
  });
  return read ? Body::whole : Body::unread;
}

void TestServer::Impl::refuse(const Incoming& in, const Failure& why, httplib::Response& res) {
  if (options.test_control) {
    RequestRecord rec = record_of(in);
    rec.body.clear();
    rec.body_size = 0;
    rec.status = why.status;
    log.add(std::move(rec));
  }
  send(res, error_reply(why), std::nullopt);
}

RequestRecord TestServer::Impl::record_of(const Incoming& in) {
  RequestRecord rec;
  rec.method = in.method;
  rec.path = in.path;
  rec.query = in.raw_query;
  rec.headers = in.headers;
  rec.authorization = in.authorization;
  rec.body = in.body.substr(0, kLoggedBodyLimit);
  rec.body_size = in.body.size();
  rec.time = unix_now();
  return rec;
}

void TestServer::Impl::answer(Incoming& in, bool multipart, httplib::Response& res) {
  RequestRecord rec;
  std::optional<Fault> fault;
  if (options.test_control) {
    rec = record_of(in);
    // libcurl sends a request again by itself, once, when a kept-alive connection
    // closes without a byte of answer; that resend is part of the same drop.
    if (faults.take_resend(in.method, in.path)) fault = Fault::drop(in.method, in.path);
    else fault = faults.take(in.method, in.path);
  }
  Answer result;
  if (multipart) {
    result.reply = error_reply(bad_request("multipart bodies are not accepted"));
  } else if (!fault) {
    result.reply = api->handle(in);
  } else {
    rec.fault = fault_name(fault->kind);
    result = with_fault(*fault, in);
  }
  auto& [reply, drop, cut] = result;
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

TestServer::Impl::Answer TestServer::Impl::with_fault(const Fault& fault, Incoming& in) {
  Answer answer;
  Reply& reply = answer.reply;
  switch (fault.kind) {
    case FaultKind::Status:
      reply = error_reply(failure(fault.status, fault.error, fault.message));
      break;
    case FaultKind::RawBody:
      reply.status = fault.status;
      reply.content_type = "text/plain";
      reply.body = fault.body;
      break;
    case FaultKind::Delay:
      pause(fault.delay);
      reply = api->handle(in);
      break;
    case FaultKind::Drop:
      if (fault.after) reply = api->handle(in);
      answer.drop = true;
      break;
    case FaultKind::Cut:
      reply = api->handle(in);
      answer.cut = fault.cut_at.value_or(reply.body_size() / 2);
      break;
  }
  return answer;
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
  if (options.tls_cert.has_value() != options.tls_key.has_value())
    return std::unexpected("HTTPS needs both a certificate and a key");
  if (options.test_control && !is_loopback(options.host))
    return std::unexpected("the test control interface is served on a loopback address only");
  auto impl = std::make_unique<Impl>();
  if (auto ok = impl->open_storage(options); !ok) return std::unexpected(ok.error());
  if (auto ok = impl->provision(options.accounts); !ok) return std::unexpected(ok.error());
  impl->api = std::make_unique<Api>(*impl->store, *impl->transfers, impl->modes, impl->clock);
  impl->control = std::make_unique<ControlRoutes>(*impl->store, *impl->transfers, impl->modes, impl->log,
                                                  impl->faults, impl->codes, impl->clock);
  if (auto ok = impl->make_http(options); !ok) return std::unexpected(ok.error());
  if (auto ok = impl->bind(options); !ok) return std::unexpected(ok.error());
  for (auto& given : options.accounts) core::wipe(given.password);
  options.accounts.clear();
  impl->options = std::move(options);
  impl->transfers->set_origin(impl->origin());
  auto server = std::unique_ptr<TestServer>(new TestServer(std::move(impl)));
  if (!server->impl_->listen()) {
    server->stop();
    return std::unexpected("the server did not start");
  }
  return server;
}

std::expected<void, std::string> TestServer::Impl::open_storage(const ServerOptions& given) {
  std::optional<std::filesystem::path> dir;
  if (given.data_dir) {
    dir = std::filesystem::path(*given.data_dir);
    if (auto ok = prepare_data_dir(*dir); !ok) return std::unexpected(ok.error());
    auto loaded = load_or_make_secret(*dir);
    if (!loaded) return std::unexpected(loaded.error());
    secret = *loaded;
  } else {
    core::random_bytes(secret);
  }
  blobs = std::make_unique<BlobStore>(dir ? std::optional(blob_dir(*dir)) : std::nullopt);
  store = std::make_unique<Store>(*blobs, clock, secret);
  // The address key is derived, so one secret serves both uses.
  transfers = std::make_unique<Transfers>(hmac_sha256(secret, "transfer-addresses"));
  if (!dir) return {};
  auto state = read_state(*dir);
  if (!state) return std::unexpected(state.error());
  if (*state) {
    if (auto ok = store->load(**state); !ok) return std::unexpected(ok.error().message);
  }
  // Blobs of uploads the state does not name: a kill came between their
  // writing and the state's, or between the state's and their removal.
  const auto used = store->blob_namespaces();
  for (const auto& ns : blobs->namespaces())
    if (!used.contains(ns)) blobs->remove_namespace(ns);
  Store* kept = store.get();
  writer = std::make_unique<StateWriter>(
      *dir, [kept] { return kept->take_snapshot(); },
      [kept](const std::vector<std::string>& retired) { kept->remove_retired(retired); });
  StateWriter* to_write = writer.get();
  kept->set_change_listener([to_write] { to_write->note_change(); });
  return {};
}

std::expected<void, std::string> TestServer::Impl::provision(const std::vector<CommandLineAccount>& accounts) {
  for (const auto& given : accounts) {
    const auto email = normalise_email(given.email);
    if (store->has_account(email)) {
      auto same = store->password_matches(email, given.password);
      if (!same) return std::unexpected(same.error());
      if (!*same)
        return std::unexpected(fmt::format("the account {} is stored already with another password", email));
      continue;  // kept as stored: its keys and files stay usable
    }
    auto issued = store->add_account(given);
    if (!issued) return std::unexpected(issued.error());
    codes.set(email, *issued);
  }
  return {};
}

std::expected<void, std::string> TestServer::Impl::make_http(const ServerOptions& given) {
  if (given.tls_cert) {
    auto tls = std::make_unique<httplib::SSLServer>(given.tls_cert->c_str(), given.tls_key->c_str());
    if (!tls->is_valid()) return std::unexpected("cannot load the TLS certificate and key");
    http = std::move(tls);
    scheme = "https";
  } else {
    http = std::make_unique<PlainServer>();
  }
  const std::size_t threads = std::max<std::size_t>(given.threads, 4);
  http->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http->set_payload_max_length(kPayloadLimit);
  http->set_keep_alive_max_count(kKeepAliveRequests);
  http->set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kKeepAliveIdle).count());
  http->set_read_timeout(kIoTimeout);
  http->set_write_timeout(kIoTimeout);
  http->set_tcp_nodelay(true);

  // Every path goes to serve(), which routes by itself.
  const std::string any = ".*";
  const auto without_reader = [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, nullptr);
  };
  const auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) { serve(req, res, &reader); };
  http->Get(any, without_reader);
  http->Delete(any, without_reader);
  http->Post(any, with_reader);
  http->Put(any, with_reader);
  http->Patch(any, with_reader);
  http->Post(any, without_reader);
  http->Put(any, without_reader);
  http->Patch(any, without_reader);
  http->set_error_handler([this](const httplib::Request& req, httplib::Response& res) { library_error(req, res); });
  return {};
}

void TestServer::Impl::library_error(const httplib::Request& req, httplib::Response& res) {
  if (!res.body.empty() || res.content_provider_) return;
  Failure f;
  if (res.status == 413) f = payload_too_large();
  else if (res.status == 404) f = not_found("There is no such endpoint.");
  else f = failure(res.status, res.status < 500 ? "bad_request" : "internal", "The request could not be read.");
  auto reply = error_reply(f);
  res.set_content(reply.body, reply.content_type);
  if (options.test_control && res.status == 413) {
    RequestRecord rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.status = 413;
    rec.time = unix_now();
    log.add(std::move(rec));
  }
}

std::expected<void, std::string> TestServer::Impl::bind(const ServerOptions& given) {
  if (given.port != 0) {
    if (!http->bind_to_port(given.host, given.port))
      return std::unexpected(fmt::format("cannot listen on {}:{}", given.host, given.port));
    port = given.port;
    return {};
  }
  port = http->bind_to_any_port(given.host);
  if (port < 0) return std::unexpected(fmt::format("cannot listen on {}", given.host));
  return {};
}

bool TestServer::Impl::listen() {
  thread = std::thread([this] {
    http->listen_after_bind();
    listen_done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!http->is_running()) {
    if (listen_done || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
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
