/*
 * Decides whether a picture link may be fetched, then fetches it from addresses fixed beforehand.
 * A link passes through check_picture_link, its host through lookup_picture_host, the addresses
 * found through vet_picture_addresses, and the result goes as a pin into download_pinned_image.
 * The caller has to keep that order, since none of these four calls the next and the download
 * takes its addresses as given. Refusals are thrown as Error, whereas the predicates return a
 * bool.
 */
#include "api/picture_hosts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "util/error.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace vq::api {

namespace {

// Trailing dots off, ASCII letters lowered.
std::string normalise_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return text::ascii_lower(host);
}

// The domain itself does not count, and a dot must stand before the suffix. For example.com (11
// characters), a.example.com has its dot at index 13 - 11 - 1 = 1 and matches, while
// badexample.com has a d at index 2 and does not.
bool is_below(std::string_view name, std::string_view domain) {
  return name.size() > domain.size() + 1 && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.';
}

bool forbidden_v4(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  switch (b[0]) {
    case 0:    // "this network", 0.0.0.0 included
    case 10:
    case 127:
      return true;
    case 100:
      // The mask keeps the top two bits, so second bytes 64 to 127 match: 100 & 0xC0 is 64, but
      // 128 & 0xC0 is 128.
      return (b[1] & 0xC0) == 64;  // 100.64.0.0/10, carrier-shared
    case 169:
      return b[1] == 254;
    case 172:
      // Covers 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32.
      return (b[1] & 0xF0) == 16;
    case 192:
      return b[1] == 168;
    case 198:
      return (b[1] & 0xFE) == 18;  // 198.18.0.0/15, benchmarking
    default:
      return b[0] >= 224;  // multicast, then 240.0.0.0/4 (reserved, broadcast included)
  }
}

bool forbidden_v6(const asio::ip::address_v6& a) {
  if (a.is_v4_mapped()) return forbidden_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, a));
  auto b = a.to_bytes();
  // ::/96, IPv4-compatible (:: and ::1 included): deprecated, and a kernel
  // that still routes it reaches the IPv4 address itself.
  static constexpr std::array<unsigned char, 12> kCompatible{};
  if (std::equal(kCompatible.begin(), kCompatible.end(), b.begin())) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;                   // fc00::/7
  // Only the top bit of the second byte is tested, so everything from fe80 to feff matches.
  if (b[0] == 0xFE && (b[1] & 0x80) == 0x80) return true;   // fe80::/10 and site-local fec0::/10
  // 64:ff9b::/96 and the local-use 64:ff9b:1::/48: a NAT64 gateway's way to
  // any IPv4 address, a private one too.
  static constexpr std::array<unsigned char, 12> kNat64{0x00, 0x64, 0xff, 0x9b};
  // The eight bytes left out of the initialiser are zero, so all 96 bits are compared. 64:ff9b:1::
  // differs at byte 5 and needs the test of its own below.
  if (std::equal(kNat64.begin(), kNat64.end(), b.begin())) return true;
  static constexpr std::array<unsigned char, 6> kLocalNat64{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01};
  if (std::equal(kLocalNat64.begin(), kLocalNat64.end(), b.begin())) return true;
  return b[0] == 0xFF;                                      // ff00::/8
}

}  // namespace

std::string_view product_web_domain() { return VELQOR_WEB_DOMAIN; }
std::string_view picture_storage_host() { return VELQOR_THUMBNAIL_STORAGE_HOST; }

bool is_forbidden_picture_address(const IpAddress& address) {
  return address.is_v4() ? forbidden_v4(address.to_v4()) : forbidden_v6(address.to_v6());
}

// Works on the text alone: an ordinary name fails to parse as an address and gives false, so its
// addresses still have to go through vet_picture_addresses after the lookup. Normalising first
// makes "LOCALHOST." equal to "localhost".
bool is_forbidden_picture_host(std::string_view host) {
  auto name = normalise_host(host);
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    auto v6 = asio::ip::make_address_v6(name.substr(1, name.size() - 2), ec);
    return !ec && is_forbidden_picture_address(v6);
  }
  // Only the plain dotted-decimal form; the URL parser has already turned
  // every other IPv4 spelling into it.
  auto v4 = asio::ip::make_address_v4(name, ec);
  return !ec && is_forbidden_picture_address(v4);
}

