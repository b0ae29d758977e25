#pragma once
// A format-preserving edit of a Codex config.toml: only the item
// mcp_servers.velqor-cad is replaced; every other byte stays as it was.
#include <optional>
#include <string>
#include <variant>

namespace vq::mcp_clients {

struct CodexEntry {
  std::string command;
  std::string args0 = "--mcp-stdio";
  long long startup_timeout_sec = 20;
  long long tool_timeout_sec = 800;
};

// The new document text, or an error text when the original cannot be
// edited safely. The original must already be valid TOML.
std::variant<std::string, std::string> replace_codex_entry(const std::string& original, const CodexEntry& entry);

}  // namespace vq::mcp_clients
