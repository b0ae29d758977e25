#include "studio/setup.hpp"

#include <future>

#include "account/commands.hpp"
#include "account/notify.hpp"
#include "api/client.hpp"
#include "app/pictures.hpp"
#include "app/db.hpp"
#include "app/leftovers.hpp"
#include "studio/mode.hpp"
#include "app/shell/config.hpp"
#include "app/shell_commands.hpp"
#include "auth/service.hpp"
#include "auth/state.hpp"
#include "cad/bridge.hpp"
#include "cad/shutdown.hpp"
#include "cad/status_file.hpp"
#include "cad/start.hpp"
#include "agent/bridge_cad_access.hpp"
#include "agent/commands.hpp"
#include "agent/state.hpp"
#include "cad/commands.hpp"
#include "canvas/commands.hpp"
#include "workspaces/cad_transfer.hpp"
#include "agent/chat_proxy.hpp"
#include "workspaces/commands.hpp"
#include "auth/commands.hpp"
#include "sessions/commands.hpp"
#include "sessions/store.hpp"
#include "mcp/clients/commands.hpp"
#include "rendering/project_commands.hpp"
#include "rendering/commands.hpp"
#include "transfer/artifact_read.hpp"
#include "transfer/artifact_save.hpp"
#include "transfer/file_drop.hpp"
#include "transfer/native_export.hpp"
#include "transfer/receive.hpp"
#include "transfer/send.hpp"
#include "transfer/sidecar_repair.hpp"
#include "transfer/transfer_staging.hpp"
#include "transfer/ui_staging.hpp"
#include "transfer/versions.hpp"
#include "community/commands.hpp"
#include "account/admin_commands.hpp"
#include "mcp/clients/registration.hpp"
#include "mcp/control/commands.hpp"
#include "mcp/control/server.hpp"
#include "mcp/control/services.hpp"
#include "plugins/commands.hpp"
#include "plugins/install/package.hpp"
#include "skills/commands.hpp"
#include "skills/install.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "canvas/note_commands.hpp"
#include "community/prompt_images.hpp"
#include "rendering/store.hpp"
#include "workshare/collaboration.hpp"
#include "workshare/commands.hpp"
#include "workshare/realtime.hpp"
#include "workshare/sharing.hpp"
#include "workshare/thumbs.hpp"
#include "workshare/graph.hpp"
#include "rendering/critic_captures.hpp"
#include "util/fs.hpp"

