/*
 * Runs the socket server and client against each other over real Unix sockets in a temporary
 * folder, checking what each side sends, refuses and logs. The fixture moves a listener onto a
 * background thread that accepts one connection at a time, hands it to serve_connection, and
 * records handled requests and log lines. Tests then reach it through request_exchange, a bare
 * platform socket or a Python script, which can run as another user. What the server thread reads
 * without a lock must be set before start_server. The tests that switch user need root.
 */
#include "syncd/src/pipe_transport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/paths.h"
#include "platform/env.h"
#include "platform/instance_lock.h"
#include "platform/local_socket.h"
#include "tests/other_user.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace sarvo::syncd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::InstanceLock;
using platform::LocalListener;
using platform::LocalSocket;
using SK = platform::LocalSocketError::Kind;

constexpr auto kWait = 5000ms;  // generous bound for anything a test waits on

using test_support::read_text;

// Uses symlink_status, so for a symbolic link this gives the mode of the link itself, not of its
// target.
fs::perms mode_of(const fs::path& p) { return fs::symlink_status(p).permissions(); }

using test_support::eventually;

// Runs a command through the shell, bounded in time; returns its exit status.
int run(const std::string& command) { return std::system(("timeout 20 " + command).c_str()); }

// Holds for paths without a single quote of their own, since nothing inside is escaped.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A peer that is not our own code: Debian's python, optionally as uid 65534.
std::string python(bool as_nobody, std::string_view script, const fs::path& arg) {
  // Dropping the supplementary groups matters: without it the process would keep the caller's
  // groups and might still get in through group permissions.
  const std::string prefix = as_nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  // The script is wrapped in single quotes, so the scripts below use double quotes only. The path
  // arrives in them as sys.argv[1].
  return fmt::format("{}/usr/bin/python3 -c '{}' {}", prefix, script, quoted(arg));
}

// Connecting happens outside the try, so a refused connection gives a non-zero exit status. Once
// connected, the script prints "received" with a byte count even after a reset, which is why the
// tests can rely on that last line.
constexpr std::string_view kPythonClient =
    "import socket,sys\n"
    "c=socket.socket(socket.AF_UNIX); c.settimeout(5); c.connect(sys.argv[1])\n"
    "n=0\n"
    "try:\n"
    "  c.sendall(b\"{\\\"cmd\\\":\\\"status\\\"}\\n\")\n"
    "  while True:\n"
    "    b=c.recv(65536)\n"
    "    if not b: break\n"
    "    n+=len(b)\n"
    "except OSError as e: print(\"error\", e)\n"
    "print(\"received\", n)\n";

// Prints "ready" only after listen, flushed at once, so a test that has seen the word can connect
// without a race. It then counts what one client sends until end of stream.
constexpr std::string_view kPythonServer =
    "import socket,sys\n"
    "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1)\n"
    "print(\"ready\", flush=True)\n"
    "s.settimeout(10); c,_=s.accept(); c.settimeout(5)\n"
    "n=0\n"
    "try:\n"
    "  while True:\n"
    "    b=c.recv(65536)\n"
    "    if not b: break\n"
    "    n+=len(b)\n"
    "except OSError as e: print(\"error\", e)\n"
    "print(\"received\", n, flush=True)\n";

// Binds a socket file and exits without removing it, as a crashed server does.
constexpr std::string_view kPythonStale =
    "import socket,sys\n"
    "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])\n";

