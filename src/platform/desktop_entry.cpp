#include "platform/desktop_entry.hpp"

namespace vq::platform {

std::string desktop_exec_quote(std::string_view path) {
  // Two escape layers apply: the argument quoting (a backslash before " ` $
  // and backslash) and then the string-value escapes of the entry file (which
  // double that backslash); '%' is a field code.
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '"':
      case '`':
      case '$': out += "\\\\"; out += c; break;
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace vq::platform
