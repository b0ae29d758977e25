#pragma once
// Deep links of the schemes `velqor` and `velqor-workshare`. On Linux the
// desktop entry that handles them is an x-scheme-handler entry installed for
// the user, set as the default handler in mimeapps.list.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq::platform {

inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";
inline constexpr const char* kHandlerEntryName = "com.velqor.studio.desktop";

// The arguments that are links of one of `schemes` (scheme compared without
// letter case), in order.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, std::span<const std::string_view> schemes);

// Writes the handler entry into `applications_dir` and makes it the default
// for each scheme in `mimeapps_list`; other lines are kept. Throws vq::Error.
void install_scheme_handler(const std::filesystem::path& applications_dir, const std::filesystem::path& mimeapps_list,
                            const std::filesystem::path& executable, std::span<const std::string_view> schemes);

// The same in the user's XDG folders for this process's executable.
void install_default_scheme_handler(std::span<const std::string_view> schemes);

}  // namespace vq::platform