namespace vq {

LeftoverRules studio_leftover_rules(std::shared_ptr<StudioDb> db) {
  LeftoverRules rules;
  auto add = [&rules](LeftoverRules more) {
    for (auto& r : more) rules.push_back(std::move(r));
  };
  rules.push_back(cad::status_file_leftover_rule());
  rules.push_back(mcp_control::control_files_leftover_rule());
  add(rendering::render_leftover_rules(std::move(db)));
  rules.push_back(workshare::thumbs_leftover_rule());
  rules.push_back(community::prompt_image_leftover_rule());
  add(transfer::staged_set_leftover_rules());
  rules.push_back(transfer::ui_staging_leftover_rule());
  rules.push_back(transfer::transfer_dir_leftover_rule());
  rules.push_back(plugins::plugin_staging_leftover_rule());
  add(skills::skill_staging_leftover_rules());
  return rules;
}

std::vector<AccountAdoption::Step> studio_adoption_steps() {
  using Step = AccountAdoption::Step;
  const auto rows = &AccountAdoption::table_rows;
  // A folder of no data folder holds nothing to adopt.
  auto in_folder = [](std::function<std::filesystem::path()> folder,
                      std::size_t (*adopt)(const AccountHandle&, const std::filesystem::path&)) {
    return [folder = std::move(folder), adopt](const AccountHandle& account) -> std::size_t {
      if (!fs::studio_data_dir()) return 0;
      return adopt(account, folder());
    };
  };
  return {
      Step{"render sessions", rows("render_sessions"), {}, true},
      // A node's images and thumbnail are named by its id: they come with its row.
      Step{"render history", rows("render_history"), {}, false},
      Step{"prompt templates", rows("prompt_templates"), {}, true},
      Step{"recent projects", rows("workshare_recent_projects"), {}, true},
      Step{"agent sessions", rows("software_sessions"), {}, true},
      // Prompt pages of no account are the machine's (fetched signed out, or
      // before accounts: public pages either way), not adopted.
      Step{"critic captures", {}, in_folder(rendering::resolve_critic_captures_dir, rendering::adopt_critic_captures),
           true},
      Step{"version thumbnails", {}, in_folder(workshare::workshare_thumbs_dir, workshare::adopt_version_thumbnails),
           false},
  };
}

void manage_adoption(const AppPtr& app, std::shared_ptr<StudioDb> db) {
  auto adoption = std::make_shared<AccountAdoption>(app->executor(), std::move(db), studio_adoption_steps());
  app->manage(adoption);
  auto auth = app->try_state<auth::AuthService>();
  if (!auth) return;
  std::weak_ptr<App> weak_app = app;
  std::weak_ptr<auth::AuthService> weak_auth = auth;
  // The account kept as signed in adopts as soon as its user is known, the
  // first to sign in otherwise: whichever comes first.
  auth->on_known_account([ex = app->executor(), adoption, weak_auth](const Account& account) {
    auto source = weak_auth.lock();
    if (!source) return;
    AccountHandle handle(account, source);
    spawn(ex, [adoption, handle]() -> awaitable<void> { co_await adoption->arrive(handle); }, "[storage]");
  });
  adoption->on_adopted([weak_app, weak_auth](const Account& account) {
    auto a = weak_app.lock();
    auto source = weak_auth.lock();
    if (!a || !source) return;
    spawn(
        a->executor(),
        [a, source, account]() -> awaitable<void> {
          auto state = co_await auth::session_auth_state(*source);
          // Told to the account it is about, while it is signed in.
          if (!source->is_current(account)) co_return;
          co_await auth::add_account_notice(*a, account, state, false);
          a->emit(auth::kStateChangedEvent, std::move(state));
        },
        "[storage]");
  });
}

std::optional<std::string> setup_app(const AppPtr& app, const SetupOptions& options) {
  const auto started = process_start_mark();
  app->manage(options.autostart ? options.autostart : platform::make_default_autostart());
  app->manage(options.opener ? options.opener : platform::make_gio_opener());
  app->manage(options.notifier ? options.notifier : platform::make_plain_system_notifier());

  // A start at login hides the window; the show task brings it back.
  if (has_exact_arg(app->args(), "--autostart")) app->window().hide_main_window();

  // States, in their fixed order.
  std::shared_ptr<api::ApiClient> api_client;
  try {
    api_client = api::build_api_client();
  } catch (const std::exception& e) {
    return std::string("[api] HTTP client could not be built: ") + e.what();
  }
  app->manage(api_client);
  auto auth_service = std::make_shared<auth::AuthService>(
      app->executor(), api_client, std::string(shell::kIdentifier),
      options.credential_store ? options.credential_store : platform::make_secret_service_store());
  app->manage(auth_service);
  app->manage(std::make_shared<workshare::RealtimeHub>(app->executor()));
  auto picture_service = std::make_shared<pictures::PictureService>(app->executor());
  app->manage(picture_service);
  auth::tie_pictures_to_account(auth_service, picture_service);
  {
    auto db = open_studio_db();
    if (auto* err = std::get_if<std::string>(&db)) return "[storage] sqlite open failed: " + *err;
    auto studio_db = std::get<std::shared_ptr<StudioDb>>(db);
    app->manage(studio_db);
    manage_adoption(app, studio_db);
    // What a killed earlier run left behind goes off the runtime; only files
    // older than this process are touched, so nothing of ours is in use.
    asio::post(blocking_pool(), [studio_db, started] {
      try {
        sweep_leftovers(studio_leftover_rules(studio_db), started);
      } catch (const std::exception&) {
      }
      // Each connection's drawing is first known by a runtime identity; the
      // rows of an earlier run's that never held work go.
      try {
        const auto before = time::utc_text(started);
        studio_db->with_lock([&](Connection& c) { sessions::sweep_unused_runtime_documents(c, before); });
      } catch (const std::exception&) {
      }
    });
  }
  spawn(app->executor(), [auth_service, app]() { return auth::restore_auth_session(auth_service, app); }, "[auth]");
  // `cad`: the CAD bridge state (its listeners start further down).
  auto cad_bridge = std::make_shared<cad::CadBridge>(app->executor(), kAppVersion, options.cad.value_or(cad::CadBridgeOptions{}));
  // Both descriptors the plug-ins and MCP clients read share one notice of a
  // data folder that cannot be written.
  auto data_folder_notice = account::data_folder_notice(app);
  cad_bridge->status_write_failed = data_folder_notice;
  app->manage(cad_bridge);
  // The agent reaches the same bridge through its own CAD interface.
  app->manage(agent::make_bridge_cad_access(cad_bridge));
  {
    auto gate = mcp_control::McpScriptGate::load();
    app->manage(gate);
    auto live = std::make_shared<mcp_control::McpLiveClients>();
    app->manage(live);
    auto services = mcp_control::control_services_for(app);
    services.descriptor_failed = data_folder_notice;
    mcp_control::spawn_control_api_server(app->executor(), kAppVersion, std::move(services), gate, live);
    // Runs at every launch; the task itself reads VELQOR_MCP_AUTO_REGISTER.
    asio::post(blocking_pool(), [] { mcp_clients::auto_register_mcp_clients(); });
  }
  app->manage(std::make_shared<agent::AgentRunRegistry>(app->executor()));
  // The CAD bridge listeners; the start is not waited for.
  cad::spawn_cad_bridge_start(app, cad_bridge);

  // The show task runs on every start.
  spawn(app->executor(), [app]() -> awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(250));
    app->window().show_main_window();
  });
  return std::nullopt;
}