// Each test gets its own folder, and at most one server thread at a time. A test may stop the
// server and start another on a different name.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mode 0711 lets uid 65534 pass through to a known path below without being able to list the
    // folder. The run folder is only named here; creating it is left to the code under test, whose
    // choice of mode the tests check.
    root_ = tmp_.emplace("sarvo-pipe", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec).path();
    folder_ = root_ / "run";
  }
  void TearDown() override {
    // The server goes first, because its listener removes its socket file when it closes and still
    // needs the folder for that.
    stop_server();
    tmp_.reset();
  }

  // Serves connections on its own thread until the test ends, counting the
  // requests that reach the handler and keeping the log lines.
  void start_server(LocalListener listener, std::chrono::milliseconds timeout = kServeTimeout) {
    // The listener moves into the thread's closure and is destroyed with it, so after a join the
    // socket file is gone. The lambda is mutable because accept is called on that captured object.
    server_ = std::jthread([this, l = std::move(listener), timeout](std::stop_token stop) mutable {
      while (!stop.stop_requested()) {
        // The short wait bounds how long a stop request goes unnoticed: about 20 ms when no
        // connection is being served.
        auto conn = l.accept(20ms);
        // A failed assertion here returns from the lambda, which ends the server thread but not
        // the test body.
        ASSERT_TRUE(conn) << conn.error().message();
        // Running out of time is a success that holds no connection, so the loop just looks at the
        // stop token again.
        if (!*conn) continue;
        serve_connection(
            std::move(**conn),
            [this](const Request& r) { return handle(r); },
            [this](std::string_view line) {
              // This callback runs on the server thread while the test thread may be reading the
              // log.
              std::lock_guard lock(log_mu_);
              log_.emplace_back(line);
            },
            timeout);
      }
    });
  }
  void stop_server() {
    // After the join the thread is no longer joinable, so the second call made by TearDown does
    // nothing.
    if (server_.joinable()) {
      server_.request_stop();
      server_.join();
    }
  }

  // Runs on the server thread and picks a behaviour by request kind: a login returns its e-mail as
  // the error text, proving the field crossed the socket, while list_folders and shutdown throw.
  // It reads status_ without a lock, so tests fill that in before starting the server.
  Response handle(const Request& r) {
    // Counted before the throwing branches, so a request whose handler fails is counted as well.
    ++handled_;
    if (const auto* login = std::get_if<Request::Login>(&r.value)) return Response{Response::Error{login->email}};
    if (std::holds_alternative<Request::Status>(r.value)) return Response{Response::Status{status_}};
    // The path becomes the exception's text, which lets a test check that the text stays out of
    // the log.
    if (const auto* list = std::get_if<Request::ListFolders>(&r.value)) throw std::runtime_error(list->path);
    // An int does not derive from std::exception, so this takes the server through its handling of
    // unknown exceptions.
    if (std::holds_alternative<Request::Shutdown>(r.value)) throw 7;
    return Response{Response::Ok{}};
  }

  // Returns a copy made under the lock, so the caller can inspect it while the server keeps
  // appending.
  std::vector<std::string> log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  LocalListener listen(std::string_view name = "sarvo-test") {
    // EXPECT is used because the ASSERT macros need a function that returns void.
    auto l = LocalListener::listen(folder_, name);
    EXPECT_TRUE(l) << l.error().message();
    return std::move(*l);
  }

  // Optional so that the folder is made in SetUp and removed at a chosen point in TearDown, after
  // the server has stopped.
  std::optional<test_support::TempDir> tmp_;
  fs::path root_, folder_;
  DaemonStatus status_;
  std::atomic<int> handled_{0};
  std::mutex log_mu_;
  std::vector<std::string> log_;  // guarded by log_mu_
  // Declared last and so destroyed first: the jthread joins before the log, the mutex and the
  // counter that its thread uses go away.
  std::jthread server_;
};

TEST_F(Transport, ExchangesEveryReplyShapeOverARealSocket) {
  status_.remembered = true;
  // The two escaped bytes are the UTF-8 form of one accented letter, so the comparison below also
  // covers text outside ASCII.
  status_.logged_in_as = "zo\xc3\xab@example.com";
  // A reply of several megabytes goes through many partial writes and reads.
  for (int i = 0; i < 20000; ++i) {
    // Each path is 7 + 80 = 87 bytes and each message 16, so 20000 entries carry over 2 MB before
    // any field names are added.
    status_.problems.push_back({static_cast<std::uint64_t>(i), ActivityKind::error,
                                fmt::format("folder/{:0>80}", i), "The disk is full"});
  }
  start_server(listen());
  EXPECT_EQ(mode_of(folder_), fs::perms::owner_all);
  // The socket file itself is 0600, a second barrier behind the 0700 folder.
  EXPECT_EQ(mode_of(folder_ / "sarvo-test"), fs::perms::owner_read | fs::perms::owner_write);

  auto status = request_exchange(folder_, "sarvo-test", Request{Request::Status{}}, kWait);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, Response{Response::Status{status_}});

  auto login = request_exchange(folder_, "sarvo-test",
                                Request{Request::Login{"s", "me@x.test", "pw", std::nullopt, false}}, kWait);
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(*login, Response{Response::Error{"me@x.test"}});
  EXPECT_EQ(handled_, 2);
  // Requests that succeed leave no log line, even when the reply they carry is an error.
  EXPECT_TRUE(log().empty());
}

