#pragma once
// Remote project thumbnails: the picture path of app/pictures for an https
// link, at 640 px.
#include <cstdint>
#include <string>

#include "app/pictures.hpp"
#include "runtime/runtime.hpp"

namespace vq::projects {

inline constexpr std::uint32_t kThumbnailMaxSide = 640;

// The whole command: the data URL of the thumbnail, or Error with its text.
// Only an https link is taken; the still is kept for `account`.
awaitable<std::string> fetch_project_thumbnail(pictures::PictureService& pictures, const Account& account,
                                               std::string raw_url, std::string api_base_url);

}  // namespace vq::projects
