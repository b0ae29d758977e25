/*
 * Ties each CAD platform to its wire name, port block and socket name, and checks identifiers.
 * Both parsers compare against the one name table through cad_platform_name, so parsing and
 * printing can't drift apart. The validating functions trim and answer with the caller's error
 * text; the strict check takes the value as it is and answers yes or no.
 */
#include "cad/platform.hpp"

#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::cad {

namespace {
// Indexed by the enum's value, so the order must match CadPlatform: sketchup is 3 and has to be
// the fourth name.
constexpr std::array<std::string_view, kCadPlatformCount> kNames = {"revit",    "rhino", "autocad",
                                                                    "sketchup", "zwcad", "gstarcad"};

bool is_identifier_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '-';
}
}  // namespace

// Boost's result calls this when value() is asked of a failed CadResult, which turns the error
// text into an exception.
void throw_exception_from_error(const CadError& e, const boost::source_location&) { throw Error(e.text); }

std::string_view cad_platform_name(CadPlatform p) { return kNames[cad_platform_index(p)]; }

std::optional<CadPlatform> parse_cad_platform(std::string_view text) {
  for (auto p : kCadPlatforms)
    if (cad_platform_name(p) == text) return p;
  return std::nullopt;
}

std::optional<CadPlatform> parse_cad_platform_ignore_case(std::string_view text) {
  for (auto p : kCadPlatforms)
    if (text::iequals_ascii(cad_platform_name(p), text)) return p;
  return std::nullopt;
}

std::uint16_t cad_block_first_port(CadPlatform p, std::uint16_t base) {
  // Blocks lie ten ports apart: autocad has index 2, so with base 38290 its block starts at 38310.
  return static_cast<std::uint16_t>(base + 10 * cad_platform_index(p));
}

std::string cad_pipe_name(CadPlatform p) { return std::string(kCadPipePrefix) + std::string(cad_platform_name(p)); }

bool is_strict_cad_identifier(std::string_view value, std::size_t max_chars) {
  // Every allowed character is ASCII, so bytes and characters agree once all pass.
  if (value.empty() || value.size() > max_chars) return false;
  for (char c : value)
    if (!is_identifier_char(c)) return false;
  return true;
}

CadResult<std::string> validate_cad_identifier(std::string_view value, std::size_t max_chars,
                                               std::string_view error) {
  auto trimmed = text::trim(value);
  // A value of nothing but white space fails like an empty one.
  if (trimmed.empty()) return cad_error(std::string(error));
  // Count characters before the character rule so that a long non-ASCII text fails the same way.
  if (text::scalar_count(trimmed) > max_chars) return cad_error(std::string(error));
  for (char c : trimmed)
    if (!is_identifier_char(c)) return cad_error(std::string(error));
  return std::string(trimmed);
}

CadResult<std::optional<std::string>> validate_optional_cad_identifier(const std::optional<std::string>& value,
                                                                       std::string_view error) {
  // Absent is a success holding an empty optional; a present but blank value still fails.
  if (!value) return std::optional<std::string>{};
  auto r = validate_cad_identifier(*value, 128, error);
  if (!r) return r.error();
  return std::optional<std::string>(*r);
}

}  // namespace vq::cad