// The client is gone before the error reply is written: with a default
// SIGPIPE disposition this would end the test process.
TEST_F(Transport, ClientThatHangsUpAtOnceIsOneLogLine) {
  start_server(listen());
  {
    // Leaving this block closes the connection with nothing sent, so the server reads end of
    // stream and then tries to write its error reply to a closed peer.
    auto conn = platform::connect_local(folder_, "sarvo-test", kWait);
    ASSERT_TRUE(conn) << conn.error().message();
  }
  // The line is written on the server thread after the client has gone, so it has to be waited
  // for.
  ASSERT_TRUE(eventually([&] { return !log().empty(); }));
  auto ok = request_exchange(folder_, "sarvo-test", Request{Request::Pause{}}, kWait);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, Response{Response::Ok{}});
  // Comparing the whole log shows that the failed write of the reply adds no second line.
  EXPECT_EQ(log(), std::vector<std::string>{"bad request: connection closed"});
  EXPECT_EQ(handled_, 1);
}

// A command that throws is answered and logged by its kind; the next request
// is served as usual.
TEST_F(Transport, HandlerThatThrowsIsAnsweredWithoutEndingTheServer) {
  start_server(listen());
  struct Case {
    std::string_view name;
    Request request;
    std::string log;
  };
  const Case cases[] = {
      {"standard exception", Request{Request::ListFolders{"hunter2"}}, "request list_folders failed: std::runtime_error"},
      {"anything else", Request{Request::Shutdown{}}, "request shutdown failed: an unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = request_exchange(folder_, "sarvo-test", c.request, kWait);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, Response{Response::Error{std::string(kHandlerFailedReply)}});
    // There is no wait here: the test relies on the failure being logged before the reply is sent.
    ASSERT_FALSE(log().empty());
    EXPECT_EQ(log().back(), c.log);
    // For list_folders the exception's text is "hunter2"; the log may name the exception's type
    // but not repeat what it says.
    EXPECT_EQ(log().back().find("hunter2"), std::string::npos);
  }
  auto next = request_exchange(folder_, "sarvo-test", Request{Request::Pause{}}, kWait);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, Response{Response::Ok{}});
}

