// Desktop start-up: web-view switches, single instance, the application
// context on an 8 MiB thread, the window "main", the tray, the setup step and
// the GTK main loop; then the shared exit path.
#include "desktop/run.hpp"

#include <glib-unix.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "app/shell/assets.hpp"
#include "app/shell/config.hpp"
#include "app/shell/webview_switches.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/shell.hpp"
#include "platform/deep_link.hpp"
#include "studio/desktop_module.hpp"
#include "studio/setup.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace vq::shell {
AssetTable embedded_asset_table();
}

namespace vq::desktop {

namespace {

class DesktopWindowOps : public WindowOps {
 public:
  bool has_main_window() override { return true; }
  void show_main_window() override { post_to_main([] { shell().show_main_window(); }); }
  void hide_main_window() override { post_to_main([] { shell().hide_main_window(); }); }
  void request_exit(int code) override { post_to_main([code] { shell().request_exit(code); }); }
};

// The second start's arguments: its links become link events, and the window comes forward.
void handle_second_instance(const platform::InstanceMessage& m) {
  Shell& s = shell();
  auto links = platform::deep_link_urls(m.args, shell::kDeepLinkSchemes);
  if (!links.empty() && s.app) s.app->emit(platform::kDeepLinkEvent, json::array(links.begin(), links.end()));
  s.show_main_window();
}

void* build_context(void* out) {
  try {
    static const shell::AssetStore store(shell::embedded_asset_table());
    shell::set_embedded_assets(&store);
    (void)shell::content_security_policy();
    *static_cast<bool*>(out) = true;
  } catch (...) {
    *static_cast<bool*>(out) = false;
  }
  return nullptr;
}

// Builds the context on its own thread with an 8 MiB stack while this one waits.
int build_context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t t;
  bool ok = false;
  int rc = pthread_create(&t, &attr, build_context, &ok);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    log::line("unable to create thread with 8MiB stack");
    return 1;
  }
  pthread_join(t, nullptr);
  if (!ok) {
    log::line("[desktop] the generated application context failed during creation");
    return 101;
  }
  return 0;
}

gboolean on_signal(gpointer) {
  shell().request_exit(0);
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void end_process(Shell& s) {
  s.instance.reset();  // the socket and lock go before a restart takes them
  std::fflush(stdout);
  std::fflush(stderr);
  if (s.restart) {
    std::vector<char*> argv;
    for (auto& a : s.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    log::f("[desktop] restart failed: {}", std::strerror(errno));
  }
  std::_Exit(s.exit_code);
}

}  // namespace

int run(const std::vector<std::string>& args) {
  Shell& s = shell();
  s.args = args;

  // 1. Web-view switches, before any web view exists.
  s.gpu_disabled = shell::gpu_disabled(shell::apply_gpu_switches());

  // 2. Single instance: a second start hands over and ends here.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto start = platform::start_single_instance(platform::default_instance_dir(), {args, ec ? "" : cwd.string()},
                                               [](platform::InstanceMessage m) {
                                                 post_to_main([m = std::move(m)] { handle_second_instance(m); });
                                               });
  if (start.forwarded) return 0;
  // Never a second primary on the same data while the first lives.
  if (start.running_elsewhere) {
    log::f("[desktop] VELQOR Studio is already running and did not take this start: {}", start.error);
    return 1;
  }
  if (!start.primary) log::f("[desktop] single-instance check unavailable: {}", start.error);
  s.instance = std::move(start.primary);

  // 3. Deep links: this user's scheme handler entry.
  try {
    platform::install_default_scheme_handler(shell::kDeepLinkSchemes);
  } catch (const std::exception& e) {
    log::f("[desktop] deep-link handler not installed: {}", e.what());
  }
  s.initial_links = platform::deep_link_urls(args, shell::kDeepLinkSchemes);

  // 4. The generated application context.
  if (int rc = build_context_on_big_stack()) return rc;

  // 5. The application.
  int argc = 0;
  if (!gtk_init_check(&argc, nullptr)) {
    log::line("error while building VELQOR Studio: cannot open the display");
    return 1;
  }
  g_set_prgname("velqor-studio");
  g_set_application_name(std::string(shell::kProductName).c_str());
  auto system_notifier = make_libnotify_system_notifier();
  s.notifier = make_plain_notifier(system_notifier);
  s.bridge_token = crypto::random_token(24);
  s.rt = std::make_unique<Runtime>();
  s.app = std::make_shared<App>(s.rt->executor(), args);
  s.app->set_window(std::make_shared<DesktopWindowOps>());
  s.app->manage(make_save_dialog());
  s.app->set_event_sink([](const std::string& event, const json::value& payload) {
    post_to_main([event, payload] { shell().deliver_event(event, payload); });
  });
  s.app->set_text_event_sink([](const std::string& event, const std::string& payload_json) {
    post_to_main([event, payload_json] { shell().deliver_event_text(event, payload_json); });
  });
  s.app->set_channel_sink([](std::uint64_t channel, const json::value& message) {
    std::string text;
    try {
      text = json::write(message);
    } catch (const Error& e) {
      log::f("[ipc] channel {} message not delivered: {}", channel, e.what());
      return;
    }
    post_to_main([channel, text = std::move(text)] {
      shell().eval("window.__VELQOR__&&window.__VELQOR__.__callback(" + std::to_string(channel) + "," + text + ")");
    });
  });

  // 6. Ready: the window, then the setup step (tray first).
  create_main_window(s);
  create_tray(s);
  SetupOptions options;
  options.notifier = system_notifier;
  if (auto err = setup_app(s.app, options)) {
    log::line(*err);
    s.exit_code = 1;
    s.rt->stop();
    end_process(s);
  }
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);

  gtk_main();

  // The exit event: the core's clean-up, blocking until it is done.
  handle_exit(s.app);
  s.rt->stop();
  end_process(s);
}

}  // namespace vq::desktop

// The module's one entry point, found by the executable with dlsym.
extern "C" __attribute__((visibility("default"))) const VelqorDesktopModule* velqor_desktop_module() {
  static const VelqorDesktopModule module{VELQOR_VERSION, [](int argc, char** argv) {
                                            return vq::desktop::run(std::vector<std::string>(argv, argv + argc));
                                          }};
  return &module;
}
