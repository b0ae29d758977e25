#pragma once
// The agent step events an app emitted, as "stage/status" in their order.
#include <string>
#include <vector>

#include "support/app_fixture.hpp"

namespace vq::test {

inline std::vector<std::string> agent_steps(const AppFixture& f) {
  std::vector<std::string> out;
  for (auto& e : f.events())
    out.push_back(std::string(e.payload.at("stage").as_string()) + "/" +
                  std::string(e.payload.at("status").as_string()));
  return out;
}

}  // namespace vq::test
