#include "api/client.hpp"

#include <unicode/uidna.h>

#include <fmt/format.h>

#include <charconv>

#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::api {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
        std::isxdigit((unsigned char)s[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One IPv4 part by the URL Standard (decimal, 0x hex, leading-zero octal).
std::optional<std::uint64_t> ipv4_number(std::string_view p) {
  if (p.empty()) return std::nullopt;
  int base = 10;
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p.remove_prefix(2);
    base = 16;
  } else if (p.size() >= 2 && p[0] == '0') {
    p.remove_prefix(1);
    base = 8;
  }
  if (p.empty()) return 0;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v, base);
  if (ec != std::errc() || ptr != p.data() + p.size()) return std::nullopt;
  return v;
}

// The host of an http(s) URL by the URL Standard's host parser, serialised;
// nothing on failure.
std::optional<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() == '[') {
    if (raw.back() != ']' || raw.size() < 3) return std::nullopt;
    for (char c : raw.substr(1, raw.size() - 2))
      if (!(std::isxdigit((unsigned char)c) || c == ':' || c == '.')) return std::nullopt;
    return text::ascii_lower(raw);
  }
  std::string decoded = percent_decode(raw);
  if (!text::is_valid_utf8(decoded)) return std::nullopt;
  std::string ascii;
  bool plain = std::all_of(decoded.begin(), decoded.end(), [](char c) { return (unsigned char)c < 0x80; });
  if (plain) {
    ascii = text::ascii_lower(decoded);
  } else {
    UErrorCode st = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &st);
    if (U_FAILURE(st)) return std::nullopt;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    char buf[512];
    int32_t n = uidna_nameToASCII_UTF8(idna, decoded.data(), static_cast<int32_t>(decoded.size()), buf,
                                       sizeof buf, &info, &st);
    uidna_close(idna);
    if (U_FAILURE(st) || info.errors != 0 || n <= 0 || n >= static_cast<int32_t>(sizeof buf)) return std::nullopt;
    ascii.assign(buf, static_cast<std::size_t>(n));
  }
  if (ascii.empty()) return std::nullopt;
  static constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|%", 19);
  for (char c : ascii)
    if (kForbidden.find(c) != std::string_view::npos || (unsigned char)c < 0x20 || c == 0x7F) return std::nullopt;
  // A host whose last label is a number is an IPv4 address.
  std::string_view h = ascii;
  std::vector<std::string_view> labels;
  for (std::size_t i = 0;;) {
    auto j = h.find('.', i);
    labels.push_back(h.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  auto last = labels.back();
  bool numeric_last = !last.empty() && (std::all_of(last.begin(), last.end(), is_ascii_digit) ||
                                        (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
                                         std::all_of(last.begin() + 2, last.end(),
                                                     [](char c) { return std::isxdigit((unsigned char)c); })));
  if (!numeric_last) return ascii;
  if (labels.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto l : labels) {
    auto n = ipv4_number(l);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  if (nums.back() >= (std::uint64_t(1) << (8 * (5 - nums.size())))) return std::nullopt;
  std::uint64_t addr = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (addr >> 24) & 255, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255);
}

// The path of a special URL: "\" as "/", dot segments resolved, characters
// outside the path set percent-encoded.
std::string parse_path(std::string_view raw) {
  std::vector<std::string> segs;
  std::size_t i = 0;
  if (!raw.empty() && raw[0] == '/') i = 1;
  bool trailing = false;
  while (i <= raw.size()) {
    auto j = raw.find('/', i);
    if (j == std::string_view::npos) j = raw.size();
    std::string seg(raw.substr(i, j - i));
    auto low = text::ascii_lower(seg);
    bool last = j == raw.size();
    if (low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e") {
      if (!segs.empty()) segs.pop_back();
      trailing = last;
    } else if (low == "." || low == "%2e") {
      trailing = last;
    } else {
      segs.push_back(seg);
      trailing = false;
    }
    i = j + 1;
  }
  std::string out;
  for (auto& s : segs) {
    out.push_back('/');
    for (unsigned char c : s) {
      if (c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
          c == '{' || c == '}')
        out += fmt::format("%{:02X}", c);
      else
        out.push_back(static_cast<char>(c));
    }
  }
  if (trailing || out.empty()) out.push_back('/');
  return out;
}

}  // namespace