void handle_exit(const AppPtr& app) {
  mcp_control::remove_control_descriptor_on_exit();
  auto bridge = app->try_state<cad::CadBridge>();
  if (!bridge) return;
  // Blocks this (main) thread while the runtime runs the bridge's exit.
  auto done = asio::co_spawn(app->executor(), cad::exit_cad_bridge(bridge), asio::use_future);
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
  try {
    done.get();
  } catch (const std::exception& e) {
    log::f("[cad] exit failed: {}", e.what());
  }
}

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_shell_commands(t);
    pictures::register_picture_commands(t);
    workspaces::register_workspace_commands(t);
    register_auth_commands(t);
    register_software_session_commands(t);
    workspaces::register_workspace_cad_commands(t);
    register_cad_commands(t);
    mcp_control::register_mcp_control_commands(t);
    mcp_clients::register_mcp_clients_commands(t);
    chat::register_chat_proxy_commands(t);
    agent::register_agent_commands(t);
    rendering::register_rendering_commands(t);
    projects::register_projects_commands(t);
    transfer::register_transfer_commands(t);
    transfer::register_version_commands(t);
    transfer::register_receive_commands(t);
    transfer::register_artifact_save_commands(t);
    transfer::register_ui_staging_commands(t);
    transfer::register_sidecar_repair_commands(t);
    transfer::register_artifact_read_commands(t);
    transfer::register_native_export_commands(t);
    transfer::register_file_drop_commands(t);
    workshare::register_workshare_commands(t);
    workshare::register_collaboration_commands(t);
    plugins::register_plugin_commands(t);
    skills::register_skill_commands(t);
    community::register_community_commands(t);
    workshare::register_sharing_commands(t);
    workshare::register_realtime_commands(t);
    canvas::register_canvas_commands(t);
    account::register_account_commands(t);
    account::register_admin_commands(t);
    canvas::register_note_commands(t);
    return t;
  }();
  return table;
}

}  // namespace vq
