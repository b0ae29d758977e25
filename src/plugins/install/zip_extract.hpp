#pragma once
// The one safe ZIP extractor of the plug-in and skill packages: an archive
// held in memory is unpacked below a destination folder with the link checks
// of the installers, no entry leaving the folder, no symbolic-link entries,
// and limits on the entry count, the unpacked total and each entry's growth
// past its declared size. Throws vq::Error with the first failure; entries
// already written stay.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vq::plugins {

inline constexpr std::string_view kZipLimitExceeded = "zip 압축 해제 한도를 넘었습니다: ";

// The texts of the two reader failures, which name the package kind.
struct ZipReaderTexts {
  std::string_view parse_failure;  // the archive cannot be opened
  std::string_view entry_failure;  // an entry cannot be opened
};

struct ZipLimits {
  std::uint64_t max_entries = 20'000;
  std::uint64_t max_total_bytes = 2ull << 30;
};

void extract_zip_safely(std::string_view archive, const std::filesystem::path& destination,
                        const ZipReaderTexts& texts, const ZipLimits& limits = {});

// An entry name as a path below the archive's top, with "." and ".." parts
// resolved; nothing when the name holds a NUL, has a drive, UNC or root
// prefix, or climbs above the top. "/" and "\" both separate parts.
std::optional<std::filesystem::path> enclosed_zip_path(std::string_view name);

}  // namespace vq::plugins
