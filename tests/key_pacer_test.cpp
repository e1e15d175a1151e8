// The keyboard pacer: what each frame receives for sequences that come in
// between two frames, and that nothing is lost, doubled or reordered.
#include "ui/src/key_pacer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sarvo::ui {
namespace {

// One event per word: "+K" press of key K, "-K" its release, "*K" a repeat,
// "'c" the character c. Keys are single letters; "C" stands for Ctrl.
InputEvent event(const std::string& word) {
  InputEvent e;
  const int key = word[1];
  switch (word[0]) {
    case '+': e = {InputEvent::Kind::key, key, key, KeyPacer::kPress, 0, 0}; break;
    case '-': e = {InputEvent::Kind::key, key, key, KeyPacer::kRelease, 0, 0}; break;
    case '*': e = {InputEvent::Kind::key, key, key, KeyPacer::kRepeat, 0, 0}; break;
    default: e = {InputEvent::Kind::character, 0, 0, 0, 0, static_cast<unsigned>(word[1])}; break;
  }
  return e;
}

std::string word(const InputEvent& e) {
  if (e.kind == InputEvent::Kind::character) return std::string("'") + static_cast<char>(e.codepoint);
  const char sign = e.action == KeyPacer::kPress ? '+' : e.action == KeyPacer::kRelease ? '-' : '*';
  return std::string{sign, static_cast<char>(e.key)};
}

struct Case {
  const char* name;
  std::vector<std::string> events;  // all come in before the first frame
  std::vector<std::string> frames;  // what each frame gets, words joined by " "
};

TEST(KeyPacer, EachFrameGetsWhatItCanTellApart) {
  const Case cases[] = {
      {"a key released, pressed and released again changes once a frame",
       {"-B", "+B", "-B"}, {"-B", "+B", "-B"}},
      {"Ctrl+A then Backspace", {"+C", "+a", "-a", "-C", "+b", "-b"}, {"+C +a", "-a -C +b", "-b"}},
      {"typed letters come in as they were typed", {"+x", "'x", "-x", "+y", "'y", "-y"},
       {"+x", "'x -x", "+y", "'y -y"}},
      {"a key press is not in the frame of a character before it", {"'x", "+b", "-b"}, {"'x", "+b", "-b"}},
      {"a character is not in the frame of a key press before it", {"+b", "'y"}, {"+b", "'y"}},
      {"repeats go with the frame they come in", {"+b", "*b", "*b", "-b"}, {"+b *b *b", "-b"}},
      {"different keys held together share a frame", {"+a", "+b", "+c"}, {"+a +b +c"}},
      {"nothing waiting: an empty frame", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyPacer pacer;
    for (const std::string& w : c.events) pacer.push(event(w));
    std::vector<std::string> frames;
    while (pacer.pending()) {
      std::string frame;
      for (const InputEvent& e : pacer.take_frame()) frame += (frame.empty() ? "" : " ") + word(e);
      ASSERT_FALSE(frame.empty()) << "a frame took nothing while events were waiting";
      frames.push_back(frame);
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_TRUE(pacer.take_frame().empty());
  }
}

TEST(KeyPacer, EventsComingBetweenFramesJoinTheQueueBehindTheWaitingOnes) {
  KeyPacer pacer;
  pacer.push(event("+b"));
  pacer.push(event("-b"));
  ASSERT_EQ(pacer.take_frame().size(), 1u);
  pacer.push(event("+b"));
  const auto second = pacer.take_frame();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(word(second[0]), "-b");
  const auto third = pacer.take_frame();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(word(third[0]), "+b");
  EXPECT_FALSE(pacer.pending());
}

}  // namespace
}  // namespace sarvo::ui
