/*
 * Runs the application without a window, blocking the calling thread between setup and exit.
 */
#include "studio/headless.hpp"

#include <boost/asio/signal_set.hpp>

#include <future>

#include "studio/setup.hpp"
#include "util/log.hpp"

namespace vq {

int run_headless(const std::vector<std::string>& args) {
  Runtime rt;
  auto app = std::make_shared<App>(rt.executor(), args);
  if (auto err = setup_app(app)) {
    log::line(*err);
    return 1;
  }
  std::promise<void> stop;
  asio::signal_set signals(rt.io(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { stop.set_value(); });
  stop.get_future().wait();
  // The runtime must still run here: the exit path waits on a coroutine spawned on its executor.
  handle_exit(app);
  rt.stop();
  return 0;
}

}  // namespace vq
