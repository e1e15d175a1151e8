// Test rig for the desktop helpers: a per-test home tree with its own XDG
// folders, a fake xdg-open that records its arguments, a private session bus
// for tests that talk D-Bus, and mock services on it (python3-dbusmock).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/process.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace sarvo::testing {

namespace fs = std::filesystem;

using test_support::read_text;
using test_support::write_text;

inline std::string sh_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs a shell command (bounded by `timeout`); returns its exit status.
inline int run(const std::string& command, int seconds = 30) {
  return std::system(fmt::format("timeout {} sh -c {}", seconds, sh_quote(command)).c_str());
}

using test_support::eventually;

// A fresh tree per test: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME (this also moves
// the trash), XDG_CACHE_HOME and XDG_RUNTIME_DIR (0700) inside it, and a fake
// xdg-open first on PATH that appends each argument as a line to xdg-open.log.
class DesktopTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.emplace("sarvo-desk", test_support::kOpenFolder).path();
    for (auto sub : {"home", "config", "data", "cache", "runtime", "bin"}) fs::create_directories(root_ / sub);
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    platform::set_env("HOME", (root_ / "home").string());
    platform::set_env("XDG_CONFIG_HOME", (root_ / "config").string());
    platform::set_env("XDG_DATA_HOME", (root_ / "data").string());
    platform::set_env("XDG_CACHE_HOME", (root_ / "cache").string());
    platform::set_env("XDG_RUNTIME_DIR", (root_ / "runtime").string());
    platform::unset_env("LOCALAPPDATA");
    write_text(root_ / "bin" / "xdg-open",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$SARVO_XDG_OPEN_LOG\"; done\n");
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    platform::set_env("SARVO_XDG_OPEN_LOG", xdg_open_log().string());
    platform::set_env("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    if (!platform::get_env("SARVO_TEST_BUS"))
      // No bus unless a test asks for one: nothing may start a session bus of its own.
      platform::set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string());
  }
  fs::path xdg_open_log() const { return root_ / "xdg-open.log"; }

  // Runs the current test again in a child process and checks its outcome.
  // GLib keeps the user's folders from its first look (the trash follows the
  // first XDG_DATA_HOME it saw), so a test that relies on its own tree needs a
  // process of its own; with_bus adds a private session bus (dbus-run-session,
  // no activatable services). Returns true in the child, where the test does
  // its work, and false in the parent.
  bool inside_child(bool with_bus = false) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = fmt::format("{}.{}", info->test_suite_name(), info->name());
    if (platform::get_env("SARVO_TEST_CHILD") == name) return true;
    std::string launcher;
    if (with_bus) {
      const fs::path conf = root_ / "bus.conf";
      write_text(conf, fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                                   root_.string()));
      launcher = fmt::format("SARVO_TEST_BUS=1 dbus-run-session --config-file={} -- ", sh_quote(conf.string()));
    }
    auto self = platform::program_path();
    if (!self) {
      ADD_FAILURE() << "no program path";
      return false;
    }
    const fs::path out = root_ / "child.out";
    const int status = run(fmt::format("SARVO_TEST_CHILD={} {}{} --gtest_filter={} >{} 2>&1", sh_quote(name),
                                       launcher, sh_quote(self->string()), sh_quote(name),
                                       sh_quote(out.string())),
                           120);
    EXPECT_EQ(status, 0) << read_text(out);
    return false;
  }

  std::optional<test_support::TempDir> tmp_;  // removed with the fixture
  fs::path root_;
};

// A python3-dbusmock service on the session bus for the life of the object,
// recording calls in its log file.
class MockService {
 public:
  // args: the dbusmock arguments after the log option, e.g.
  // "--template notification_daemon".
  MockService(const fs::path& dir, std::string_view bus_name, std::string_view args)
      : log_(dir / fmt::format("{}.log", bus_name)), pid_file_(dir / fmt::format("{}.pid", bus_name)) {
    // Debian's own python, which has the dbusmock module.
    run(fmt::format("/usr/bin/python3 -m dbusmock -l {} {} >{} 2>&1 & echo $! >{}", sh_quote(log_.string()),
                    args, sh_quote((dir / fmt::format("{}.out", bus_name)).string()),
                    sh_quote(pid_file_.string())));
    ready_ = run(fmt::format("gdbus wait --session --timeout 15 {}", bus_name), 20) == 0;
  }
  ~MockService() {
    const std::string pid = read_text(pid_file_);
    if (!pid.empty()) run(fmt::format("kill {}", pid.substr(0, pid.find('\n'))));
  }
  MockService(const MockService&) = delete;
  MockService& operator=(const MockService&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string calls() const { return read_text(log_); }

 private:
  fs::path log_, pid_file_;
  bool ready_ = false;
};

}  // namespace sarvo::testing
