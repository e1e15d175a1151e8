// Keyboard input handed to the GUI toolkit a frame's worth at a time. The
// toolkit reads each key's state once per frame, so a press and its release
// that arrive between two frames (a slow machine, or keys sent together) would
// never be seen down, and a Backspace or Ctrl+A would be lost. The pacer keeps
// the events in order and gives each frame only what it can tell apart: at
// most one change of each key, and key presses and typed characters not in
// the same frame (the toolkit does not apply them in the order they came).
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

namespace sarvo::ui {

struct InputEvent {
  enum class Kind { key, character };
  Kind kind = Kind::key;
  int key = 0;       // key events: the window system's key, scancode, action and modifiers
  int scancode = 0;
  int action = 0;    // KeyPacer::kRelease, kPress or kRepeat
  int mods = 0;
  unsigned codepoint = 0;  // character events
  bool operator==(const InputEvent&) const = default;
};

class KeyPacer {
 public:
  // The window system's action values.
  static constexpr int kRelease = 0;
  static constexpr int kPress = 1;
  static constexpr int kRepeat = 2;

  void push(const InputEvent& event) { queue_.push_back(event); }
  // The events for the next frame, oldest first; the rest wait for the frames after.
  [[nodiscard]] std::vector<InputEvent> take_frame();
  // Events are waiting: the next frame should come without waiting for more input.
  [[nodiscard]] bool pending() const { return !queue_.empty(); }

 private:
  std::deque<InputEvent> queue_;
};

}  // namespace sarvo::ui
