// A world for tests of the real service while things go wrong around it: a
// signed-in service with its folder mounted, the test server's switches, and
// small readers of what the service shows. Test code only.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/service_harness.h"
#include "tests/testserver_client.h"
#include "tests/support/files.h"

namespace sarvo::e2e {

class ServiceFaults : public LiveService {
 protected:
  void TearDown() override {
    ::unsetenv("LOCALAPPDATA");
    LiveService::TearDown();
  }
  // Signed in, the folder mounted and its first pass done.
  void sync_folder_up() {
    start_service(/*keyring=*/false);
    ASSERT_EQ(login(/*remember=*/false), kOk);
    ASSERT_EQ(reply_to(syncd::Request::Mount{sync_folder().string(), core::sync::SyncMode::sync, {}, false, true}), kOk);
    ASSERT_TRUE(eventually([&] { return settled(); }, 60s)) << service_log();
  }
  bool settled() {
    const auto s = status();
    return s.sync_status == syncd::SyncStatus::idle && s.note == "Up to date" && s.last_check;
  }
  bool control(const std::string& path, const nlohmann::json& body) {
    testserver::client::Http http(server_->url());
    return http.post(path, body).status / 100 == 2;
  }
  // A pass has the folder: the runner marks it syncing once it holds the locks.
  bool pass_running() {
    const auto s = status();
    return s.sync_status == syncd::SyncStatus::syncing &&
           !(s.progress && s.progress->verb == "Waiting for the previous sync to stop");
  }
  bool logged(std::string_view line) { return service_log().find(fmt::format("] {}\n", line)) != std::string::npos; }
  static void write(const fs::path& file, std::string_view text) { test_support::write_text(file, text); }
  static std::string read(const fs::path& file) { return test_support::read_text(file); }
};

}  // namespace sarvo::e2e