TEST(BrokenPipe, IgnoredOnceAtStart) {
  // In this style each death test runs the test program afresh, so the signal setting changed in a
  // child does not reach the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Shows first that the signal does kill by default. Without this, the exit code 3 below would
  // not prove that ignore_sigpipe had an effect.
  EXPECT_EXIT(std::raise(SIGPIPE), ::testing::KilledBySignal(SIGPIPE), "");
  EXPECT_EXIT(
      {
        platform::ignore_sigpipe();
        std::raise(SIGPIPE);
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

// Byte numbers in the expected lines are the length of the text that was cut short: the broken
// login has 34 bytes before its line feed, the unfinished pause 14. Each case must give the client
// the same fixed reply, while the log alone tells the reason.
TEST_F(Transport, UnreadableRequestsAreAnsweredAndLoggedWithoutTheirBytes) {
  struct Case {
    std::string_view name;
    std::string sent;
    bool close_after;  // send end-of-stream after the bytes
    std::string log;
  };
  const Case cases[] = {
      {"empty line", "\n", false, "bad request: empty line"},
      {"broken login", R"({"cmd":"login","password":"hunter2)" "\n", false, "bad request: not valid JSON at byte 34"},
      {"missing field", R"({"cmd":"login","password":"hunter2"})" "\n", false, "bad request: missing field `server`"},
      {"no line feed before end of stream", R"({"cmd":"pause")", true, "bad request: not valid JSON at byte 14"},
      {"line too long", std::string(kMaxRequestBytes + 1, ' '), false, "bad request: line too long"},
      {"nothing within the time-out", "", false, "bad request: timed out"},
  };
  // With 300 ms the case that sends nothing ends soon, well inside the 5 s the client waits for
  // its reply.
  start_server(listen(), 300ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one log, so its size is noted first and the wait below looks for growth, not for
    // a non-empty log.
    const std::size_t before = log().size();
    auto conn = platform::connect_local(folder_, "sarvo-test", kWait);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(conn->send_all(c.sent, kWait));
    // Closes the sending half only; the reply can still be read.
    if (c.close_after) conn->shutdown_write();
    auto line = conn->read_line(kMaxReplyBytes, kWait);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, encode_response(Response{Response::Error{std::string(kBadRequestReply)}}) + "\n");
    ASSERT_TRUE(eventually([&] { return log().size() > before; }));
    EXPECT_EQ(log().back(), c.log);
    EXPECT_EQ(log().back().find("hunter2"), std::string::npos);
  }
  EXPECT_EQ(handled_, 0);
}

// The limit counts the line feed: "abc\n" is 4 bytes and fits a limit of 4, while "abcd\n" is 5
// and is refused. Text ended by end of stream is returned without a line feed.
TEST_F(Transport, LinesAreBoundedAndOneLinePerConnection) {
  struct Case {
    std::string_view name;
    std::string sent;
    std::size_t max;
    std::optional<std::string> line;  // none: TooLong, or Closed when nothing was sent
  };
  const Case cases[] = {
      {"line at the limit", "abc\n", 4, "abc\n"},
      {"one byte past the limit", "abcd\n", 4, std::nullopt},
      {"no line feed past the limit", "abcdefgh", 4, std::nullopt},
      {"end of stream ends the line", "abc", 4, "abc"},
      {"bytes after the first line dropped", "ab\ncd\n", 8, "ab\n"},
      {"nothing sent", "", 4, std::nullopt},
  };
  auto listener = listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No server thread is needed: the connection waits in the listener's queue until accept is
    // called below on this same thread.
    auto client = platform::connect_local(folder_, "sarvo-test", kWait);
    ASSERT_TRUE(client);
    auto served = listener.accept(kWait);
    ASSERT_TRUE(served && *served);
    ASSERT_TRUE(client->send_all(c.sent, kWait));
    // Ending the stream lets read_line finish at once in the cases that have no line feed, instead
    // of waiting for its time-out.
    client->shutdown_write();
    auto got = (*served)->read_line(c.max, kWait);
    if (c.line) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.line);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.sent.empty() ? SK::Closed : SK::TooLong);
    }
  }
}

// A server that accepts but never answers (a stopped process) holds the
// client only until its time-out.
TEST_F(Transport, ClientTimesOutOnAServerThatNeverAnswers) {
  // Nobody calls accept, yet connecting succeeds because the kernel queues the connection. The
  // failure therefore comes while waiting for the reply and is of kind Io, whereas a missing
  // server fails as Connect.
  auto listener = listen();
  auto got = request_exchange(folder_, "sarvo-test", Request{Request::Status{}}, 300ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ExchangeError::Kind::Io);
  EXPECT_EQ(got.error().socket.kind, SK::TimedOut);

  auto none = request_exchange(folder_, "nobody-here", Request{Request::Status{}}, 300ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ExchangeError::Kind::Connect);
  EXPECT_EQ(none.error().socket.kind, SK::NoServer);
}

