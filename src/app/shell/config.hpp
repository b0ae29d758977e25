#pragma once
// The fixed application context: identity, the window "main", the content
// security policy, deep-link schemes and the updater settings. Nothing here is
// read at run time.
#include <array>
#include <string>
#include <string_view>

namespace vq::shell {

inline constexpr std::string_view kProductName = "VELQOR Studio";
inline constexpr std::string_view kIdentifier = "com.velqor.studio";
inline constexpr std::string_view kPackageName = "velqor-studio";
inline constexpr std::string_view kDescription = "VELQOR Studio - Community/Rendering/Workshare desktop app";

// Built-in origins the policy names (environment overrides never change it).
inline constexpr std::string_view kBackendOrigin = VELQOR_DEFAULT_API_URL;
inline constexpr std::string_view kWebStudioOrigin = "https://studio.velqor.studio";
inline constexpr std::string_view kProductSiteOrigin = "https://velqor.studio";

struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = kProductName;
  std::string_view content = "index.html";
  int width = 1440, height = 900;
  int min_width = 1024, min_height = 640;
  bool decorations = false;
  bool resizable = true;
  bool centered = true;
  // Opaque #FCFCFC for the window and its web view.
  unsigned char bg_r = 252, bg_g = 252, bg_b = 252, bg_a = 255;
};
inline constexpr WindowConfig kMainWindow{};

// The configured policy text, eleven directives joined by "; ".
const std::string& content_security_policy();

// Deep-link schemes owned by the application, in order.
inline constexpr std::array<std::string_view, 2> kDeepLinkSchemes{"velqor", "velqor-workshare"};

// Updater endpoint with its {{target}}, {{arch}} and {{current_version}} placeholders.
std::string updater_endpoint_template();
// The minisign public key: standard Base64 of the two-line key file.
std::string_view updater_public_key();

// The custom scheme serving the embedded front end, and the page origin.
inline constexpr std::string_view kAssetScheme = "velqor";
inline constexpr std::string_view kAppOrigin = "velqor://localhost";

}  // namespace vq::shell
