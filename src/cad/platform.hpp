#pragma once
// The six CAD platforms (fixed order, lower-case wire names) and the check
// every identifier that travels to or from a plug-in passes.
#include <boost/system/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vq::cad {

// The error side of the bridge's results: a text that reaches the caller unchanged.
struct CadError {
  struct Tag {};
  // Not constructible from a bare text, so a result of text never mixes up its sides.
  CadError() = default;
  CadError(Tag, std::string t) : text(std::move(t)) {}
  std::string text;
};
inline CadError cad_error(std::string text) { return CadError(CadError::Tag{}, std::move(text)); }
[[noreturn]] void throw_exception_from_error(const CadError& e, const boost::source_location& loc);

template <typename T>
using CadResult = boost::system::result<T, CadError>;

enum class CadPlatform : std::uint8_t { revit = 0, rhino, autocad, sketchup, zwcad, gstarcad };

inline constexpr std::size_t kCadPlatformCount = 6;
inline constexpr std::array<CadPlatform, kCadPlatformCount> kCadPlatforms = {
    CadPlatform::revit, CadPlatform::rhino, CadPlatform::autocad,
    CadPlatform::sketchup, CadPlatform::zwcad, CadPlatform::gstarcad};

inline constexpr std::uint16_t kDefaultCadPortBase = 38290;
// Never used for a listener (it lies in Revit's block).
inline constexpr std::uint16_t kCadSkippedPort = 38291;
inline constexpr std::string_view kCadPipePrefix = "velqor-v1-cad-";

std::string_view cad_platform_name(CadPlatform p);
inline std::size_t cad_platform_index(CadPlatform p) { return static_cast<std::size_t>(p); }

// Exact, case-sensitive; no trimming.
std::optional<CadPlatform> parse_cad_platform(std::string_view text);
// ASCII letter case ignored; no trimming.
std::optional<CadPlatform> parse_cad_platform_ignore_case(std::string_view text);

// First port of the platform's block for a given base (38290 in production).
std::uint16_t cad_block_first_port(CadPlatform p, std::uint16_t base = kDefaultCadPortBase);

// "velqor-v1-cad-<platform>".
std::string cad_pipe_name(CadPlatform p);

// Trimmed (Unicode white space) value of 1..max_chars characters from
// A-Z a-z 0-9 _ . : - ; the caller's error text otherwise.
CadResult<std::string> validate_cad_identifier(std::string_view value, std::size_t max_chars, std::string_view error);
// Absent passes as absent; a present value is checked with maximum 128.
CadResult<std::optional<std::string>> validate_optional_cad_identifier(const std::optional<std::string>& value,
                                                                       std::string_view error);
// The same character rule on an untrimmed value (ids inside plug-in answers).
bool is_strict_cad_identifier(std::string_view value, std::size_t max_chars = 128);

inline constexpr std::string_view kInvalidClientId = "invalid client id";
inline constexpr std::string_view kInvalidToolName = "invalid tool name";
inline constexpr std::string_view kInvalidTransferId = "invalid transfer id";
inline constexpr std::string_view kInvalidRequestScope = "invalid request scope";

}  // namespace vq::cad
