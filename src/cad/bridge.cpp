/*
 * Builds the long-lived bridge object: two separate random ids, a start time and one hub per
 * platform, stored under the platform's name so that both lookups search the same map.
 */
#include "cad/bridge.hpp"

#include "util/crypto.hpp"
#include "util/error.hpp"

namespace vq::cad {

namespace {
std::string make_uuid() {
  try {
    return crypto::uuid_v4();
  } catch (const std::exception& e) {
    throw Error(std::string("could not retrieve random bytes for uuid: ") + e.what());
  }
}

std::unordered_map<std::string, CadHubPtr> make_hubs(asio::any_io_executor ex, std::uint16_t base) {
  std::unordered_map<std::string, CadHubPtr> hubs;
  // Each platform's hub gets the first port of its own block, computed from the shared base port.
  for (auto p : kCadPlatforms)
    hubs.emplace(std::string(cad_platform_name(p)), std::make_shared<CadSessionHub>(ex, p, cad_block_first_port(p, base)));
  return hubs;
}
}  // namespace

CadBridge::CadBridge(asio::any_io_executor ex, std::string version, CadBridgeOptions opts)
    : session_token(make_uuid()),
      instance_id(make_uuid()),
      started_at(bridge_timestamp_now()),
      desktop_version(std::move(version)),
      options(opts),
      hubs(make_hubs(ex, opts.port_base)),
      shutdown_signal(std::make_shared<CancelSignal>(ex)),
      start_done(std::make_shared<CancelSignal>(ex)),
      status_lock(ex),
      ex_(ex) {}

// at() throws for a missing key, so this relies on make_hubs having stored the hub under the same
// name.
CadHubPtr CadBridge::hub(CadPlatform p) const { return hubs.at(std::string(cad_platform_name(p))); }

CadHubPtr CadBridge::hub(std::string_view name) const {
  auto it = hubs.find(std::string(name));
  return it == hubs.end() ? nullptr : it->second;
}

}  // namespace vq::cad
