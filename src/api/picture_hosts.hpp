#pragma once
// Where the core may fetch a picture another party named: an https link on a
// host the app trusts, never a name or address of this machine or its
// network, reached only at the addresses that were vetted, no redirect
// followed.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/remote_image.hpp"
#include "runtime/runtime.hpp"

namespace vq::api {

inline constexpr std::size_t kMaxPictureUrlBytes = 2048;

// Build settings: the product's web domain and the object-storage host.
std::string_view product_web_domain();
std::string_view picture_storage_host();
// Where signed-in members' profile pictures live.
inline constexpr std::string_view kGoogleUserContentDomain = "googleusercontent.com";

using IpAddress = asio::ip::address;

// The local machine's names and refused IPv4 (or bracketed IPv6) literals.
bool is_forbidden_picture_host(std::string_view host);
// The back end's own host, the product's web domain and names below it, and
// names below the storage host and below googleusercontent.com.
bool is_trusted_picture_host(std::string_view host, std::string_view api_base_url);
// Unspecified, loopback, private, shared, link-local, site-local, multicast
// and broadcast addresses, IPv4-compatible IPv6 and the NAT64 prefixes; an
// IPv4-mapped IPv6 address is judged as its IPv4.
bool is_forbidden_picture_address(const IpAddress& address);

// A picture link that passed every check made before a lookup.
struct PictureLink {
  std::string href;  // serialised by the URL parser
  std::string host;
  std::uint16_t port = 443;
};
// Trimmed, at most kMaxPictureUrlBytes, https, no credentials, a host neither
// forbidden nor untrusted; throws Error with the refusal's text.
PictureLink check_picture_link(std::string_view raw_url, std::string_view api_base_url);

// A name lookup as the system's resolver makes it, blocking: every address of
// `host` for `port`; throws Error with the resolver's own text (the caller
// adds what failed).
using NameLookup = std::function<std::vector<IpAddress>(const std::string& host, std::uint16_t port)>;
std::vector<IpAddress> lookup_picture_host(const std::string& host, std::uint16_t port);
inline constexpr std::string_view kPictureLookupFailed = "thumbnail host lookup failed: ";
// One download of `url`, reaching `host`:`port` only at `addresses`, told
// to `flow` as it comes.
using PictureDownloader = std::function<awaitable<RemoteImage>(std::string url, std::string host, std::uint16_t port,
                                                               std::vector<IpAddress> addresses, DownloadFlow flow)>;

// The addresses a name resolved to, refused unless there is one and every
// one is allowed; throws Error with the refusal's text.
std::vector<IpAddress> vet_picture_addresses(std::vector<IpAddress> addresses);

// The client every picture download shares: one transfer thread, its own
// connections (none shared with the back end's calls), no redirect followed.
// Throws Error when its engine cannot start.
const HttpClient& picture_client();
// download_remote_image on the picture client (body capped while it is
// read), reaching `host`:`port` only at the vetted addresses.
awaitable<RemoteImage> download_pinned_image(std::string url, std::string host, std::uint16_t port,
                                             std::vector<IpAddress> addresses,
                                             std::chrono::milliseconds timeout = kRemoteImageTimeout,
                                             DownloadFlow flow = {});

}  // namespace vq::api
