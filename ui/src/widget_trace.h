// Where the set-up and leave-out screens drew their controls, for tests that
// drive the real window with a pointer: with SARVO_UI_TRACE=1, each named
// control's rectangle in window pixels goes to standard error as
// "trace widget NAME X Y W H" whenever it changes. Window's thread only.
#pragma once

#include <string_view>

namespace sarvo::ui {

// Reports the toolkit's last drawn item under `name`; nothing without the trace.
void trace_last_item(std::string_view name);

}  // namespace sarvo::ui
