/*
 * Three commands open pages in the user's browser: pricing, terms and a tool download. Addresses
 * that depend on outside input are checked first: the pricing origin may come from an environment
 * variable and must name the built-in studio host, and a download path must match a narrow pattern
 * before it is joined to the API base URL. All of them end in the same helper, which reports a
 * failed launch as an Error.
 */
#include "account/web_pages.hpp"

#include <cstdlib>

#include "account/request.hpp"
#include "app/shell/config.hpp"
#include "platform/opener.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace vq::account {

namespace {

constexpr std::string_view kStudioUrlFormat = "Studio 웹 URL 형식이 올바르지 않습니다";
constexpr std::string_view kStudioUrlHttps = "Studio 웹 URL은 https만 허용합니다";
constexpr std::string_view kStudioUrlQuery = "Studio 웹 URL에는 query/hash를 포함할 수 없습니다";
constexpr std::string_view kStudioUrlPath = "Studio 웹 URL에는 path를 포함할 수 없습니다";
constexpr std::string_view kDownloadPathRefused = "허용되지 않은 다운로드 경로입니다";
constexpr std::string_view kBrowserFailed = "브라우저 열기 실패: ";
constexpr std::string_view kDownloadPrefix = "/tools/downloads/";
constexpr std::size_t kMaxDownloadName = 100;
constexpr const char* kStudioWebEnv = "VELQOR_STUDIO_WEB_URL";

std::string without_trailing(std::string s, char ch) {
  while (!s.empty() && s.back() == ch) s.pop_back();
  return s;
}

// The web studio's host, as the built-in origin names it.
std::string studio_host() {
  auto u = url::parse_url(shell::kWebStudioOrigin);
  return u ? u->host : std::string();
}

// Exceptions from the opener are rethrown as Error with the browser-failure prefix, so that the
// command reports one readable text.
void open(const Call& c, const std::string& address) {
  try {
    c.state<platform::Opener>("opener")->open_url(address);
  } catch (const std::exception& e) {
    throw Error(std::string(kBrowserFailed) + e.what());
  }
}

// The variable when it is set, valid UTF-8 and not blank.
std::optional<std::string> configured_studio_url() {
  const char* v = std::getenv(kStudioWebEnv);
  // The null test must come first, because the text functions need a real string and getenv
  // returns null for an unset variable.
  if (!v || !text::is_valid_utf8(v) || text::trim(v).empty()) return std::nullopt;
  return std::string(text::trim(v));
}

}  // namespace

std::string pricing_url(const std::optional<std::string>& configured) {
  std::string origin = configured ? *configured : std::string(shell::kWebStudioOrigin);
  auto parsed = url::parse_url(without_trailing(std::string(text::trim(origin)), '/'));
  if (!parsed) throw Error(std::string(kStudioUrlFormat));
  if (parsed->scheme != "https") throw Error(std::string(kStudioUrlHttps));
  if (parsed->host.empty() || parsed->has_credentials()) throw Error(std::string(kStudioUrlFormat));
  if (parsed->query || parsed->fragment) throw Error(std::string(kStudioUrlQuery));
  // A bare "/" counts as no path, since a parser may supply it for an address that has only a
  // host.
  if (parsed->path != "/" && !parsed->path.empty()) throw Error(std::string(kStudioUrlPath));
  // Case and trailing dots do not change which host is meant, so "HOST.example." is compared as
  // "host.example". The match is then exact, and a subdomain of the expected host is refused.
  auto host = text::ascii_lower(without_trailing(parsed->host, '.'));
  auto expected = studio_host();
  if (host != expected) throw Error("Studio 웹 URL은 " + expected + "만 허용합니다");
  // The trailing slash is cut before the suffix is added, so the address never gets "//pricing".
  return without_trailing(parsed->href(), '/') + "/pricing";
}

void check_download_path(std::string_view path) {
  bool ok = path.starts_with(kDownloadPrefix);
  auto name = ok ? path.substr(kDownloadPrefix.size()) : std::string_view();
  ok = ok && !name.empty() && name.size() <= kMaxDownloadName;
  // `ok` can only go from true to false here, so one bad character refuses the whole path.
  // "/tools/downloads/tool-1" passes, while "/tools/downloads/a.zip" fails at the dot; slashes,
  // '%' and '?' fail the same way, which keeps the name a single plain segment.
  for (char ch : name) {
    ok = ok && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '_');
  }
  if (!ok) throw Error(std::string(kDownloadPathRefused));
}

void register_web_page_commands(CommandTable& t) {
  t.sync("account_open_pricing", Owner::neither, [](Call& c) -> json::value {
    open(c, pricing_url(configured_studio_url()));
    return nullptr;
  });

  t.sync("account_open_legal", Owner::neither, [](Call& c) -> json::value {
    open(c, std::string(shell::kProductSiteOrigin) + "/terms");
    return nullptr;
  });

  t.sync("tools_download_open", Owner::neither, [](Call& c) -> json::value {
    auto path = c.text("path");
    check_download_path(path);
    auto api = c.state<api::ApiClient>("api");
    open(c, api->base_url + path);
    return nullptr;
  });
}

}  // namespace vq::account
