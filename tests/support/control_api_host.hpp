#pragma once
// Starts the desktop's control API in a private data folder and sends it
// HTTP requests the way a local client would.
#include <memory>
#include <optional>
#include <string>

#include "api/http.hpp"
#include "cad/bridge.hpp"
#include "mcp/control/server.hpp"
#include "support/app_fixture.hpp"
#include "support/sim_cad_plugin.hpp"
#include "support/temp_env.hpp"

namespace vq::test {

struct ControlReply {
  long status = 0;
  std::string body;
  std::string content_type;
  json::value json() const { return json::parse(body); }
};

struct ControlEndpoint {
  asio::any_io_executor executor;
  std::string endpoint;
  std::string token;

  // `auth` "<token>" sends this server's bearer token; nothing sends none.
  ControlReply send(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
                    std::optional<std::string> auth = std::string("<token>"), api::Headers headers = {},
                    std::string content_type = "application/json") const;
};

// Switches the control API on in `env`, starts it and waits for its
// descriptor (throws when none appears within 5 s).
ControlEndpoint start_control_api(TempEnv& env, asio::any_io_executor ex, mcp_control::ControlServices services,
                                  std::shared_ptr<mcp_control::McpScriptGate> gate,
                                  std::shared_ptr<mcp_control::McpLiveClients> live =
                                      std::make_shared<mcp_control::McpLiveClients>());

// The control API of a signed-in user on a real CAD bridge with production
// timings. Simulated plug-ins connect in memory, or over the bridge's loopback
// WebSocket as a CAD program's plug-in does (the bridge's servers are then
// started on free ports).
class BridgeControlHost {
 public:
  enum class PluginLink { Memory, WebSocket };
  explicit BridgeControlHost(TempEnv& env, PluginLink link = PluginLink::Memory);
  // Plug-ins must be gone by now; their sessions end before the runtime stops.
  ~BridgeControlHost();

  const ControlEndpoint& control() const { return control_; }
  // A plug-in that has authenticated, or nothing.
  std::unique_ptr<SimCadPlugin> authed_plugin(cad::CadPlatform p, SimCadOptions o = {});

 private:
  PluginLink link_;
  std::filesystem::path studio_dir_;
  AppFixture app_;
  cad::CadBridgePtr bridge_;
  ControlEndpoint control_;
};

}  // namespace vq::test
