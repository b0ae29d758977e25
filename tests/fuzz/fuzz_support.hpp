#pragma once
// What the fuzz targets share: a private HOME for the whole run (nothing
// touches the user's files) and a way to run one task to its end.
#include "runtime/runtime.hpp"
#include "support/temp_env.hpp"

namespace vq::fuzz {

// Made once, kept for the life of the process; the relay goes to a closed
// loopback port so no route leaves this machine.
inline void private_env() {
  static test::TempEnv env;
  static bool set = [] {
    env.set("VELQOR_VWORLD_RELAY_URL", "http://127.0.0.1:9");
    return true;
  }();
  (void)set;
}

template <typename T>
T run_to_end(asio::io_context& io, awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.restart();
  io.run();
  return std::move(*out);
}

}  // namespace vq::fuzz
