// sarvo-syncd starting as a user's session starts it: one copy per data
// folder (whatever the runtime folder), the hand-over from an older service on
// the legacy name, a name that cannot be used, a name another server holds,
// the orderly exit on "shutdown", and the clean-up run. The real program, its
// real socket and its daily log.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/local_socket.h"
#include "syncd/src/pipe_transport.h"
#include "syncd/src/protocol.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/service_harness.h"

namespace sarvo::e2e {
namespace {

class Startup : public ServiceAlone {};

// One service per data folder: a second copy leaves at once with its line,
// also when it sees another runtime folder (started from cron or ssh).
TEST_F(Startup, SecondCopyLeavesBeforeAnySocketWork) {
  auto first = start(env_, "first");
  ASSERT_TRUE(serving()) << log();
  struct Case {
    std::string_view name;
    std::optional<std::string> runtime;
  };
  const Case cases[] = {{"same session", (dir_.path() / "run").string()},
                        {"no runtime folder", std::nullopt},
                        {"another runtime folder", (dir_.path() / "other-run").string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = env_;
    if (c.runtime) fs::create_directories(*c.runtime);
    if (c.runtime) fs::permissions(*c.runtime, fs::perms::owner_all);
    set_env(env, "XDG_RUNTIME_DIR", c.runtime);
    auto second = start(env, "second");
    EXPECT_EQ(second->wait_exit(20s), 0);
  }
  const auto text = log();
  EXPECT_EQ(count_of(text, "] syncd not started: another Sarvo background service is already running for this user\n"), 3u)
      << text;
  EXPECT_EQ(count_of(text, "] syncd starting\n"), 1u) << text;
  // Neither copy made a socket of its own next to the first one's.
  EXPECT_FALSE(fs::exists(data() / "run" / fmt::format("sarvo-test-{}", ::getpid())));
  EXPECT_FALSE(fs::exists(dir_.path() / "other-run" / "sarvo"));

  // The shutdown request ends the first one, with code 0.
  const auto reply = ask(syncd::Request{syncd::Request::Shutdown{}});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<syncd::Response::Ok>(reply->value));
  EXPECT_EQ(first->wait_exit(20s), 0);
  EXPECT_TRUE(logged("shutting down"));
  EXPECT_TRUE(logged("no tray icon is shown: the service runs without one"));
}

// Started from inside another program's process group (as the window starts
// it), the service leads a session of its own.
TEST_F(Startup, LeadsASessionOfItsOwn) {
  auto s = start(env_, "session", {}, /*own_session=*/false);
  ASSERT_TRUE(serving()) << log();
  std::ifstream stat(fmt::format("/proc/{}/stat", s->pid()));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // pid (comm) state ppid pgrp session ...
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, s->pid());
  EXPECT_NE(session, ::getsid(0));
}

TEST_F(Startup, NamesThatCannotServe) {
  struct Case {
    std::string_view name;
    std::string pipe;
    std::string line;
  };
  const std::string long_name(200, 'n');
  const Case cases[] = {
      {"slash", "a/b", "syncd not started: bad pipe name: the name holds \"/\""},
      {"dot dot", "..", "syncd not started: bad pipe name: the name is \"..\""},
      {"too long", long_name, "syncd not started: bad pipe name: the socket's path would be "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = env_;
    set_env(env, "SARVO_PIPE", c.pipe);
    auto s = start(env, "bad");
    EXPECT_EQ(s->wait_exit(20s), 0);
    EXPECT_NE(log().find("] " + c.line), std::string::npos) << log();
  }
  // A live server already holds the name: all attempts fail, then it says so.
  FakeOldService holder(runtime(), "taken", FakeOldService::Kind::Stays);
  Env env = env_;
  set_env(env, "SARVO_PIPE", "taken");
  auto s = start(env, "taken");
  EXPECT_EQ(s->wait_exit(30s), 0);
  EXPECT_NE(log().find("] syncd not started: could not open the pipe taken: "), std::string::npos) << log();
}

// An older service on the legacy name is asked to quit, and the new one
// starts once it has; a frozen one does not hold start-up; with a name of its
// own set, the legacy name is never tried.
TEST_F(Startup, HandsOverFromTheLegacyName) {
  Env env = env_;
  set_env(env, "SARVO_PIPE", std::nullopt);
  {
    FakeOldService old(runtime(), "sarvo-syncd", FakeOldService::Kind::Quits);
    auto s = start(env, "handover");
    EXPECT_TRUE(logged("an older Sarvo background service is running: asking it to quit"));
    EXPECT_TRUE(logged("the older background service has quit"));
    EXPECT_TRUE(logged("no tray icon is shown: the service runs without one")) << log();
    EXPECT_EQ(s->wait_exit(0ms), -1);  // still running
  }
  fs::remove_all(data());
  {
    FakeOldService frozen(runtime(), "sarvo-syncd", FakeOldService::Kind::Frozen);
    auto s = start(env, "frozen");
    EXPECT_TRUE(logged("the service on the legacy name did not answer within 5 s; going on without it", 30s)) << log();
    EXPECT_TRUE(logged("no tray icon is shown: the service runs without one")) << log();
    EXPECT_EQ(log().find("asking it to quit"), std::string::npos);
  }
  fs::remove_all(data());
  {
    FakeOldService old(runtime(), "sarvo-syncd", FakeOldService::Kind::Quits);
    auto s = start(env_, "own-name");  // SARVO_PIPE set
    ASSERT_TRUE(serving()) << log();
    EXPECT_EQ(old.connections(), 0);
  }
}

// The clean-up: without --remove-data the user's data stays; with it the data
// folder goes too. The autostart entry and the folder's bookmark go either way.
TEST_F(Startup, Uninstall) {
  const fs::path folder = dir_.path() / "home" / "Sync";
  const fs::path entry = dir_.path() / "config" / "autostart" / "sarvo-syncd.desktop";
  const fs::path bookmarks = dir_.path() / "config" / "gtk-3.0" / "bookmarks";
  auto arrange = [&] {
    fs::create_directories(data() / "state");
    fs::create_directories(folder);
    fs::create_directories(entry.parent_path());
    fs::create_directories(bookmarks.parent_path());
    std::ofstream(data() / "settings.json")
        << fmt::format(R"({{"version": 1, "local_path": "{}", "enabled": true}})", folder.string());
    std::ofstream(data() / "device.dat") << "sealed";
    std::ofstream(data() / "syncd-2026-12-01.log") << "[1] old\n";
    std::ofstream(data() / "state" / "pair-0123456789abcdef.json") << "{}";
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=sarvo-syncd\n";
    std::ofstream(bookmarks) << "file:///somewhere/else\nfile://" << folder.string() << "\n";
  };
  arrange();
  auto keep = start(env_, "keep", {"--uninstall"});
  EXPECT_EQ(keep->wait_exit(20s), 0);
  for (const char* name : {"settings.json", "device.dat", "syncd-2026-12-01.log", "state/pair-0123456789abcdef.json"})
    EXPECT_TRUE(fs::exists(data() / name)) << name;
  EXPECT_FALSE(fs::exists(entry));
  std::ifstream marks(bookmarks);
  const std::string left((std::istreambuf_iterator<char>(marks)), std::istreambuf_iterator<char>());
  EXPECT_EQ(left, "file:///somewhere/else\n");
  EXPECT_EQ(log().find("syncd starting"), std::string::npos);  // nothing logged in that mode

  arrange();
  auto all = start(env_, "all", {"--uninstall", "--remove-data"});
  EXPECT_EQ(all->wait_exit(20s), 0);
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(fs::exists(folder));  // the synced folder itself is the user's
}

}  // namespace
}  // namespace sarvo::e2e
