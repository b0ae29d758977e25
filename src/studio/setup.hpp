#pragma once
// The composition of the subsystems: the managed states in their order, every
// subsystem's commands, their leftover rules for the start-up sweep and the
// exit path. Only the entry points (main, the desktop module, tests) include
// it; nothing a subsystem includes reaches back here.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/adoption.hpp"
#include "app/app.hpp"
#include "app/db.hpp"
#include "app/leftovers.hpp"
#include "app/dispatcher.hpp"
#include "cad/bridge.hpp"
#include "platform/autostart.hpp"
#include "platform/credential_store.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"

namespace vq {

struct SetupOptions {
  // Replaces the start-at-login entry (tests point it into a temporary folder).
  std::shared_ptr<platform::Autostart> autostart;
  // Replaces the Secret Service (tests use an in-memory store).
  std::shared_ptr<platform::CredentialStore> credential_store;
  // Replaces the desktop's default URL handler (tests use a fake browser).
  std::shared_ptr<platform::Opener> opener;
  // Replaces the system notification (the desktop shell brings its toasts;
  // without it, plain notifications).
  std::shared_ptr<platform::SystemNotifier> notifier;
  // Timings and port block of the CAD bridge (tests shorten and move them).
  std::optional<cad::CadBridgeOptions> cad;
};

// Builds and registers the managed states in their fixed order and starts the
// background tasks of a start. Returns the error text that stops the start.
std::optional<std::string> setup_app(const AppPtr& app, const SetupOptions& options = {});

// The leftover rules of every subsystem, for the start-up sweep.
LeftoverRules studio_leftover_rules(std::shared_ptr<StudioDb> db);

// What an earlier version kept for no account, by kind, for the first account
// to adopt.
std::vector<AccountAdoption::Step> studio_adoption_steps();
// Manages the adoption of what an earlier version kept (the app's `auth`
// known-account calls start it; the dispatcher waits for it) and tells the
// page in the sign-in state when an account got something.
void manage_adoption(const AppPtr& app, std::shared_ptr<StudioDb> db);

// The exit path shared by the tray's quit item, SIGINT and SIGTERM.
void handle_exit(const AppPtr& app);

// Every IPC command of the application.
const CommandTable& command_table();

}  // namespace vq
