#pragma once
// The studio database in the test's data folder (create the TempEnv first).
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include "app/db.hpp"

namespace vq::test {

inline std::shared_ptr<StudioDb> open_test_db() {
  auto opened = open_studio_db();
  if (auto* err = std::get_if<std::string>(&opened)) throw std::runtime_error(*err);
  return std::get<std::shared_ptr<StudioDb>>(opened);
}

}  // namespace vq::test
