#pragma once
// The staging files of the user interface: bundle text moved to and from a
// CAD plug-in through the staging root, only under Studio staging names
// ("software-xfer-<uuid>.json" or ".json.gz") directly in that root, and
// local pictures read as data URLs.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/leftovers.hpp"

namespace vq::transfer {

inline constexpr std::size_t kSplitBeforeCompressBytes = 33'554'432;  // 32 MiB
inline constexpr std::size_t kMaxImageFileBytes = 5'900'000;

// The name rule, then resolve_staged_bundle_path. Blocking; throws the user text.
std::filesystem::path validate_studio_staging_name(const std::filesystem::path& root,
                                                   const std::filesystem::path& path, bool must_exist);

// The bodies of the commands, blocking; each throws its user text. A
// compression that fails removes the chunks it wrote and keeps the raw file.
void write_bundle_file(const std::filesystem::path& root, const std::filesystem::path& path,
                       std::string_view contents);
std::vector<std::string> compress_bundle_file(const std::filesystem::path& root, const std::filesystem::path& path);
void cleanup_bundle_path(const std::filesystem::path& root, const std::filesystem::path& path);
// The media type of a picture by its extension; throws "unsupported image type".
std::string_view image_media_type(const std::filesystem::path& path);
// "data:<type>;base64,<bytes>" of a picture whose header's size is within
// the app's pixel bound ("image too large" past it, "unsupported image type"
// when it cannot be read).
std::string read_image_data_url(const std::filesystem::path& path, std::string_view media_type);

void register_ui_staging_commands(CommandTable& t);

// The page's bundle files a killed process left: Studio staging names in the
// staging root.
LeftoverRule ui_staging_leftover_rule();

}  // namespace vq::transfer
