// The service's notification-area icon as the desktop sees it: the real
// service under Xvfb on a private session bus with a stand-in watcher, its
// menu read and clicked over the bus, the effects seen over its socket, in
// its log and on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/paths.h"
#include "tests/e2e/service_harness.h"

namespace sarvo::e2e {
namespace {

using nlohmann::json;
using syncd::Request;

using sarvo::testing::read_text;

// A program in a session of its own, output to a file, killed and reaped
// with the object unless it ended by itself.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args, const Env& env,
             const fs::path& out) {
    detail::ExecStrings strings(program, args, env);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setsid();
      ::execve(strings.argv[0], strings.argv.data(), strings.envp.data());
      ::_exit(127);
    }
  }
  ~Background() {
    if (pid_ > 0) detail::reap(pid_, true);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The exit code once it ended within the bound; none while it still runs.
  std::optional<int> wait_exit(std::chrono::seconds bound) {
    int status = 0;
    if (pid_ <= 0 || !eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, bound)) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// One row of the menu as the desktop reads it.
struct Row {
  std::string type;
  std::string label;
  bool enabled = true;
  bool check = false;
  bool checked = false;
  bool operator==(const Row&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << r.type << " \"" << r.label << "\" enabled=" << r.enabled << " check=" << r.check
              << " checked=" << r.checked;
  }
};

// A display, a private session bus and, unless told otherwise, a watcher that
// says a notification-area host shows the items; the service runs from a
// folder of its own, beside a stand-in window program that notes how it was
// started.
class DesktopTray : public LiveService {
 protected:
  void SetUp() override {
    LiveService::SetUp();
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    const fs::path service = bin_ / "sarvo-syncd";
    std::error_code ec;
    fs::create_hard_link(SARVO_SYNCD_PATH, service, ec);
    if (ec) fs::copy_file(SARVO_SYNCD_PATH, service);
    write_script("sarvo-ui", fmt::format("#!/bin/sh\necho \"$$ $(cut -d' ' -f6 /proc/$$/stat) $#\" >> {}\n",
                                         ui_log().string()));
    write_script("xdg-open", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >> {}\n", open_log().string()));
    set_env(env_, "PATH", bin_.string() + ":/usr/bin:/bin");

    const fs::path conf = root_ / "tray-bus.conf";
    std::ofstream(conf) << fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path={}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)",
                                       (root_ / "bus").string());
    bus_ = std::make_unique<Background>("/usr/bin/dbus-daemon",
                                        std::vector<std::string>{"--nofork", "--config-file=" + conf.string()},
                                        Env{}, root_ / "dbus.out");
    set_env(env_, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "bus").string());
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "bus"); }, 15s));

    const fs::path display_file = root_ / "display";
    xvfb_ = std::make_unique<Background>(
        "/bin/sh", std::vector<std::string>{"-c", fmt::format("exec Xvfb -displayfd 1 -nolisten tcp >{}",
                                                              display_file.string())},
        Env{{"PATH", "/usr/bin:/bin"}}, root_ / "xvfb.out");
    ASSERT_TRUE(eventually([&] { return read_text(display_file).find('\n') != std::string::npos; }, 15s))
        << read_text(root_ / "xvfb.out");
    std::string display = read_text(display_file);
    display.pop_back();
    set_env(env_, "DISPLAY", ":" + display);
  }
  void TearDown() override {
    service_.reset();
    watcher_.reset();
    xvfb_.reset();
    bus_.reset();
    LiveService::TearDown();
  }

  void write_script(std::string_view name, const std::string& text) {
    std::ofstream(bin_ / name) << text;
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  fs::path ui_log() const { return root_ / "ui.log"; }
  fs::path open_log() const { return root_ / "open.log"; }
  fs::path watcher_log() const { return root_ / "watcher.log"; }

  void start_watcher() {
    watcher_ = std::make_unique<Background>(
        "/usr/bin/python3",
        std::vector<std::string>{"-m", "dbusmock", "-l", watcher_log().string(), "--template",
                                 SARVO_SOURCE_DIR "/tests/e2e/sni_watcher.py"},
        env_, root_ / "watcher.out");
    const auto waited = run_program("/usr/bin/gdbus", {"wait", "--session", "--timeout", "15", "org.kde.StatusNotifierWatcher"},
                                    env_, {}, 20s);
    ASSERT_EQ(waited.exit_code, 0) << waited.err << read_text(root_ / "watcher.out");
  }

  void start_tray_service() {
    service_ = std::make_unique<Background>((bin_ / "sarvo-syncd").string(), std::vector<std::string>{}, env_,
                                            root_ / "syncd.out");
    ASSERT_TRUE(eventually([&] { return ask(Request::Status{}, 2s).has_value(); }, 30s))
        << service_log() << read_text(root_ / "syncd.out");
  }

  RunResult menu_tool(const std::vector<std::string>& args) {
    std::vector<std::string> all{SARVO_SOURCE_DIR "/tests/e2e/tray_menu.py", watcher_log().string()};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/usr/bin/python3", all, env_, {}, 30s);
  }
  // The menu's rows; empty while the item is not there yet.
  std::vector<Row> rows() {
    const auto got = menu_tool({"layout"});
    if (got.exit_code != 0) return {};
    std::vector<Row> out;
    for (const auto& r : json::parse(got.out))
      out.push_back({r["type"], r["label"], r["enabled"], r["check"], r["checked"]});
    return out;
  }
  std::optional<Row> row(std::size_t at) {
    auto all = rows();
    if (at >= all.size()) return std::nullopt;
    return all[at];
  }
  // Waits until the row at `at` reads as `want`.
  bool row_becomes(std::size_t at, const Row& want) {
    return eventually([&] { return row(at) == want; }, 15s);
  }
  void click(const std::string& label) {
    const auto got = menu_tool({"click", label});
    ASSERT_EQ(got.exit_code, 0) << got.err;
  }
  bool logged(std::string_view line, std::chrono::seconds bound = 15s) {
    const std::string needle = fmt::format("] {}\n", line);
    return eventually([&] { return service_log().find(needle) != std::string::npos; }, bound);
  }

  fs::path bin_;
  std::unique_ptr<Background> bus_, xvfb_, watcher_, service_;
};

