// One input line of the MCP stdio server, answered with a control API stand-in
// that echoes what it was asked.
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "mcp/stdio/protocol.hpp"
#include "util/error.hpp"

using namespace vq;

namespace {
awaitable<mcp_stdio::ControlOutcome> echo_control(mcp_stdio::ControlRequest req) {
  json::object answer{{"success", true}, {"path", req.path}};
  if (req.body) answer["body"] = *req.body;
  co_return json::value(std::move(answer));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::private_env();
  std::string_view line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\n'));
  asio::io_context io;
  mcp_stdio::ControlSender send = echo_control;
  auto answer = fuzz::run_to_end(io, mcp_stdio::answer_line(line, line.size() > mcp_stdio::kInputLineLimit,
                                                            io.get_executor(), send));
  if (answer) {
    try {
      (void)mcp_stdio::response_text(answer->response);
    } catch (const Error&) {
    }
  }
  return 0;
}
