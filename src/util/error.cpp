/*
 * Rethrows the exception being handled to read its text, so it works only inside a catch block.
 */
#include "util/error.hpp"

#include <exception>
#include <system_error>

namespace vq {

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::system_error& e) {
    return e.code().message().empty() ? e.what() : e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace vq
