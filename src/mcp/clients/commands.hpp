#pragma once
// The commands that register the MCP stdio server with outside AI clients.
#include "app/dispatcher.hpp"

namespace vq::mcp_clients {

void register_mcp_clients_commands(CommandTable& t);

}  // namespace vq::mcp_clients
