/*
 * Checks a raw identifier and returns its trimmed form, or nothing if it breaks the rule.
 */
#include "mcp_control/identifiers.hpp"

#include "util/text.hpp"

namespace vq::mcp_control {

std::optional<std::string> cad_identifier(std::string_view raw, std::size_t max_chars) {
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  auto t = text::trim(raw);
  std::size_t count = 0;
  for (std::size_t i = 0; i < t.size();) {
    char32_t c = text::next_scalar(t, i);
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == ':' || c == '-';
    if (!ok) return std::nullopt;
    ++count;
  }
  // Counted after trimming: " wall-01 " has 7 characters, and blank input fails with 0.
  if (count < 1 || count > max_chars) return std::nullopt;
  return std::string(t);
}

}  // namespace vq::mcp_control
