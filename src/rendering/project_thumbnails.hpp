#pragma once
// Remote project thumbnails: HTTPS images from trusted public hosts only,
// fetched from the addresses that were vetted, reduced to a 640 px JPEG and
// kept in the project-thumbs cache.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/remote_image.hpp"
#include "runtime/runtime.hpp"

namespace vq::projects {

inline constexpr std::size_t kMaxThumbnailUrlBytes = 2048;
inline constexpr std::size_t kMaxCachedThumbnails = 256;
inline constexpr std::uint32_t kThumbnailMaxSide = 640;
inline constexpr std::uint8_t kThumbnailQuality = 80;
// Build settings: the product's web domain and the object-storage host.
std::string_view product_web_domain();
std::string_view thumbnail_storage_host();

using IpAddress = asio::ip::address;

// The local machine's names and refused IPv4 (or bracketed IPv6) literals.
bool is_forbidden_thumbnail_host(std::string_view host);
// The back end's own host, the product's web domain and names below it, and
// names below the storage host.
bool is_trusted_thumbnail_host(std::string_view host, std::string_view api_base_url);
// Unspecified, loopback, private, shared, link-local, multicast and
// broadcast addresses; an IPv4-mapped IPv6 address is judged as its IPv4.
bool is_forbidden_thumbnail_address(const IpAddress& address);
// 32 hexadecimal digits: two FNV-1a 64 hashes of "v1|" + the address.
std::string derive_project_thumb_key(std::string_view normalised_url);

// Keeps at most 256 "jpg" files in `dir` (oldest go first), then writes the
// file whole under a temporary name. Blocking; false when nothing was written.
bool write_project_thumb(const std::filesystem::path& dir, const std::filesystem::path& file, std::string_view jpeg);

// Name resolution: every address of `host` for `port`; throws Error with the
// resolver's own text (the caller adds what failed).
using ThumbnailResolver = std::function<awaitable<std::vector<IpAddress>>(std::string host, std::uint16_t port)>;
// One download of `url`, reaching `host`:`port` only at `addresses`.
using ThumbnailDownloader = std::function<awaitable<api::RemoteImage>(
    std::string url, std::string host, std::uint16_t port, std::vector<IpAddress> addresses)>;

// The operating system's resolver, run off the runtime threads.
awaitable<std::vector<IpAddress>> resolve_thumbnail_host(std::string host, std::uint16_t port);
// A one-off client pinned to the vetted addresses, then download_remote_image.
awaitable<api::RemoteImage> download_pinned_image(std::string url, std::string host, std::uint16_t port,
                                                  std::vector<IpAddress> addresses);

// The whole command: the data URL of the thumbnail, or Error with its text.
awaitable<std::string> fetch_project_thumbnail(std::string raw_url, std::string api_base_url,
                                               const ThumbnailResolver& resolve, const ThumbnailDownloader& download);

}  // namespace vq::projects
