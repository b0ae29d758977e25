#include "app/setup.hpp"

#include "app/db.hpp"
#include "app/mode.hpp"
#include "app/shell_commands.hpp"
#include "ipc/agent/state.hpp"
#include "ipc/local_workshare/commands.hpp"
#include "runtime/runtime.hpp"

namespace vq {

std::optional<std::string> setup_app(const AppPtr& app, const SetupOptions& options) {
  app->manage(options.autostart ? options.autostart : platform::make_default_autostart());

  // A start at login hides the window; the show task brings it back.
  if (has_exact_arg(app->args(), "--autostart")) app->window().hide_main_window();

  // States, in their fixed order.
  {
    auto db = open_studio_db();
    if (auto* err = std::get_if<std::string>(&db)) return "[storage] sqlite open failed: " + *err;
    app->manage(std::get<std::shared_ptr<StudioDb>>(db));
  }
  app->manage(std::make_shared<agent::AgentRunRegistry>(app->executor()));

  // The show task runs on every start.
  spawn(app->executor(), [app]() -> awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(250));
    app->window().show_main_window();
  });
  return std::nullopt;
}

void handle_exit(const AppPtr&) {}

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_shell_commands(t);
    local::register_local_workshare_commands(t);
    return t;
  }();
  return table;
}

}  // namespace vq