std::optional<std::string> normalize_api_base_url(std::string_view value) {
  std::string_view v = text::trim(value);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  // The URL parser drops tabs and line ends anywhere and C0/space at the ends.
  std::string s;
  for (char c : v)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  while (!s.empty() && (unsigned char)s.front() <= 0x20) s.erase(s.begin());
  while (!s.empty() && (unsigned char)s.back() <= 0x20) s.pop_back();
  // Any "?" or "#" starts a query or fragment, which an origin may not have.
  if (s.find_first_of("?#") != std::string::npos) return std::nullopt;
  auto colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(s[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i)
    if (!(is_ascii_alpha(s[i]) || is_ascii_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
      return std::nullopt;
  std::string scheme = text::ascii_lower(std::string_view(s).substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = std::string_view(s).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  auto end = rest.find_first_of("/\\");
  std::string_view authority = rest.substr(0, end);
  std::string path_raw = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
  std::replace(path_raw.begin(), path_raw.end(), '\\', '/');
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    auto info = authority.substr(0, at);
    auto c = info.find(':');
    auto user = info.substr(0, c);
    auto pass = c == std::string_view::npos ? std::string_view() : info.substr(c + 1);
    if (!user.empty() || !pass.empty()) return std::nullopt;
    authority = authority.substr(at + 1);
  }
  std::string_view host_raw = authority;
  std::string_view port_raw;
  auto pc = authority.rfind(':');
  auto bracket = authority.rfind(']');
  if (pc != std::string_view::npos && (bracket == std::string_view::npos || pc > bracket)) {
    host_raw = authority.substr(0, pc);
    port_raw = authority.substr(pc + 1);
  }
  auto host = parse_host(host_raw);
  if (!host) return std::nullopt;
  std::string port;
  if (!port_raw.empty()) {
    if (!std::all_of(port_raw.begin(), port_raw.end(), is_ascii_digit)) return std::nullopt;
    auto digits = port_raw.find_first_not_of('0');
    std::string_view p = digits == std::string_view::npos ? "0" : port_raw.substr(digits);
    if (p.size() > 5) return std::nullopt;
    unsigned n = 0;
    std::from_chars(p.data(), p.data() + p.size(), n);
    if (n > 65535) return std::nullopt;
    if (!((scheme == "http" && n == 80) || (scheme == "https" && n == 443))) port = ":" + std::to_string(n);
  }
  std::string out = scheme + "://" + *host + port + parse_path(path_raw);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string api_error_detail(std::string_view body) {
  auto t = text::trim(body);
  if (t.empty()) return {};
  std::string kept;
  std::size_t count = 0, i = 0;
  std::string clean = text::is_valid_utf8(t) ? std::string(t) : text::lossy_utf8(t);
  std::string_view c = clean;
  while (i < c.size() && count < 500) {
    auto start = i;
    char32_t cp = text::next_scalar(c, i);
    if (text::is_control(cp)) continue;
    kept.append(c.substr(start, i - start));
    ++count;
  }
  return " - " + kept;
}

std::string body_for_log_line(std::string_view body) {
  auto clean = text::strip_controls(text::lossy_utf8(body));
  return std::string(text::cut_scalars(clean, 1000));
}

std::string status_failure_text(std::string_view operation, long status) {
  return fmt::format("{} 실패 (HTTP {})", operation, status);
}

std::shared_ptr<ApiClient> make_api_client(std::string base_url) {
  auto engine = make_transfer_engine();
  auto api = std::make_shared<ApiClient>();
  api->base_url = std::move(base_url);
  api->http = std::make_shared<HttpClient>(engine, true);
  api->http_no_redirect = std::make_shared<HttpClient>(engine, false);
  return api;
}

std::shared_ptr<ApiClient> build_api_client() {
  std::optional<std::string> base;
  for (const char* name : {"BACKEND_API_URL", "VELQOR_API_URL"}) {
    auto v = fs::env(name);
    if (!v || !text::is_valid_utf8(*v)) continue;
    base = normalize_api_base_url(*v);
    if (base) break;
    log::f("[api] ignored invalid {}", name);
  }
  std::string chosen = base ? *base : std::string(kDefaultApiUrl);
  log::f("[api] backend: {}", chosen);
  return make_api_client(std::move(chosen));
}

}  // namespace vq::api
