/*
 * Decides which prefixed module commands a page may call, from a fixed table of grants. The table
 * is flattened once into sorted full names, which check_capability searches for each prefixed
 * call. split_plugin_name only takes a name apart and does not consult the grants, so a caller has
 * to run the check separately.
 */
#include "app/shell/capability.hpp"

#include <algorithm>
#include <initializer_list>

namespace vq::shell {

namespace {

// The initializer_list only refers to its names. Inside the static kGrants their array lives as
// long as the table, but a Module built as a local and returned would be left pointing at a dead
// one.
struct Module {
  const char* name;
  std::initializer_list<const char*> commands;
};

// The core's default sets plus the window actions, notifications, process
// restart and the updater's check and combined download-and-install.
const Module kGrants[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
      "supports_multiple_windows", "version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"notification", {"is_permission_granted", "notify", "request_permission"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"restart"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download_and_install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
      "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size",
      "primary_monitor", "scale_factor", "scene_identifier", "start_dragging", "theme", "title", "toggle_maximize",
      "unmaximize"}},
};

}  // namespace

const std::vector<std::string>& allowed_plugin_commands() {
  // Built on the first call, which the language makes safe across threads; the returned reference
  // then stays valid until the program's static objects are destroyed.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& m : kGrants)
      for (const char* c : m.commands) out.push_back(std::string(kPluginPrefix) + m.name + "|" + c);
    // check_capability's binary search depends on this order, and unique removes only neighbouring
    // duplicates, so the sort must come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return names;
}

// A name without the prefix passes whatever the window or origin. "plugin:process|restart" passes
// only for the application's own content in "main"; from another window it gets the same refusal
// text as an unknown command, so the text does not tell the two cases apart.
std::optional<std::string> check_capability(std::string_view name, std::string_view window_label, bool own_content) {
  if (!name.starts_with(kPluginPrefix)) return std::nullopt;
  const auto& allowed = allowed_plugin_commands();
  bool granted = std::binary_search(allowed.begin(), allowed.end(), name);
  if (granted && own_content && window_label == "main") return std::nullopt;
  return "Command " + std::string(name) + " not allowed by ACL";
}

std::optional<PluginCall> split_plugin_name(std::string_view name) {
  if (!name.starts_with(kPluginPrefix)) return std::nullopt;
  name.remove_prefix(kPluginPrefix.size());
  auto bar = name.find('|');
  // Only the first bar separates, so "plugin:a|b|c" gives {"a", "b|c"}, while "plugin:|b" and
  // "plugin:a|" give nothing.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return PluginCall{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

}  // namespace vq::shell
