// Process entry: the mode is chosen before any window, database or
// single-instance work exists.
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "app/headless.hpp"
#include "app/mode.hpp"
#include "mcp/stdio/server.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

#ifdef VELQOR_HAVE_DESKTOP
#include "desktop/run.hpp"
#endif

namespace {

int run_mcp_stdio_mode() {
  std::unique_ptr<vq::Runtime> rt;
  try {
    rt = std::make_unique<vq::Runtime>();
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
  std::vector<std::string> args(argv, argv + argc);
  if (vq::select_mode(args) == vq::Mode::McpStdio) {
    int code = run_mcp_stdio_mode();
    std::fflush(stdout);
    std::_Exit(code);  // the stdin reader thread may still be blocked in read()
  }
#ifdef VELQOR_HAVE_DESKTOP
  return vq::desktop::run(args);
#else
  return vq::run_headless(args);
#endif
}
