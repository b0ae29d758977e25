#pragma once
// The text of the vq::Error a call throws, or "" when it returns.
#include <string>

#include "util/error.hpp"

namespace vq::test {

template <typename F>
std::string error_text_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace vq::test
