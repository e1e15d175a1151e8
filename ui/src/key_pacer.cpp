#include "ui/src/key_pacer.h"

#include <algorithm>

namespace sarvo::ui {

std::vector<InputEvent> KeyPacer::take_frame() {
  std::vector<InputEvent> frame;
  std::vector<int> changed;  // keys pressed or released in this frame
  bool pressed = false;      // a key went down in this frame
  bool typed = false;        // a character came in this frame
  while (!queue_.empty()) {
    const InputEvent& next = queue_.front();
    if (next.kind == InputEvent::Kind::character) {
      if (pressed) break;
      typed = true;
    } else if (next.action != kRepeat) {
      if (std::find(changed.begin(), changed.end(), next.key) != changed.end()) break;
      if (next.action == kPress) {
        if (typed) break;
        pressed = true;
      }
      changed.push_back(next.key);
    }
    frame.push_back(next);
    queue_.pop_front();
  }
  return frame;
}

}  // namespace sarvo::ui
