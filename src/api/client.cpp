/*
 * Builds the shared API client from the environment or the built-in origin, and holds the helpers
 * that turn answer bodies into failure and log texts. Base addresses from the environment are
 * normalised here so that paths can simply be appended to them. The body helpers first make the
 * bytes valid UTF-8, then cut by character rather than by byte.
 */
#include "api/client.hpp"

#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace vq::api {

namespace {

// " - " and the trimmed body without control characters, cut after `max`
// characters; "" when the trimmed body is empty.
std::string error_detail(std::string_view body, std::size_t max) {
  std::string clean = text::lossy_utf8(body);
  std::string_view t = text::trim(clean);
  if (t.empty()) return {};
  std::string kept;
  std::size_t count = 0, i = 0;
  while (i < t.size() && count < max) {
    auto start = i;
    char32_t cp = text::next_scalar(t, i);
    // Skipped before the count, so control characters use up none of the limit: with max 2, "a", a
    // control character and "b" keep "ab".
    if (text::is_control(cp)) continue;
    kept.append(t.substr(start, i - start));
    ++count;
  }
  return " - " + kept;
}

}  // namespace

std::optional<std::string> normalize_api_base_url(std::string_view value) {
  std::string_view v = text::trim(value);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  auto u = url::parse_url(v);
  // A query or fragment would swallow the path that url() appends, and credentials in the address
  // are refused too.
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->has_credentials() || u->query || u->fragment)
    return std::nullopt;
  // The serialised form is stripped again, since a final slash would double the one that starts
  // paths such as "/ai-proxy/chat".
  std::string out = u->href();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string api_error_detail(std::string_view body) { return error_detail(body, 500); }

std::string format_api_error_detail(std::string_view body) { return error_detail(body, 300); }

std::string body_for_log_line(std::string_view body) {
  auto clean = text::strip_controls(text::lossy_utf8(body));
  return std::string(text::cut_scalars(clean, 1000));
}

std::string status_failure_text(std::string_view operation, long status) {
  return fmt::format("{} 실패 (HTTP {})", operation, status);
}

std::string refusal_text(const HttpResult& r, std::string_view action) {
  // The body is consulted only if the result is ok; otherwise, or without a string "message", the
  // status text is used.
  if (r.ok()) {
    auto body = json::try_parse(r.response.body);
    if (body && body->is_object()) {
      if (auto* m = body->as_object().if_contains("message"); m && m->is_string())
        return std::string(m->as_string());
    }
  }
  return status_failure_text(action, r.response.status);
}

std::shared_ptr<ApiClient> make_api_client(std::string base_url) {
  auto engine = make_transfer_engine();
  auto api = std::make_shared<ApiClient>();
  api->base_url = std::move(base_url);
  // Both clients share one engine and differ only in whether they follow redirects.
  api->http = std::make_shared<HttpClient>(engine, true);
  api->http_no_redirect = std::make_shared<HttpClient>(engine, false);
  return api;
}

std::shared_ptr<ApiClient> build_api_client() {
  std::optional<std::string> base;
  for (const char* name : {"BACKEND_API_URL", "VELQOR_API_URL"}) {
    auto v = fs::env(name);
    // An unset or non-UTF-8 variable is passed over without a log line; one that fails
    // normalisation is logged by name only, and the next is tried.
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
