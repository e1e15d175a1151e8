// A world for tests of the real window beside the real service: the service
// world of LiveService, the test process's environment pointed into it for the
// window (restored afterwards), a running service and an X server of its own.
// The toolkit dialogs find no desktop portal, settings store or accessibility
// bus there and use their own. Test code only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "tests/e2e/service_harness.h"
#include "tests/e2e/window_rig.h"

namespace sarvo::e2e {

class WindowWorld : public LiveService {
 protected:
  void SetUp() override {
    LiveService::SetUp();
    Env world = env_;
    set_env(world, "PATH", "/usr/bin:/bin");
    set_env(world, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string());
    set_env(world, "SARVO_SERVER", server_->url());
    set_env(world, "NO_AT_BRIDGE", "1");
    set_env(world, "GSETTINGS_BACKEND", "memory");
    for (const auto& [name, value] : world) {
      saved_.emplace_back(name, platform::get_env(name));
      platform::set_env(name, value);
    }
    start_service(false);
    x_.emplace();
    ASSERT_TRUE(x_->ready());
  }
  void TearDown() override {
    window_.reset();
    x_.reset();
    LiveService::TearDown();
    for (const auto& [name, value] : saved_) {
      if (value) platform::set_env(name, *value);
      else platform::unset_env(name);
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::optional<XServer> x_;
  std::unique_ptr<WindowProcess> window_;
};

}  // namespace sarvo::e2e
