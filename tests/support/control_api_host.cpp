/*
 * Builds a running control API for tests and talks to it over HTTP. The server announces itself
 * through a descriptor file in the test's data folder; start-up waits for that file and takes from
 * it the endpoint and token that later requests use. The host class adds the CAD bridge: it is
 * started first where sockets are wanted, then the services are bound to it and the API starts.
 * Requests block the calling thread until the executor has done the work, so they must not be sent
 * from that executor's only thread.
 */
#include "support/control_api_host.hpp"

#include <thread>

#include "cad/start.hpp"
#include "mcp/control/services.hpp"
#include "support/cad_memory_link.hpp"
#include "support/free_ports.hpp"

namespace vq::test {

ControlReply ControlEndpoint::send(const std::string& method, const std::string& path,
                                   std::optional<std::string> body, std::optional<std::string> auth,
                                   api::Headers headers, std::string content_type) const {
  api::HttpRequest r;
  r.method = method;
  r.url = endpoint + path;
  r.no_proxy = true;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  // Any text other than the placeholder is sent as it stands, so a test can present a wrong or
  // malformed header.
  if (auth) headers.emplace_back("Authorization", *auth == "<token>" ? "Bearer " + token : *auth);
  r.headers = std::move(headers);
  auto client = api::HttpClient::make(false);
  auto res = asio::co_spawn(executor, client->send(std::move(r)), asio::use_future).get();
  return ControlReply{res.response.status, res.response.body, res.response.header("content-type").value_or("")};
}

ControlEndpoint start_control_api(TempEnv& env, asio::any_io_executor ex, mcp_control::ControlServices services,
                                  std::shared_ptr<mcp_control::McpScriptGate> gate,
                                  std::shared_ptr<mcp_control::McpLiveClients> live) {
  env.set("VELQOR_MCP_CONTROL", std::nullopt);
  auto path = env.studio_dir() / "mcp-control.json";
  // A descriptor left by an earlier start would end the wait below at once and yield the old
  // endpoint and token.
  std::filesystem::remove(path);
  mcp_control::spawn_control_api_server(ex, "0.1.39", std::move(services), std::move(gate), std::move(live));
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!std::filesystem::exists(path)) throw std::runtime_error("the control API wrote no descriptor");
  auto d = json::parse(read_text(path));
  return ControlEndpoint{ex, std::string(d.at("endpoint").as_string()), std::string(d.at("token").as_string())};
}

namespace {

cad::CadBridgeOptions bridge_options(BridgeControlHost::PluginLink link) {
  cad::CadBridgeOptions o;
  if (link == BridgeControlHost::PluginLink::WebSocket) o.port_base = free_cad_port_base();
  return o;
}

}  // namespace

BridgeControlHost::BridgeControlHost(TempEnv& env, PluginLink link)
    : link_(link),
      studio_dir_(env.studio_dir()),
      bridge_(std::make_shared<cad::CadBridge>(app_.runtime().executor(), "0.1.39", bridge_options(link))) {
  app_.app()->manage(bridge_);
  // get() rethrows a failed start here, before any plug-in tries to connect.
  if (link_ == PluginLink::WebSocket)
    asio::co_spawn(app_.runtime().executor(), cad::start_cad_bridge(app_.app(), bridge_), asio::use_future).get();
  mcp_control::ControlServices services;
  services.access_token = []() -> awaitable<std::optional<std::string>> { co_return std::string("user-token"); };
  mcp_control::bind_cad_bridge(services, bridge_);
  control_ = start_control_api(env, app_.runtime().executor(), std::move(services), mcp_control::McpScriptGate::load());
}

BridgeControlHost::~BridgeControlHost() {
  // Sessions run on app_'s runtime, which goes only after this body as a member; the cancel and
  // the wait therefore come while it still runs.
  bridge_->shutdown_signal->cancel();
  wait_cad_memory_links_idle(std::chrono::seconds(5));
}

std::unique_ptr<SimCadPlugin> BridgeControlHost::authed_plugin(cad::CadPlatform p, SimCadOptions o) {
  auto plugin = link_ == PluginLink::WebSocket ? SimCadPlugin::connect_ws(studio_dir_, p, std::move(o))
                                               : SimCadPlugin::connect_memory(app_.app(), bridge_, p, std::move(o));
  if (!plugin->wait_authenticated()) return nullptr;
  return plugin;
}

}  // namespace vq::test