bool is_trusted_picture_host(std::string_view host, std::string_view api_base_url) {
  auto name = normalise_host(host);
  // Only the host is compared, not the scheme or port. A base URL that does not parse adds no
  // trusted host and raises no error.
  if (auto base = url::parse_url(api_base_url); base && base->detailed && !base->host.empty())
    if (normalise_host(base->host) == name) return true;
  // The configured domains are compared as they stand with a normalised name, so they have to be
  // lower case and without a trailing dot.
  if (name == product_web_domain() || is_below(name, product_web_domain())) return true;
  return is_below(name, picture_storage_host()) || is_below(name, kGoogleUserContentDomain);
}

PictureLink check_picture_link(std::string_view raw_url, std::string_view api_base_url) {
  auto trimmed = text::trim(raw_url);
  // The limit applies after trimming: 2048 bytes pass, 2049 are refused.
  if (trimmed.empty() || trimmed.size() > kMaxPictureUrlBytes) throw Error("invalid thumbnail url");
  auto parsed = url::parse_url(trimmed);
  if (!parsed) throw Error("invalid thumbnail url");
  if (parsed->scheme != "https") throw Error("thumbnail url must use https");
  if (parsed->has_credentials()) throw Error("thumbnail url must not contain credentials");
  if (parsed->host.empty()) throw Error("thumbnail url must include a host");
  // Comes before the trust test, so a back end at localhost does not make localhost links
  // acceptable, although its host equals the API base's.
  if (is_forbidden_picture_host(parsed->host)) throw Error("thumbnail host is not allowed");
  if (!is_trusted_picture_host(parsed->host, api_base_url)) throw Error("thumbnail host is not trusted");
  // The address handed on is the parser's own serialisation, not the raw text, so what is fetched
  // is what was checked.
  return PictureLink{parsed->href(), parsed->host, parsed->port.value_or(443)};
}

std::vector<IpAddress> vet_picture_addresses(std::vector<IpAddress> addresses) {
  if (addresses.empty()) throw Error("thumbnail host did not resolve");
  for (const auto& a : addresses)
    if (is_forbidden_picture_address(a)) throw Error("thumbnail target is not allowed");
  return addresses;
}

std::vector<IpAddress> lookup_picture_host(const std::string& name, std::uint16_t port) {
  std::string host = name;
  // The brackets belong to the URL form of an IPv6 literal; the resolver takes the bare address.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // This context is never run: the synchronous resolve does its work on the calling thread.
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) throw Error(ec.message());
  std::vector<IpAddress> out;
  for (const auto& r : results) out.push_back(r.endpoint().address());
  return out;
}

const HttpClient& picture_client() {
  // Made once and never let go: downloads may still be on their way while
  // the process ends.
  static const HttpClient* const client = [] {
    // A throw leaves the static uninitialised, so the next call tries again. Concurrent first
    // calls wait for a single initialisation.
    try {
      return new HttpClient(make_transfer_engine(), false);
    } catch (const std::exception& e) {
      throw Error(std::string("이미지 클라이언트 생성 실패: ") + e.what());
    }
  }();
  return *client;
}

// Pass the href, host and port of one PictureLink, so that the pin speaks of the host the URL
// names. An Error from picture_client reaches the caller when the coroutine is awaited.
awaitable<RemoteImage> download_pinned_image(std::string url, std::string host, std::uint16_t port,
                                             std::vector<IpAddress> addresses, std::chrono::milliseconds timeout,
                                             DownloadFlow flow) {
  HttpRequest::Pin pin{std::move(host), port, std::move(addresses)};
  co_return co_await download_remote_image(picture_client(), std::move(url), timeout, std::move(pin),
                                           std::move(flow));
}

}  // namespace vq::api
