/*
 * Builds the content security policy and the updater address from the built-in origins. The policy
 * is formatted once and then shared by reference, while the endpoint text is made anew on each
 * call.
 */
#include "app/shell/config.hpp"

#include <fmt/format.h>

namespace vq::shell {

namespace {

std::string host_of(std::string_view origin) {
  auto p = origin.find("://");
  return std::string(p == std::string_view::npos ? origin : origin.substr(p + 3));
}

}  // namespace

const std::string& content_security_policy() {
  static const std::string policy = [] {
    const std::string api = "https://" + host_of(kBackendOrigin);
    const std::string studio(kWebStudioOrigin);
    const std::string site(kProductSiteOrigin);
    return fmt::format(
        "default-src 'self'; "
        "script-src 'self'; "
        "style-src 'self' 'unsafe-inline'; "
        // Pictures only from the app: every other party's picture is the core's still.
        "img-src 'self' data: blob:; "
        "media-src 'self' data: blob: {2} {0} {1}; "
        "font-src 'self' data:; "
        "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:1420 ws://localhost:1420 "
        "ws://127.0.0.1:1420 {0} {1}; "
        "object-src 'none'; "
        "base-uri 'none'; "
        "frame-src 'none'; "
        "form-action 'none'",
        api, studio, site);
  }();
  return policy;
}

std::string updater_endpoint_template() {
  // This is plain concatenation, not fmt, so the doubled braces stay in the result as
  // placeholders.
  return "https://" + host_of(kBackendOrigin) + "/releases/studio/update/{{target}}-{{arch}}/{{current_version}}";
}

std::string_view updater_public_key() { return VELQOR_UPDATER_PUBKEY; }

}  // namespace vq::shell
