// Making sure the background service runs: used before the window opens and
// by the Retry of the not-running screen. Blocking; any thread.
#pragma once

namespace sarvo::ui {

// Makes sure a service answers `status`, starting sarvo-syncd from the
// program's folder in a session of its own when nothing listens, then probing
// up to 50 times 200 ms apart. A service that is there but answers badly is
// not started again. Failures are left to the next request.
void ensure_service();

}  // namespace sarvo::ui
