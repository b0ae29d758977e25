/*
 * Registers three commands that check a caller's arguments and pass them on to the bridge. The
 * handlers read the raw arguments first, then normalise the platform and validate the rest through
 * or_fail, which turns an error result into a thrown Error. A bad argument therefore ends the
 * command before a plug-in request is made.
 */
#include "cad/commands.hpp"

#include "cad/registry.hpp"
#include "cad/requests.hpp"

namespace vq {

namespace {

using namespace cad;

// Takes the result by value so that its content can be moved out; of a failure only the text
// survives.
template <typename T>
T or_fail(CadResult<T> r) {
  if (!r) throw Error(r.error().text);
  return std::move(*r);
}

std::string platform_arg(const std::string& platform) {
  auto p = parse_cad_platform(platform);
  if (!p) throw Error("unknown platform: " + platform);
  return std::string(cad_platform_name(*p));
}

// An absent id stays absent, but one that is given and invalid fails the command instead of being
// dropped.
std::optional<std::string> client_id_arg(const std::optional<std::string>& client_id) {
  if (!client_id) return std::nullopt;
  return or_fail(validate_cad_identifier(*client_id, 128, kInvalidClientId));
}

}  // namespace

void register_cad_commands(CommandTable& t) {
  t.async("cad_execute_tool", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto bridge = c.state<CadBridge>("cad");
    auto platform = c.text("platform");
    auto tool_name = c.text("toolName");
    auto parameters = c.opt_any("parameters");
    auto client_id = c.opt_text("clientId");
    auto timeout = c.opt_uint64("timeoutSeconds");

    auto name = platform_arg(platform);
    auto tool = or_fail(validate_cad_identifier(tool_name, 128, kInvalidToolName));
    auto client = client_id_arg(client_id);
    auto params = or_fail(validate_cad_tool_parameters(parameters ? std::move(*parameters) : json::object{}));
    std::uint64_t seconds = timeout.value_or(120);
    // Leaving the timeout out gives 120; a value such as 0 or 60 is refused, not rounded.
    if (seconds != 120 && seconds != 300) throw Error("CAD tool timeout must be 120 or 300 seconds");
    co_return or_fail(co_await execute_cad_tool(bridge, name, client, tool, std::move(params), seconds));
  });

  t.async("cad_request_data", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto bridge = c.state<CadBridge>("cad");
    auto platform = c.text("platform");
    auto scope_arg = c.opt_text("scope");
    auto client_id = c.opt_text("clientId");

    auto name = platform_arg(platform);
    // The default scope passes the same two checks as a given one.
    auto scope = or_fail(validate_cad_identifier(scope_arg.value_or("currentView"), 64, kInvalidRequestScope));
    scope = or_fail(parse_request_scope(scope));
    auto client = client_id_arg(client_id);
    co_return or_fail(co_await request_cad_data(bridge, name, client, scope));
  });

  t.async("cad_get_status", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto bridge = c.state<CadBridge>("cad");
    co_return co_await list_cad_clients(bridge);
  });
}

}  // namespace vq
