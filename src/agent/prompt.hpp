#pragma once
// Every text the agent writes for the model besides tool definitions and
// results: the system prompt of a planning turn, the canvas-state text of
// the opening message, and the cleaning of foreign error texts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/canvas/canvas_types.hpp"
#include "agent/tool_catalog.hpp"

namespace vq::agent {

inline constexpr std::size_t kModelTextMaxChars = 500;

std::string build_agent_system_prompt(std::string_view platform, const std::vector<const AgentToolSpec*>& tools,
                                      std::string_view locale, bool unlock_gated);
std::string build_canvas_state_text(const std::optional<CanvasContext>& context);

// URLs, paths and secret-looking words masked, white space collapsed, at most
// 500 characters (then "...").
std::string sanitize_text_for_model(std::string_view text);
// One word, or "[secret]".
std::string redact_secrets(std::string_view word);

}  // namespace vq::agent
