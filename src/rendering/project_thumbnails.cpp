/*
 * Checks a project's thumbnail link, has the picture service make a still of bounded side from it,
 * and returns that still as a data URL.
 */
#include "rendering/project_thumbnails.hpp"

#include "api/picture_hosts.hpp"
#include "util/image.hpp"

namespace vq::projects {

awaitable<std::string> fetch_project_thumbnail(pictures::PictureService& pictures, const Account& account,
                                               std::string raw_url, std::string api_base_url) {
  // The link's own refusals come before any other step.
  api::check_picture_link(raw_url, api_base_url);
  // Both strings are moved away here, so the check has to read them first.
  auto still =
      co_await pictures.still_of_source(account, std::move(raw_url), kThumbnailMaxSide, std::move(api_base_url));
  co_return image::still_data_url(still);
}

}  // namespace vq::projects
