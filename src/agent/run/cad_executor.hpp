#pragma once
// What tool call execution needs of the CAD bridge, so a run can be driven
// against a scripted CAD program in tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace vq::agent {

class CadToolExecutor {
 public:
  virtual ~CadToolExecutor() = default;
  // Runs one plug-in tool under the caller's request id; the plug-in's result,
  // or throws vq::Error with the bridge's text ("OUTCOME_UNKNOWN: ..." when a
  // change may have happened).
  virtual awaitable<json::value> execute_tool(std::string platform, std::optional<std::string> client_id,
                                              std::string tool, json::value params, std::uint64_t timeout_seconds,
                                              std::string request_id) = 0;
  // Nothing when the script may run, else the refusal text.
  virtual std::optional<std::string> check_script_code(std::string_view platform, std::string_view tool,
                                                       const json::value& params) = 0;
  // The final result of an "execute-script" answer (a pending DWG script's
  // result file); throws vq::Error with the reader's text.
  virtual awaitable<json::value> read_script_result(std::string platform, std::string tool, json::value result) = 0;
};

}  // namespace vq::agent
