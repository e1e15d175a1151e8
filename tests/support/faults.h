// The test kit's fault rules for the in-process test server: the server's own
// makers (testserver::Fault) in the short form the client's tests use, with
// the number of requests they hold for as the last argument.
#pragma once

#include <chrono>
#include <string>

#include "testserver/types.h"

namespace sarvo::test_support {

// `status` with {"error": error, "message": message} for the next `times`
// requests of `method` whose path matches the glob `path`.
[[nodiscard]] inline testserver::Fault status_fault(std::string method, std::string path, int status,
                                                    std::string error = "unavailable", std::string message = "",
                                                    int times = 1) {
  return testserver::Fault::with_status(std::move(method), std::move(path), status, std::move(error),
                                        std::move(message))
      .repeat(times);
}
// `status` with `body` as plain text.
[[nodiscard]] inline testserver::Fault raw_fault(std::string method, std::string path, int status, std::string body,
                                                 int times = 1) {
  return testserver::Fault::raw(std::move(method), std::move(path), status, std::move(body)).repeat(times);
}
// A fault of another kind (a dropped connection, a body cut short) as the kind describes it.
[[nodiscard]] inline testserver::Fault kind_fault(std::string method, std::string path, testserver::FaultKind kind,
                                                  int times = 1) {
  return testserver::Fault::make(std::move(method), std::move(path), kind).repeat(times);
}
// The next matching request waits `delay`, then is handled normally.
[[nodiscard]] inline testserver::Fault delay_fault(std::string method, std::string path,
                                                   std::chrono::milliseconds delay) {
  return testserver::Fault::delayed(std::move(method), std::move(path), delay);
}

}  // namespace sarvo::test_support
