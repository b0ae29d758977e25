#pragma once
// Setup options for an app under test: no start-at-login entry, credentials
// in memory, and the CAD bridge the setup step starts on a free port block,
// never on the studio's own ports.
#include <memory>

#include "cad/bridge.hpp"
#include "studio/setup.hpp"
#include "support/free_ports.hpp"
#include "support/memory_credential_store.hpp"
#include "support/no_autostart.hpp"

namespace vq::test {

inline SetupOptions quiet_setup_options(cad::CadTimings timings = {}) {
  SetupOptions o;
  o.autostart = std::make_shared<NoAutostart>();
  o.credential_store = std::make_shared<MemoryCredentialStore>();
  o.cad = cad::CadBridgeOptions{timings, free_cad_port_base()};
  return o;
}

}  // namespace vq::test