Row item(std::string label, bool enabled) { return {"standard", std::move(label), enabled, false, false}; }
Row separator() { return {"separator", "", true, false, false}; }
Row autostart_row(bool checked) { return {"standard", "Start Sarvo when I sign in", true, true, checked}; }

TEST_F(DesktopTray, MenuFollowsTheServiceAndCarriesOutChoices) {
  start_watcher();
  start_tray_service();
  ASSERT_TRUE(row_becomes(0, item("Not signed in", false))) << service_log();
  const std::vector<Row> signed_out{
      item("Not signed in", false), separator(), item("Open Sarvo", true), item("Open Sarvo folder", false),
      item("Open Sarvo on the web", true), separator(), item("Sync now", false), item("Pause syncing", false),
      autostart_row(false), separator(), item("Quit Sarvo", true)};
  EXPECT_EQ(rows(), signed_out);
  EXPECT_EQ(menu_tool({"title"}).out, "Sarvo - Not signed in\n");
  EXPECT_EQ(count_of(service_log(), "] tray icon created\n"), 1u) << service_log();
  EXPECT_EQ(service_log().find("failed to create tray icon"), std::string::npos) << service_log();
  // The icon reached the desktop as a 64 x 64 picture in the private runtime folder.
  const std::string png = read_text(root_ / "run" / "sarvo" / fmt::format("tray-{}.png", core::instance_id_for(data())));
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x40\0\0\0\x40", 8));

  // Signed in and syncing: the rows that need a folder come alive.
  ASSERT_EQ(login(false), kOk);
  ASSERT_EQ(reply_to(Request::Mount{sync_folder().string(), core::sync::SyncMode::sync, {}, false, true}), kOk);
  ASSERT_TRUE(row_becomes(6, item("Sync now", true))) << rows().size();
  EXPECT_EQ(row(3), item("Open Sarvo folder", true));
  EXPECT_EQ(row(7), item("Pause syncing", true));
  ASSERT_TRUE(eventually([&] { return row(0) && row(0)->label.starts_with("alice@example.com - "); }, 15s));

  // Pausing from the menu is the pause the socket reports.
  click("Pause syncing");
  ASSERT_TRUE(eventually([&] { return status().paused; }, 15s));
  EXPECT_TRUE(row_becomes(7, item("Resume syncing", true)));
  EXPECT_TRUE(row_becomes(0, item("alice@example.com - paused", false)));
  EXPECT_TRUE(row_becomes(6, item("Sync now", false)));
  EXPECT_EQ(menu_tool({"title"}).out, "Sarvo - alice@example.com - paused\n");
  EXPECT_TRUE(logged("syncing paused from the tray"));
  click("Resume syncing");
  ASSERT_TRUE(eventually([&] { return !status().paused; }, 15s));
  EXPECT_TRUE(row_becomes(7, item("Pause syncing", true)));
  EXPECT_TRUE(logged("syncing resumed from the tray"));

  // The opening rows hand the folder and the web address to the desktop, and
  // start the window in a session of its own, with no arguments.
  // Each opener runs on its own, so one waits for the first before the second.
  click("Open Sarvo folder");
  ASSERT_TRUE(eventually([&] { return count_of(read_text(open_log()), "\n") == 1; }, 15s));
  click("Open Sarvo on the web");
  ASSERT_TRUE(eventually([&] { return count_of(read_text(open_log()), "\n") == 2; }, 15s));
  EXPECT_EQ(read_text(open_log()), fmt::format("{}\n{}\n", sync_folder().string(), server_->url()));
  click("Open Sarvo");
  ASSERT_TRUE(eventually([&] { return !read_text(ui_log()).empty(); }, 15s));
  std::istringstream ui(read_text(ui_log()));
  std::string pid, session, argc;
  ui >> pid >> session >> argc;
  EXPECT_EQ(pid, session);
  EXPECT_EQ(argc, "0");

  // Sync now while syncing is taken, not refused; then the quit, in arrival order.
  click("Sync now");
  click("Quit Sarvo");
  EXPECT_EQ(service_->wait_exit(15s), 0);
  EXPECT_TRUE(logged("shutting down", 1s));
  EXPECT_EQ(service_log().find("] sync now: "), std::string::npos) << service_log();
}

