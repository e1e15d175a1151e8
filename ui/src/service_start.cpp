#include "ui/src/service_start.h"

#include <thread>

#include "platform/process.h"
#include "platform/session_process.h"
#include "ui/src/pipe_client.h"

namespace sarvo::ui {

using namespace std::chrono_literals;
using syncd::Request;

void ensure_service() {
  const Request status{Request::Status{}};
  auto first = service_request(status);
  // Any answer, even a bad one, means a service is there: starting another
  // would not help.
  if (first || first.error().kind != ClientError::Kind::NotRunning) return;
  if (const auto self = platform::program_path()) {
    (void)platform::start_in_own_session(self->parent_path() / "sarvo-syncd");
  }
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::this_thread::sleep_for(200ms);
    auto reply = service_request(status);
    if (reply || reply.error().kind != ClientError::Kind::NotRunning) return;
  }
}

}  // namespace sarvo::ui
