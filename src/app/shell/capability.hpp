#pragma once
// Which shell module commands ("plugin:<module>|<command>") the front end may
// call. Application commands (no prefix) are not looked up here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::shell {

inline constexpr std::string_view kPluginPrefix = "plugin:";

// The allowed command names, sorted.
const std::vector<std::string>& allowed_plugin_commands();

// nullopt when the call may go on; otherwise the refusal text
// "Command {name} not allowed by ACL". `own_content` says whether the caller is
// the application's own page (never a remote origin).
std::optional<std::string> check_capability(std::string_view name, std::string_view window_label, bool own_content);

// "plugin:window|close" -> {"window", "close"}; nullopt for other names.
struct PluginCall {
  std::string module;
  std::string command;
};
std::optional<PluginCall> split_plugin_name(std::string_view name);

}  // namespace vq::shell
