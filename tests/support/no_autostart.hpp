#pragma once
// Start at login that is never on and never touches the desktop's autostart
// folder, for tests that run the setup step.
#include "platform/autostart.hpp"

namespace vq::test {

struct NoAutostart : platform::Autostart {
  bool is_enabled() override { return false; }
  void enable() override {}
  void disable() override {}
};

}  // namespace vq::test
