#pragma once
// The first stages of a run: the canvas context held against its bounds,
// "intake" (the request intent) and "discover" (the plug-in's tools joined
// with the platform's catalog, and the CAD context the model is shown).
#include <functional>
#include <optional>
#include <string>

#include "agent/run/cad_executor.hpp"
#include "agent/run/run_context.hpp"

namespace vq::agent {

inline constexpr std::string_view kCadCheckFailedPrefix = "CAD 연결을 확인하지 못했습니다: ";
inline constexpr std::string_view kNoCuratedTools =
    "이 CAD 플러그인에서 에이전트가 쓸 수 있는 도구를 찾지 못했습니다. 플러그인을 업데이트해 주세요.";

struct IntakePorts {
  CadToolExecutor& cad;
  // The bridge status by platform name (as the CAD bridge lists its clients).
  std::function<awaitable<json::object>()> list_clients;
};

std::optional<std::string> check_run_canvas_context(std::string_view platform,
                                                    const std::optional<CanvasContext>& context);

// The tool descriptions of a "get-capabilities" answer; empty when none.
json::array find_plugin_tools(const json::value& answer);

// {"platform", "connected", "documentName", "viewName", "cadVersion"} of the
// plug-in the run named (by client id), else of the one the bridge reports.
json::object build_cad_context(std::string_view platform, const std::optional<std::string>& client_id,
                               const json::object& clients);

// Nothing, or the text that ends the run.
awaitable<std::optional<std::string>> run_intake(AgentRunContext& run, const SoftwareAgentRunInput& input,
                                                 IntakePorts& ports);

// The first user message: CAD context, canvas state and the request.
json::object build_opening_message(const AgentRunContext& run, const SoftwareAgentRunInput& input);

}  // namespace vq::agent
