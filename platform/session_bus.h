// The desktop session's message bus, as the whole process shares it.
#pragma once

namespace sarvo::platform {

// Connects to the session bus once, at start-up, before a toolkit, the tray
// icon's library or the notifications make the connection they all share,
// and keeps that connection for the life of the process, marked so that the
// bus going away does not end the process (GLib's default for it would). The
// service keeps syncing then; desktop calls after that simply fail. False
// when there is no session bus now. Call from the main thread before others.
[[nodiscard]] bool hold_session_bus();

}  // namespace sarvo::platform
