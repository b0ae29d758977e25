#pragma once
// What a call that may refuse gave: its refusal's text, or its value with
// the refusal as "ERR:" + text, so one table row can expect either.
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

// What `f` returns, or "ERR:" + the text of the vq::Error it throws.
template <typename F>
std::string value_or_error(F&& f) {
  try {
    return f();
  } catch (const Error& e) {
    return std::string("ERR:") + e.what();
  }
}

}  // namespace vq::test
