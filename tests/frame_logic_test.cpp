// The frame's logic without a window: answers drained in arrival order, busy
// cleared by any answer, the once-a-second poll (strictly after 1 s, only on
// the screens that show status, never while busy or while one is outstanding),
// and the test trace's lines.
#include "ui/src/frame_logic.h"

#include <functional>

#include <gtest/gtest.h>

#include "tests/ui_rig.h"
#include "ui/src/workers.h"

namespace sarvo::ui {
namespace {

using syncd::Response;
using testing::ScriptedService;
using testing::WindowWorld;
using Kind = WorkerMessage::Kind;

// Wraps a status as the kind of message a worker hands back. from_poll keeps its default here, so
// a test that needs the answer to count as a poll's own must set it on the returned message.
WorkerMessage status_message(DaemonStatus s) {
  WorkerMessage m;
  m.kind = Kind::StatusResult;
  m.result = Response{Response::Status{std::move(s)}};
  return m;
}

class FrameLogicTest : public WindowWorld {};

TEST_F(FrameLogicTest, AnswersOfOneFrameAreAppliedInArrivalOrder) {
  AppState state;
  // The tick below gets this same instant, so no time has passed and no poll can fall due and mix
  // its own answer with the two queued ones.
  state.last_poll = Clock::now();
  DaemonStatus first;
  first.logged_in_as = "ann@example.com";
  DaemonStatus second = first;
  second.saved_path = "/data/saved";
  state.results->send(status_message(first));
  state.results->send(status_message(second));
  frame_tick(state, state.last_poll);
  // The first moved the window on to the folder set-up; the second, on a
  // signed-in screen, only replaced the snapshot.
  EXPECT_EQ(state.screen, Screen::FoldersScreen);
  // This comparison pins the order: only the second status carries saved_path, so applying the two
  // in reverse would leave a snapshot without it.
  EXPECT_EQ(state.snapshot, second);
  EXPECT_FALSE(state.results->try_receive());
}

TEST_F(FrameLogicTest, AnyAnswerClearsBusy) {
  AppState state;
  // Set by hand with no command sent. The answer queued below is an error, which shows that a
  // failed command frees the window just as a successful one would, with its text put in the
  // banner.
  state.busy = true;
  state.last_poll = Clock::now();
  WorkerMessage m;
  m.kind = Kind::CommandResult;
  m.result = Response{Response::Error{"Syncing is paused. Resume it first."}};
  state.results->send(std::move(m));
  frame_tick(state, state.last_poll);
  EXPECT_FALSE(state.busy);
  EXPECT_EQ(state.banner, "Syncing is paused. Resume it first.");
}

TEST_F(FrameLogicTest, PollsStrictlyAfterOneSecondOnTheScreensThatShowStatus) {
  struct Case {
    std::string_view name;
    Screen screen;
    bool busy;
    Clock::duration since;
    bool polls;
  };
  using std::chrono::milliseconds;
  // Apart from the exact-second case, the cases that must not poll wait five seconds, so the busy
  // flag or the screen is what holds them back, not the clock. The first two rows fix the limit:
  // 1000 ms is too early, 1001 ms is due.
  const Case cases[] = {
      {"exactly one second", Screen::SignInScreen, false, std::chrono::seconds(1), false},
      {"the next frame", Screen::SignInScreen, false, milliseconds(1001), true},
      {"status screen", Screen::StatusScreen, false, milliseconds(1001), true},
      {"account screen", Screen::AccountScreen, false, milliseconds(1001), true},
      {"busy", Screen::SignInScreen, true, std::chrono::seconds(5), false},
      {"folder set-up keeps what is typed", Screen::FoldersScreen, false, std::chrono::seconds(5), false},
      {"two-step", Screen::TwoStepScreen, false, std::chrono::seconds(5), false},
      {"leave-out", Screen::LeaveOutScreen, false, std::chrono::seconds(5), false},
      {"not running", Screen::NotRunningScreen, false, std::chrono::seconds(5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    state.screen = c.screen;
    state.busy = c.busy;
    // The clock is read once and the tick's time is computed from it. A second reading would add a
    // few microseconds and push the exact-second case over the limit.
    const auto start = Clock::now();
    state.last_poll = start;
    frame_tick(state, start + c.since);
    EXPECT_EQ(state.status_outstanding, c.polls);
    // A poll moves last_poll to the tick's own time. A tick that does not poll must leave it
    // alone, or the wait would start afresh at each frame and never run out.
    EXPECT_EQ(state.last_poll, c.polls ? start + c.since : start);
    // In the busy case no command is under way whose answer could clear the flag, so it is dropped
    // by hand before settling.
    state.busy = false;
    EXPECT_TRUE(testing::settle(state));
  }
}

TEST_F(FrameLogicTest, AHungServiceHoldsOneStatusRequestOnly) {
  // Given no reply to send, the service leaves the request unanswered. The optional lets the test
  // end it at a chosen moment; the reference below points into it and must not be used after the
  // reset.
  std::optional<ScriptedService> hung_service(std::in_place, pipe_, std::nullopt);
  ScriptedService& hung = *hung_service;
  AppState state;
  auto now = Clock::now();
  for (int frame = 0; frame < 20; ++frame) {
    // Made-up time: each frame is 1.5 s after the last, so a poll is due in all twenty and only
    // the outstanding request holds the later ones back.
    now += std::chrono::milliseconds(1500);
    frame_tick(state, now);
  }
  ASSERT_TRUE(testing::eventually([&] { return hung.connections() >= 1; }));
  // Gives a surplus request time to connect. Counting right after the first connection could miss
  // a second one still on its way.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(hung.connections(), 1);
  EXPECT_TRUE(state.status_outstanding);
  hung_service.reset();  // its connection closes and the worker ends
  EXPECT_TRUE(testing::settle(state));
}

TEST_F(FrameLogicTest, APollAskedForWhileOneIsOutstandingFollowsItsAnswer) {
  ScriptedService service(pipe_, syncd::encode_response(Response{Response::Status{}}) + "\n");
  AppState state;
  state.status_outstanding = true;  // an earlier poll, not yet answered
  state.screen = Screen::TwoStepScreen;  // a screen that does not poll by itself
  // With a request outstanding this call sends nothing, but the wish is remembered and acted on
  // when the answer arrives.
  poll_status(state);
  EXPECT_EQ(service.connections(), 0);
  WorkerMessage late = status_message(DaemonStatus{});
  late.from_poll = true;
  state.results->send(std::move(late));
  frame_tick(state, Clock::now());
  // The late answer has been applied, yet the flag is up again: it now stands for the follow-up
  // request, which is the single connection awaited below.
  EXPECT_TRUE(state.status_outstanding);
  ASSERT_TRUE(testing::eventually([&] { return service.connections() == 1; }));
  EXPECT_TRUE(testing::settle(state));
}

TEST(TraceLines, OneLinePerChangedPart) {
  TraceView before;
  before.title = "Sign in";
  struct Case {
    std::string_view name;
    // Applied to a fresh copy of the starting view, so no case sees another's change. Screen and
    // title change together and give one line.
    std::function<void(TraceView&)> change;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"nothing changed", [](TraceView&) {}, {}},
      {"screen", [](TraceView& v) { v.screen = Screen::FoldersScreen, v.title = "Set up syncing"; },
       {"screen 2 Set up syncing"}},
      {"banner", [](TraceView& v) { v.banner = "That code was not accepted."; },
       {"banner That code was not accepted."}},
      {"busy", [](TraceView& v) { v.busy = true; }, {"busy 1"}},
      {"snapshot", [](TraceView& v) { v.snapshot.paused = true; },
       {"status " + syncd::encode_response(Response{Response::Status{[] {
          DaemonStatus s;
          s.paused = true;
          return s;
        }()}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceView now = before;
    c.change(now);
    EXPECT_EQ(trace_lines(before, now), c.lines);
  }
  // With no earlier view every part counts as changed: screen, banner, busy and status give one
  // line each. The banner comes second and is written as "none" when there is no text.
  EXPECT_EQ(trace_lines(std::nullopt, before).size(), 4u);
  EXPECT_EQ(trace_lines(std::nullopt, before)[1], "banner none");
}

}  // namespace
}  // namespace sarvo::ui
