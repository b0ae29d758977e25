#pragma once
#include <cstdint>

namespace vq::agent {

// The counters of one run, reported with its result.
struct AgentRunUsage {
  std::uint32_t model_calls = 0;
  std::uint32_t tool_calls = 0;  // CAD tool calls actually sent
  std::uint32_t iterations = 0;
  std::uint32_t credits_charged = 0;
};

}  // namespace vq::agent
