#pragma once
// Stable identity of a CAD document across connections and restarts: what a
// plug-in reports (native id, file path or runtime id) reduced to a kind and a
// SHA-256 key. Paths follow Windows rules (drive and UNC forms, case-blind,
// either slash, long-path prefixes) whatever the host system is.
#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vq::cad {

template <typename T>
using TextResult = boost::system::result<T, std::string>;

struct SoftwareDocumentIdentity {
  std::string kind;  // "native", "path" or "runtime"
  std::string key;   // 64 lower-case hexadecimal digits
  bool operator==(const SoftwareDocumentIdentity&) const = default;
};

inline constexpr std::string_view kUnsupportedPlatform = "unsupported software platform";
inline constexpr std::string_view kUnsupportedLocator = "unsupported software document locator";
inline constexpr std::string_view kInvalidLocator = "invalid software document locator";
inline constexpr std::string_view kPathNotAbsolute = "software document path must be absolute";
inline constexpr std::string_view kUncWithoutShare = "software UNC path must include server and share";

// The key for (platform, kind, locator), or the failure text.
TextResult<std::string> build_software_document_identity(std::string_view platform, std::string_view kind,
                                                         std::string_view locator);

// The trimmed locator: not empty, at most 4096 code points, no control character.
TextResult<std::string> validate_document_locator(std::string_view text);

// A checked locator as a canonical lower-case absolute Windows path.
TextResult<std::string> normalize_document_path(std::string_view text);

// The first of native id, path and runtime id (each only when present) that
// yields an identity; nothing when none does.
std::optional<SoftwareDocumentIdentity> choose_software_document_identity(
    std::string_view platform, const std::optional<std::string>& document_id,
    const std::optional<std::string>& document_path, const std::optional<std::string>& runtime_document_id);

}  // namespace vq::cad