TEST_F(Transport, FirstInstanceRule) {
  // A live server keeps its name.
  start_server(listen());
  auto second = LocalListener::listen(folder_, "sarvo-test");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, SK::InUse);
  // The refused second listener must not have removed or replaced the live server's socket file.
  ASSERT_TRUE(request_exchange(folder_, "sarvo-test", Request{Request::Pause{}}, kWait));
  stop_server();
  EXPECT_FALSE(fs::exists(folder_ / "sarvo-test"));  // removed when the listener closed

  // A socket file left by a server that has ended is replaced.
  ASSERT_EQ(run(python(false, kPythonStale, folder_ / "stale")), 0);
  ASSERT_TRUE(fs::is_socket(folder_ / "stale"));
  start_server(listen("stale"));
  auto reply = request_exchange(folder_, "stale", Request{Request::Pause{}}, kWait);
  ASSERT_TRUE(reply) << reply.error().message();
  stop_server();

  // Anything else in the way is left alone.
  { std::ofstream(folder_ / "file") << "keep me"; }
  auto blocked = LocalListener::listen(folder_, "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(read_text(folder_ / "file"), "keep me");
}

TEST_F(Transport, BadNamesAreRefusedBeforeAnyCall) {
  // This folder must not exist until the loop is over; its absence shows that a bad name is
  // refused before the file system is touched.
  const fs::path untouched = root_ / "not-created";
  // With a folder path of 40 bytes, say, the name gets 107 - 41 = 66 bytes. The folder path has to
  // be shorter than 107 bytes, or the unsigned subtraction wraps.
  const std::string longest(107 - (untouched.string().size() + 1), 'n');  // 107 bytes of path + NUL fit
  const std::string too_long = longest + "n";
  struct Case {
    std::string_view name, reason;
  };
  const std::string past_limit = "the socket's path would be 108 bytes long, more than the 107 allowed";
  const Case cases[] = {{"", "the name is empty"},
                        {".", "the name is \".\""},
                        {"..", "the name is \"..\""},
                        {"a/b", "the name holds \"/\""},
                        {"/abs", "the name holds \"/\""},
                        {std::string_view("a\0b", 3), "the name holds a NUL byte"},
                        {too_long, past_limit}};
  // The listener, the client, the lock and the full exchange must all refuse a name with the same
  // text, so each row goes through the four of them.
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(fmt::format("case {} ({} bytes)", reason, name.size()));
    const std::string text = "bad pipe name: " + std::string(reason);
    auto l = LocalListener::listen(untouched, name);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind, SK::BadName);
    EXPECT_EQ(l.error().message(), text);
    auto c = platform::connect_local(untouched, name, kWait);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, SK::BadName);
    EXPECT_EQ(c.error().message(), text);
    auto k = InstanceLock::try_acquire(untouched, name);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().kind, SK::BadName);
    EXPECT_EQ(k.error().message(), text);
    auto e = request_exchange(untouched, name, Request{Request::Status{}}, kWait);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().socket.kind, SK::BadName);
    EXPECT_EQ(e.error().message(), text);
    EXPECT_FALSE(fs::exists(untouched));
  }
  // A false result means there is no objection to the name.
  EXPECT_FALSE(platform::check_socket_name(untouched, longest));
  // Comes after the loop because it creates the folder that the loop expects to be missing.
  auto fits = LocalListener::listen(untouched, longest);
  EXPECT_TRUE(fits) << fits.error().message();
}

TEST_F(Transport, SocketFolderMustBeTheUsersOwnWithMode700) {
  struct Case {
    std::string_view name;
    std::string_view make;  // shell command run with $F set to the folder
  };
  const Case cases[] = {
      {"group may enter", "mkdir -m 0710 \"$F\""},
      {"others may read", "mkdir -m 0704 \"$F\""},
      {"sticky and open", "mkdir -m 1777 \"$F\""},
      {"owned by another user", "mkdir -m 0700 \"$F\" && chown 65534:65534 \"$F\""},
      {"a link to a private folder", "mkdir -m 0700 \"$F.real\" && ln -s \"$F.real\" \"$F\""},
      {"a file", "touch \"$F\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The subtraction gives the row's index, so c has to be a reference into the array and not a
    // copy.
    const fs::path f = root_ / fmt::format("case-{}", &c - cases);
    // The quotes around the path close and reopen those of sh -c, so the path stands unquoted in
    // between and must hold no spaces. For the same reason the commands in the table use double
    // quotes.
    ASSERT_EQ(run(fmt::format("sh -c 'F={}; {}'", quoted(f), c.make)), 0);
    auto l = LocalListener::listen(f, "s");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind, SK::UnsafeFolder) << l.error().message();
    auto conn = platform::connect_local(f, "s", kWait);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, SK::UnsafeFolder) << conn.error().message();
    auto k = InstanceLock::try_acquire(f, "s");
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().kind, SK::UnsafeFolder);
    // A refused folder is left as it was found, with no socket in it.
    EXPECT_FALSE(fs::exists(fs::path(f) / "s"));
  }

  // Missing folders are made private all the way down.
  const fs::path nested = root_ / "a" / "b" / "sarvo";
  ASSERT_TRUE(platform::ensure_private_folder(nested));
  EXPECT_EQ(mode_of(root_ / "a"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(nested), fs::perms::owner_all);
}

