/*
 * Checks desktop notices from the choice of what to show down to what a notification daemon
 * receives. A pass outcome becomes a list of toasts, each with a key and an interval; the throttle
 * decides by key whether one may show, and offer_toast joins that decision to the sending. The
 * first tests need no bus and move a clock by hand. The later ones run in a child process, mostly
 * with a session bus and a mock daemon whose recorded calls are searched. The mock must be ready
 * before the first toast, and delivery is waited for, as the record may lag behind the call.
 */
#include "syncd/src/notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "core/src/text.h"
#include "platform/notify.h"
#include "platform/session_bus.h"
#include "tests/desktop_rig.h"

namespace sarvo::syncd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand.
struct FakeClock {
  // Starts 1000 hours past the clock's zero point, so a first showing never happens at time zero.
  Clock::time_point now = Clock::time_point{} + 1000h;
  // The returned function reads this object at each call, so the FakeClock must outlive the
  // throttle and stay where it is.
  ToastThrottle::Clock fn() {
    return [this] { return now; };
  }
};

TEST(ToastThrottle, KeyShowsOncePerIntervalCountedInWholeSeconds) {
  FakeClock clock;
  ToastThrottle throttle(clock.fn());
  struct Step {
    std::chrono::milliseconds advance;
    std::string_view key;
    bool shows;
  };
  // The steps share one throttle and add up, so their order matters. After the showing at 1,800 s,
  // the refusal 1,000 s later does not start the interval again: 800 s more makes 1,800 since that
  // showing, and the key shows.
  const Step steps[] = {
      {0ms, "errors", true},          // a new throttle is empty
      {0ms, "errors", false},
      {0ms, "guard", true},           // keys are independent
      {1'799'999ms, "errors", false}, // 1,799.999 s: not yet 1,800 whole seconds
      {1ms, "errors", true},          // exactly 1,800 s
      {1'000s, "errors", false},      // counted from the last showing
      {800s, "errors", true},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << i++ << " " << s.key);
    clock.now += s.advance;
    // Asking is also recording: a true answer counts as a showing and starts the interval for that
    // key.
    EXPECT_EQ(notify_throttle(throttle, s.key, 1'800), s.shows);
  }
  // The clock has not moved since "errors" last showed, so the true answer proves that the memory
  // lies in the throttle object and is not shared.
  ToastThrottle fresh(clock.fn());  // a new runner's throttle
  EXPECT_TRUE(notify_throttle(fresh, "errors", 1'800));
}

TEST(Toasts, DueAfterAPassInTheirOrder) {
  const std::vector<std::string> none, a{"a.txt"}, ab{"a.txt", "b.txt"};
  auto keys = [](const std::vector<Toast>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.key);
    return out;
  };
  struct Case {
    std::string_view name;
    PassOutcome outcome;
    std::vector<std::string> keys;
  };
  // Problems are offered when a path is new: {a, b} after {a} has b, while {a} after {a, b} has
  // none. Paused uploads silence the guard toast. Errors wait for the second failure in a row, and
  // a pass that did not complete offers nothing but errors, even with paths and flags set.
  const Case cases[] = {
      {"quiet pass", {.completed = true}, {}},
      {"new problem", {.completed = true, .problem_paths = ab, .previous_problem_paths = a}, {"problems"}},
      {"same problems again", {.completed = true, .problem_paths = a, .previous_problem_paths = ab}, {}},
      {"uploads paused and guard held: only storage",
       {.completed = true, .uploads_paused = true, .guard_held = true}, {"storage"}},
      {"guard held", {.completed = true, .guard_held = true}, {"guard"}},
      {"warnings without the guard", {.completed = true, .guard_held = false}, {}},
      {"first failure", {.had_errors = true, .failures = 1}, {}},
      {"second failure", {.had_errors = true, .failures = 2}, {"errors"}},
      {"completed with errors, all in order",
       {.completed = true, .problem_paths = a, .uploads_paused = true, .had_errors = true, .failures = 3},
       {"problems", "storage", "errors"}},
      {"failed pass offers nothing about its report",
       {.completed = false, .problem_paths = a, .uploads_paused = true, .guard_held = true,
        .had_errors = true, .failures = 2},
       {"errors"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys(toasts_after_pass(c.outcome)), c.keys);
  }
  // With no earlier problem paths all of them are new; the wording changes between one file and
  // several.
  EXPECT_EQ(toasts_after_pass({.completed = true, .problem_paths = ab})[0].title, "Sarvo: 2 files can't sync");
  EXPECT_EQ(toasts_after_pass({.completed = true, .problem_paths = a})[0].title, "Sarvo: 1 file can't sync");
  // No error text was given, so the body falls back to a general phrase.
  EXPECT_EQ(toasts_after_pass({.had_errors = true, .failures = 2})[0].body, "something went wrong");
}

TEST(Toasts, ThreeFailingPassesInHalfAnHourShowOneErrorsToast) {
  FakeClock clock;
  ToastThrottle throttle(clock.fn());
  std::vector<int> shown;
  // The passes end at 10, 20 and 30 minutes. The first failure yields no toast, the second shows
  // one, and the third offers it again just 600 s later, inside the 1,800 s interval, which gives
  // 0, 1, 0.
  for (std::uint32_t failures = 1; failures <= 3; ++failures) {
    clock.now += 10min;
    int n = 0;
    for (const auto& t : toasts_after_pass({.had_errors = true, .error_text = "server unreachable",
                                            .failures = failures}))
      if (notify_throttle(throttle, t.key, t.interval_secs)) ++n;
    shown.push_back(n);
  }
  EXPECT_EQ(shown, (std::vector<int>{0, 1, 0}));
}

TEST(Toasts, TextsAndIntervals) {
  struct Case {
    Toast toast;
    std::string key;
    std::uint64_t interval;
    std::string title;
  };
  // Keys are what the throttle tells toasts apart by, so two kinds with one key would silence each
  // other. Intervals are in seconds: 86'400 is a day, 21'600 six hours.
  const Case cases[] = {
      {locked_toast(), "locked", 86'400, "Sarvo: sync paused"},
      {errors_toast("x"), "errors", 1'800, "Sarvo: sync problem"},
      {problems_toast(3), "problems", 86'400, "Sarvo: 3 files can't sync"},
      {storage_toast(), "storage", 21'600, "Sarvo: storage full"},
      {guard_toast(), "guard", 3'600, "Sarvo needs your attention"},
      {signed_out_toast(std::nullopt), "signed_out", 3'600, "Sarvo: sign in again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.toast.key, c.key);
    EXPECT_EQ(c.toast.interval_secs, c.interval);
    EXPECT_EQ(c.toast.title, c.title);
  }
  EXPECT_EQ(signed_out_toast("Your account was suspended.").body, "Your account was suspended.");
  EXPECT_EQ(signed_out_toast("").body,
            "Your session ended, so syncing has stopped. Open Sarvo and sign in again.");
  EXPECT_EQ(storage_toast().body, "Uploads are paused. Free up space or upgrade your plan; downloads carry on.");
}

TEST(Toasts, ErrorBodiesKeepTheFirst160Characters) {
  std::string long_text;
  // Each round is 5 characters but 11 bytes, so a limit counted in bytes would give a much shorter
  // text than one counted in characters.
  for (int i = 0; i < 100; ++i) long_text += "aé€😀x";  // 1, 2, 3, 4 and 1 bytes: 500 characters
  const std::string body = errors_toast(long_text).body;
  EXPECT_TRUE(core::is_valid_utf8(body));
  std::string want;
  // 160 characters at 5 a round make 32 rounds, which is 352 bytes.
  for (int i = 0; i < 32; ++i) want += "aé€😀x";
  EXPECT_EQ(body, want);

  EXPECT_EQ(truncate_chars("short", 160), "short");
  EXPECT_EQ(truncate_chars("", 3), "");
  // The literal is split because a hex escape takes in all hex digits that follow, and "c" and "d"
  // are such digits. The stray byte is the third character, so the limit of 3 keeps its
  // replacement and drops "cd".
  EXPECT_EQ(truncate_chars("ab\xff" "cd", 3), "ab\xEF\xBF\xBD");  // a stray byte counts as U+FFFD
  EXPECT_EQ(truncate_chars("€€", 0), "");
}

// --- on a real session bus ---------------------------------------------------

class DesktopNotifications : public testing::DesktopTree {
 protected:
  // The sink copies each line, as a string_view need not outlive the call. It captures this
  // fixture, so it must not be used after the test ends.
  std::vector<std::string> logged_;
  LogSink log_ = [this](std::string_view line) { logged_.emplace_back(line); };
};

// The line the mock daemon records for one notification from us: app name,
// no replaced id, no icon, summary, body, no actions.
std::string notify_call(std::string_view summary, std::string_view body) {
  // Stops before the hints and the timeout, the last arguments of Notify, so it is meant to be
  // searched for within the record. Quote marks in the texts are put in as they are.
  return fmt::format("Notify \"Sarvo\" 0 \"\" \"{}\" \"{}\" [] ", summary, body);
}

TEST_F(DesktopNotifications, ReachTheDaemonOncePerIntervalWithAPlainSummary) {
  if (!inside_child(/*with_bus=*/true)) return;
  // The mock has to own the name before anything is sent, or the first toast would fail and still
  // use up its interval.
  testing::MockService daemon(root_, "org.freedesktop.Notifications", "--template notification_daemon");
  ASSERT_TRUE(daemon.ready());

  ToastThrottle throttle;
  EXPECT_TRUE(offer_toast(throttle, guard_toast(), log_));
  EXPECT_FALSE(offer_toast(throttle, guard_toast(), log_));
  // The server renders body markup (the template's default), so the body is
  // escaped; the summary is plain text and goes as it is.
  show_toast("Sarvo: 2 files can't sync <now> & \"then\"", "Tom & Jerry's <b> \"q\"", log_);

  const std::string guard = notify_call(guard_toast().title, guard_toast().body);
  const std::string escaped = notify_call("Sarvo: 2 files can't sync <now> & \"then\"",
                                          "Tom &amp; Jerry&apos;s &lt;b&gt; &quot;q&quot;");
  // Waits for the notice sent last. Once it is recorded the guard toast is too, so a second guard
  // entry would be there to find.
  ASSERT_TRUE(testing::eventually([&] { return daemon.calls().find(escaped) != std::string::npos; }))
      << daemon.calls();
  const std::string calls = daemon.calls();
  const auto first = calls.find(guard);
  ASSERT_NE(first, std::string::npos) << calls;
  EXPECT_EQ(calls.find(guard, first + 1), std::string::npos) << calls;
  EXPECT_TRUE(logged_.empty());
}

TEST_F(DesktopNotifications, BodyGoesUnescapedWhenTheServerShowsNoMarkup) {
  if (!inside_child(/*with_bus=*/true)) return;
  testing::MockService daemon(root_, "org.freedesktop.Notifications",
                              R"(--template notification_daemon -p '{"capabilities": "body"}')");
  // This server lists "body" without "body-markup", so entities would be shown literally and the
  // text has to go out raw.
  ASSERT_TRUE(daemon.ready());
  show_toast("Sarvo: sync problem", "Tom & Jerry's <b>", log_);
  const std::string want = notify_call("Sarvo: sync problem", "Tom & Jerry's <b>");
  EXPECT_TRUE(testing::eventually([&] { return daemon.calls().find(want) != std::string::npos; }))
      << daemon.calls();
  EXPECT_TRUE(logged_.empty());
}

TEST_F(DesktopNotifications, WithoutADaemonTheFailureIsLoggedOnce) {
  if (!inside_child(/*with_bus=*/true)) return;
  ToastThrottle throttle;
  // True means the throttle let the toast through, not that anyone saw it. The failed try still
  // starts the interval, so a desktop without a daemon gets one log line per interval and not one
  // per pass.
  EXPECT_TRUE(offer_toast(throttle, storage_toast(), log_));
  EXPECT_FALSE(offer_toast(throttle, storage_toast(), log_));  // the failed one counted
  EXPECT_EQ(logged_, (std::vector<std::string>{
                         "could not show a notification: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: "
                         "The name org.freedesktop.Notifications was not provided by any .service files"}));
}

TEST_F(DesktopNotifications, WithoutASessionBusTheFailureIsLogged) {
  if (!inside_child()) return;  // no bus at all: the address names a missing socket
  show_toast("Sarvo: storage full", "body", log_);
  ASSERT_EQ(logged_.size(), 1u);
  // Just the opening and the reason are fixed here; the wording between them comes from the
  // library.
  EXPECT_EQ(logged_[0].rfind("could not show a notification: ", 0), 0u) << logged_[0];
  EXPECT_NE(logged_[0].find("No such file or directory"), std::string::npos) << logged_[0];
}

// Runners that overlap (a stopped one finishing its notices as the next
// starts) show theirs from two threads at once; every notice arrives.
TEST_F(DesktopNotifications, NoticesFromSeveralThreadsAllArrive) {
  if (!inside_child(/*with_bus=*/true)) return;
  testing::MockService daemon(root_, "org.freedesktop.Notifications", "--template notification_daemon");
  ASSERT_TRUE(daemon.ready());
  constexpr int kThreads = 4, kEach = 5;
  {
    // The block is there for its end: each jthread joins when the vector goes, so all 20 sends
    // have returned before the record is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        // Asking for the markup ability before each send lets that query overlap with sends from
        // the other threads.
        for (int i = 0; i < kEach; ++i) {
          (void)platform::notification_body_markup();
          EXPECT_TRUE(platform::show_notification(fmt::format("n{}-{}", t, i), "body"));
        }
      });
  }
  ASSERT_TRUE(testing::eventually([&] {
    const std::string calls = daemon.calls();
    // Each notice has its own summary, n0-0 to n3-4, so a lost one can't be hidden by another that
    // came twice.
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kEach; ++i)
        if (calls.find(notify_call(fmt::format("n{}-{}", t, i), "body")) == std::string::npos) return false;
    return true;
  })) << daemon.calls();
}

// The service holds the session bus from its start, before a toolkit or the
// tray icon's library takes the same shared connection: when the bus goes
// away, the process lives on (GLib's default for that connection ends it).
TEST_F(DesktopNotifications, LosingTheSessionBusDoesNotEndTheProcess) {
  if (!inside_child()) return;  // a fresh process, with a bus of the test's own
  const std::filesystem::path socket = root_ / "bus", pid_file = root_ / "bus.pid";
  // With --fork the command returns while the bus runs on, so its pid has to come through a file
  // for the test to end it later.
  ASSERT_EQ(testing::run(fmt::format("dbus-daemon --session --fork --print-pid --address=unix:path={} >{}",
                                     testing::sh_quote(socket.string()), testing::sh_quote(pid_file.string()))),
            0);
  const std::string pid = testing::read_text(pid_file);
  ASSERT_FALSE(pid.empty());
  // Must be set before this process first asks for the session bus, as GLib then connects to the
  // address it finds and shares that connection from there on.
  platform::set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());

  // Has to come before the other taker below, which stands for a library that knows nothing of
  // this setting.
  ASSERT_TRUE(platform::hold_session_bus());
  // What a desktop library does later, with no word from us: take the shared bus.
  GDBusConnection* later = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(later, nullptr);
  // The flag sits on the shared connection, so a later taker finds it already off.
  EXPECT_FALSE(g_dbus_connection_get_exit_on_close(later));

  ASSERT_EQ(testing::run("kill " + pid.substr(0, pid.find('\n'))), 0);
  // The loss is handled on the main context, where the process would end.
  EXPECT_TRUE(testing::eventually([&] {
    // Runs what is ready without blocking, so that eventually can look again until the connection
    // is closed.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return g_dbus_connection_is_closed(later) != FALSE;
  }));
  // A closed connection does not prove that its handlers have run. Another 200 ms of turning the
  // main context gives an exit on close the time to strike, and the test passes by still being
  // alive.
  for (int i = 0; i < 20; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(10ms);
  }
  // g_bus_get_sync handed out a reference of its own, which is given back here.
  g_object_unref(later);
}

}  // namespace
}  // namespace sarvo::syncd