TEST_F(DesktopTray, CheckRowFollowsStartAtSignInAndGoesBackWhenItFails) {
  start_watcher();
  start_tray_service();
  ASSERT_TRUE(row_becomes(8, autostart_row(false))) << service_log();
  const fs::path entry = root_ / "config" / "autostart" / "sarvo-syncd.desktop";

  click("Start Sarvo when I sign in");
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); }, 15s));
  // The flag is set once the entry is written: wait for it rather than race it.
  EXPECT_TRUE(eventually([&] { return status().autostart; }, 15s));
  EXPECT_TRUE(row_becomes(8, autostart_row(true)));
  click("Start Sarvo when I sign in");
  ASSERT_TRUE(eventually([&] { return !fs::exists(entry); }, 15s));
  EXPECT_TRUE(eventually([&] { return !status().autostart; }, 15s));

  // Changed over the socket, the tick follows, and that is no click of its own.
  ASSERT_EQ(reply_to(Request::SetAutostart{true}), kOk);
  EXPECT_TRUE(row_becomes(8, autostart_row(true)));
  ASSERT_EQ(reply_to(Request::SetAutostart{false}), kOk);
  EXPECT_TRUE(row_becomes(8, autostart_row(false)));

  // A file where the entry's folder should be: the change fails, is logged
  // once, and the tick goes back.
  fs::remove_all(entry.parent_path());
  std::ofstream(entry.parent_path()) << "in the way";
  click("Start Sarvo when I sign in");
  ASSERT_TRUE(eventually([&] { return service_log().find("] could not change start at sign-in: ") != std::string::npos; }, 15s))
      << service_log();
  EXPECT_TRUE(row_becomes(8, autostart_row(false)));
  // A few ticks later nothing more has happened.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count_of(service_log(), "] could not change start at sign-in: "), 1u) << service_log();
  EXPECT_FALSE(status().autostart);
  EXPECT_EQ(row(8), autostart_row(false));
}

// With no notification-area host, the service says so once and serves on.
TEST_F(DesktopTray, WithoutAHostTheServiceRunsOn) {
  start_tray_service();
  ASSERT_TRUE(eventually([&] { return service_log().find("] failed to create tray icon: ") != std::string::npos; }, 15s))
      << service_log();
  ASSERT_EQ(login(false), kOk);
  EXPECT_EQ(status().logged_in_as, std::string(kEmail));
  EXPECT_EQ(count_of(service_log(), "] failed to create tray icon: "), 1u) << service_log();
  ASSERT_EQ(reply_to(Request::Shutdown{}), kOk);
  EXPECT_EQ(service_->wait_exit(15s), 0);
}

}  // namespace
}  // namespace sarvo::e2e
