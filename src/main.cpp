// Process entry: the mode is chosen before any window, database or
// single-instance work exists. The desktop shell is a module opened only in
// the desktop mode; the MCP stdio mode never looks for it.
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "mcp/stdio/server.hpp"
#include "platform/descriptor_reserve.hpp"
#include "studio/desktop_module.hpp"
#include "studio/headless.hpp"
#include "studio/mode.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace {

int run_mcp_stdio_mode() {
  std::unique_ptr<vq::Runtime> rt;
  try {
    // Requests are served one at a time: two workers keep the dispatcher and
    // the writer apart without a thread per core at every client start.
    rt = std::make_unique<vq::Runtime>(2);
  } catch (...) {
    vq::log::line("[velqor-cad-mcp] runtime initialization failed: " + vq::current_exception_text());
    return 0;
  }
  std::promise<std::optional<std::string>> done;
  vq::asio::co_spawn(rt->executor(), vq::mcp_stdio::run_mcp_stdio_server(),
                     [&](std::exception_ptr e, std::optional<std::string> err) {
                       if (e) {
                         try {
                           std::rethrow_exception(e);
                         } catch (...) {
                           err = vq::current_exception_text();
                         }
                       }
                       done.set_value(std::move(err));
                     });
  if (auto err = done.get_future().get()) vq::log::line("[velqor-cad-mcp] fatal: " + *err);
  rt->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Listeners, the web view and GLib all need descriptors; a table as small
  // as the usual soft limit runs out under a crowd of idle local peers.
  vq::platform::raise_descriptor_limit();
  std::vector<std::string> args(argv, argv + argc);
  if (vq::select_mode(args) == vq::Mode::McpStdio) {
    int code = run_mcp_stdio_mode();
    std::fflush(stdout);
    std::_Exit(code);  // the stdin reader thread may still be blocked in read()
  }
#ifdef VELQOR_HAVE_DESKTOP
  return vq::run_desktop_module(argc, argv);
#else
  return vq::run_headless(args);
#endif
}
