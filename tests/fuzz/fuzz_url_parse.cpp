// The URL Standard parser on any bytes: no crash, and a URL whose parts are
// kept serialises to a text that parses back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = vq::url::parse_url(text);
  if (!u || !u->detailed || u->has_credentials()) return 0;
  if (u->host.empty() || u->path.empty() || u->path[0] != '/') std::abort();
  auto href = u->href();
  auto again = vq::url::parse_url(href);
  if (!again || !again->detailed || again->href() != href || again->host_kind != u->host_kind) std::abort();
  return 0;
}
