#include "community/prompt_images.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "api/client.hpp"
#include "api/remote_image.hpp"
#include "app/pictures.hpp"
#include "app/shell/config.hpp"
#include "auth/service.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/image.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::community {

namespace {

constexpr std::string_view kNoDataDir = "APPDATA not set";
// encode_jpeg_thumbnail's fit and quality.
constexpr std::uint32_t kPromptImageSide = 640;
constexpr std::uint8_t kPromptImageQuality = 80;
constexpr std::string_view kJpegType = "image/jpeg";
constexpr std::string_view kCacheKeyPrefix = "v4|";
constexpr std::array<std::string_view, 4> kThumbnailSources = {"jpg", "jpeg", "png", "webp"};
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
// The upper half of the 128-bit FNV offset basis: a second, independent hash.
constexpr std::uint64_t kFnvOffsetHigh = 0x6c62272e07bb0142ull;

std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash) {
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= kFnvPrime;
  }
  return hash;
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  std::string out = "data:" + std::string(mime) + ";base64,";
  base64::encode_append(out, bytes);
  return out;
}

bool is_thumbnail_source(std::string_view extension) {
  for (auto ext : kThumbnailSources)
    if (text::iequals_ascii(extension, ext)) return true;
  return false;
}

}  // namespace

std::string web_app_origin() {
  if (auto v = fs::env("VELQOR_WEB_APP_URL"); v && text::is_valid_utf8(*v))
    if (auto origin = api::normalize_api_base_url(*v)) return *origin;
  return std::string(shell::kWebStudioOrigin);
}

std::string prompt_image_address(std::string_view url, std::string_view origin) {
  if (url.starts_with('/') && !url.starts_with("//")) return std::string(origin) + std::string(url);
  return std::string(url);
}

std::string prompt_image_fetch_address(std::string_view address, std::string_view origin) {
  const std::string prefix = std::string(origin) + "/prompts/";
  if (!address.starts_with(prefix)) return std::string(address);
  auto rest = address.substr(prefix.size());
  if (rest.empty() || rest.starts_with("thumbs/") || rest.find("..") != std::string_view::npos ||
      rest.find('\\') != std::string_view::npos)
    return std::string(address);
  auto dot = rest.rfind('.');
  if (dot == std::string_view::npos || !is_thumbnail_source(rest.substr(dot + 1))) return std::string(address);
  return std::string(origin) + "/prompts/thumbs/" + std::string(rest.substr(0, dot)) + ".webp";
}

std::string prompt_image_cache_name(std::string_view account, std::string_view fetch_address) {
  std::string key = std::string(kCacheKeyPrefix) + std::string(account) + "|" + std::string(fetch_address);
  return fmt::format("{:016x}{:016x}.jpg", fnv1a64(key, kFnvOffset), fnv1a64(key, kFnvOffsetHigh));
}

void register_prompt_image_commands(CommandTable& t) {
  t.async("community_prompt_image", [](Call& c) -> awaitable<json::value> {
    auto api = c.state<api::ApiClient>("api");
    auto url = c.text("url");
    auto origin = web_app_origin();
    auto address = prompt_image_address(url, origin);
    if (!address.starts_with(api->base_url + "/") && !address.starts_with(origin + "/"))
      throw Error(std::string(kPromptImageRefused));
    auto fetch = prompt_image_fetch_address(address, origin);
    auto data_dir = fs::studio_data_dir();
    if (!data_dir) throw Error(std::string(kNoDataDir));
    auto folder = *data_dir / std::string(kPromptImageFolder);
    auto file = folder / prompt_image_cache_name(c.account().account().key, fetch);

    // The cache is the picture service's: read and written on its lane,
    // never on the shared pool the database needs.
    auto& service = pictures::picture_service(c.app());
    if (auto cached = co_await service.read_cache_file(file)) co_return data_url(kJpegType, *cached);

    // Only the checked address is fetched: a redirect is not followed, so it
    // cannot send the fetch on to another host.
    const api::HttpClient& client = *api->http_no_redirect;
    // Its bytes count among those waiting for a decoder as they come.
    auto from = [&client](std::string url) -> pictures::PictureService::OwnDownload {
      return [&client, url = std::move(url)](api::DownloadFlow flow) {
        return api::download_remote_image(client, url, api::kRemoteImageTimeout, std::nullopt, std::move(flow));
      };
    };
    std::optional<std::pair<api::RemoteImage, ByteBudget::Hold>> got;
    std::string thumbnail_error;
    try {
      auto thumbnail = from(fetch);
      got = co_await service.download_source(std::move(thumbnail));
    } catch (const std::exception& e) {
      if (fetch == address) throw;
      thumbnail_error = e.what();
    }
    if (!got) {
      log::line(std::string(kPromptImageFallbackLog) + thumbnail_error);
      auto original = from(address);
      got = co_await service.download_source(std::move(original));
    }

    // What the decoder refuses (unknown, damaged, too large to decode) is
    // never handed to the page as it came. The decode is the picture
    // service's: on its lanes, within its bounds, beside every other.
    auto jpeg = co_await service.jpeg_fitted(std::move(got->first.bytes), kPromptImageSide, kPromptImageQuality,
                                              std::move(got->second));
    if (!jpeg) throw Error(std::string(image::kDataUrlUnsupported));

    // The cache is a convenience: a folder or file that cannot be written
    // leaves the answer as it is. It keeps at most as many files and bytes
    // as the stills' cache, the oldest going first.
    auto kept = std::make_shared<const std::string>(std::move(*jpeg));
    co_await service.write_cache_file(folder, file.filename().string(), kept);
    co_return data_url(kJpegType, *kept);
  });
}

LeftoverRule prompt_image_leftover_rule() {
  return temporary_files_rule([]() -> std::optional<std::filesystem::path> {
    auto dir = fs::studio_data_dir();
    if (!dir) return std::nullopt;
    return *dir / std::string(kPromptImageFolder);
  });
}

}  // namespace vq::community