TEST_F(Transport, PipeNameAndFolderComeFromTheEnvironment) {
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  // The variables belong to the whole process, so their values are kept and put back for the tests
  // that follow.
  for (const char* name : {"XDG_RUNTIME_DIR", "SARVO_PIPE", "LOCALAPPDATA"}) {
    saved.push_back({name, platform::get_env(name)});
  }
  const auto restore = [&] {
    // A variable that was not set is unset again, not left as an empty string.
    for (const Saved& s : saved) s.value ? platform::set_env(s.name, *s.value) : platform::unset_env(s.name);
  };

  platform::set_env("LOCALAPPDATA", (root_ / "local").string());
  // A relative runtime folder counts as none: the result is the same as with the variable unset.
  platform::set_env("XDG_RUNTIME_DIR", "relative");
  EXPECT_EQ(pipe_folder(), root_ / "local" / "Sarvo" / "run");
  platform::unset_env("XDG_RUNTIME_DIR");
  EXPECT_EQ(pipe_folder(), root_ / "local" / "Sarvo" / "run");
  platform::unset_env("SARVO_PIPE");
  EXPECT_EQ(pipe_name(), "sarvo-syncd-" + core::instance_id());
  EXPECT_TRUE(legacy_name_allowed());

  platform::set_env("XDG_RUNTIME_DIR", root_.string());
  platform::set_env("SARVO_PIPE", "sarvo-test-pipe");
  EXPECT_EQ(pipe_folder(), root_ / "sarvo");
  EXPECT_EQ(pipe_name(), "sarvo-test-pipe");
  EXPECT_FALSE(legacy_name_allowed());
  auto listener = listen_pipe(pipe_name());
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_TRUE(fs::is_socket(root_ / "sarvo" / "sarvo-test-pipe"));
  start_server(std::move(*listener));
  // The fixture's handler throws on shutdown, so the reply is an error; what counts here is that
  // the client found the server through the environment alone.
  auto reply = ipc_request(pipe_name(), Request{Request::Shutdown{}}, kWait);
  EXPECT_TRUE(reply) << reply.error().message();
  restore();
}

// At the descriptor limit the waiting connection is closed, not left queued
// (where every accept would fail again at once); its client learns at once.
TEST_F(Transport, AcceptWithoutDescriptorsLeftClosesTheWaitingConnection) {
  // The limit applies to a whole process, so it is lowered in a child. The child reports in one
  // string, which is checked by the parent.
  const auto report = sarvo::test_support::run_in_child(
      [&]() -> std::string {
        auto listener = LocalListener::listen(folder_, "sarvo-test");
        if (!listener) return "listen: " + listener.error().message();
        auto client = platform::connect_local(folder_, "sarvo-test", kWait);
        if (!client) return "connect: " + client.error().message();
        // The undefined-behaviour checker opens a pipe of its own the first
        // time it checks a formatting call; let that happen while it can.
        (void)platform::LocalSocketError{SK::System, "accept", EMFILE}.message();
        // Opening returns the lowest free number. If 0 to 6 are in use this gives 7, and a limit
        // of 7 then allows exactly those already open and no new one.
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest_free);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest_free);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
        std::string out;
        // The first accept reports the error and drops the waiting connection; the second finds
        // the queue empty. Were the connection still queued, the error would appear twice.
        for (int i = 0; i < 2; ++i) {
          auto conn = listener->accept(200ms);
          out += conn ? (*conn ? "a connection; " : "none; ") : conn.error().message() + "; ";
        }
        auto line = client->read_line(100, 2s);
        return out + (line ? "read " + *line : line.error().message());
      },
      /*other_user=*/false);
  EXPECT_EQ(report, "accept: Too many open files; none; connection closed");
}

