#pragma once
#include <stdexcept>
#include <string>

namespace vq {

// The one error type of command bodies and services: its what() is the text
// the user interface receives, unchanged.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& text) : std::runtime_error(text) {}
  explicit Error(const char* text) : std::runtime_error(text) {}
};

// Text of whatever is in flight, for boundaries that turn failures into texts.
std::string current_exception_text();

}  // namespace vq
