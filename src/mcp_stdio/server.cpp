#include "mcp_stdio/server.hpp"

#include <unistd.h>

namespace vq::mcp_stdio {

// Until the protocol layer lands this only consumes input to its end, so a
// client that starts the process sees it end when it closes the pipe.
awaitable<std::optional<std::string>> run_mcp_stdio_server() {
  co_await run_blocking([] {
    char buf[4096];
    while (::read(0, buf, sizeof buf) > 0) {
    }
  });
  co_return std::nullopt;
}

}  // namespace vq::mcp_stdio