// CI runs as root; the other user is uid 65534. The file system alone would
// stop that user, so the test opens the folder and the socket to it, leaving
// the uid check as the only guard.
TEST_F(Transport, ServerClosesAnotherUsersConnectionUnanswered) {
  start_server(listen());
  // Done after the listener is up, because listening demands a private folder. The Python client
  // connects directly and makes no such check.
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(folder_ / "sarvo-test", fs::perms::all);
  const fs::path out = root_ / "client.out";

  // The control run: with the same opened permissions our own user gets an answer, so the silence
  // in the second run is due to the user id.
  ASSERT_EQ(run(python(false, kPythonClient, folder_ / "sarvo-test") + " > " + quoted(out)), 0);
  const std::string own = read_text(out);
  EXPECT_NE(own.find("received"), std::string::npos) << own;
  EXPECT_EQ(own.find("received 0"), std::string::npos) << own;  // our own user gets the reply
  EXPECT_EQ(handled_, 1);

  // The redirection truncates the file, so what is read next comes from this run alone.
  ASSERT_EQ(run(python(true, kPythonClient, folder_ / "sarvo-test") + " > " + quoted(out)), 0);
  // Closed with the request unread, so the client may see a reset; never a byte.
  EXPECT_TRUE(read_text(out).ends_with("received 0\n")) << read_text(out);
  EXPECT_EQ(handled_, 1);
  EXPECT_TRUE(log().empty());
}

TEST_F(Transport, ClientSendsNothingToAnotherUsersServer) {
  ASSERT_TRUE(platform::ensure_private_folder(folder_));
  fs::permissions(folder_, fs::perms::all);  // lets the other user bind, for a moment
  const fs::path out = root_ / "server.out";
  // The trailing & puts the server in the background, so run returns at once; the time-out still
  // ends the server if no client comes.
  ASSERT_EQ(run(python(true, kPythonServer, folder_ / "foreign") + " > " + quoted(out) + " 2>&1 &"), 0);
  ASSERT_TRUE(eventually([&] { return read_text(out).starts_with("ready\n"); })) << read_text(out);
  // The folder must be private again before connecting, or the client would stop at UnsafeFolder
  // and not reach the check of its peer.
  fs::permissions(folder_, fs::perms::owner_all);

  auto got = request_exchange(folder_, "foreign",
                              Request{Request::Login{"s", "e", "hunter2", std::nullopt, true}}, kWait);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ExchangeError::Kind::Connect);
  EXPECT_EQ(got.error().socket.kind, SK::WrongPeer);
  ASSERT_TRUE(eventually([&] { return read_text(out).find("received") != std::string::npos; }));
  // The exact text shows that a connection was made and closed with no byte of the login sent.
  EXPECT_EQ(read_text(out), "ready\nreceived 0\n");
}

TEST_F(Transport, InstanceLockIsExclusiveAndNotInherited) {
  {
    auto first = InstanceLock::try_acquire(folder_, "sarvo-syncd-x");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(mode_of(folder_ / "sarvo-syncd-x.lock"), fs::perms::owner_read | fs::perms::owner_write);
    // Exclusive even within one process, so two instances in the same program cannot both hold the
    // name.
    auto second = InstanceLock::try_acquire(folder_, "sarvo-syncd-x");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, SK::Held);
    // Another process holding it counts too.
    EXPECT_NE(run("flock -n " + quoted(folder_ / "sarvo-syncd-x.lock") + " true"), 0);
    // A child started while the lock is held must not keep it alive.
    ASSERT_EQ(run("sh -c 'sleep 3 </dev/null >/dev/null 2>&1 &'"), 0);
  }
  auto again = InstanceLock::try_acquire(folder_, "sarvo-syncd-x");
  EXPECT_TRUE(again) << again.error().message();
}

}  // namespace
}  // namespace sarvo::syncd
