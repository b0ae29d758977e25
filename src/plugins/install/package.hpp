#pragma once
// The plug-in packages the back end publishes: the manifest request, its
// records, the choice of the package serving a platform and its installed
// versions, and the download, digest check and unpacking of that package
// into a fresh staging folder in the user's temporary folder.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/answer_reader.hpp"
#include "app/leftovers.hpp"
#include "api/client.hpp"
#include "auth/service.hpp"
#include "util/json.hpp"

namespace vq::plugins {

struct RemotePluginCadTarget {
  std::string host;
  std::vector<std::string> versions;
};

struct RemotePluginPackage {
  std::string plugin_id;
  std::string plugin_version;
  std::string artifact_id;
  std::string checksum_sha256;
  std::vector<RemotePluginCadTarget> supported_cad_targets;
};

struct RemotePluginManifest {
  std::vector<RemotePluginPackage> items;
};

// The manifest answer: the parsed value and the text it came from (repeated
// keys are only visible in the text).
using PluginManifestAnswer = api::JsonAnswer;

struct FetchedPluginPackage {
  std::filesystem::path staging;  // the caller's from now on
  RemotePluginPackage package;
};

inline constexpr std::string_view kPluginOs = "windows";
inline constexpr std::chrono::seconds kManifestTimeout{20};
inline constexpr std::chrono::seconds kPackageTimeout{120};
// The package is held in memory whole; a larger answer is refused.
inline constexpr std::size_t kMaxPackageBytes = 512u << 20;

// Records: a missing key, a wrong type or a repeated key fails with the
// reader's text (the expected record named "struct RemotePlugin...").
RemotePluginManifest read_plugin_manifest(const PluginManifestAnswer& answer);

// GET /plugins/manifest?os=..&desktopVersion=..; throws vq::Error with the
// send, status or parse failure text.
awaitable<PluginManifestAnswer> fetch_plugin_manifest(const api::ApiClient& api, std::string token,
                                                      std::string os, std::string desktop_version);

// The first package in manifest order whose pluginId is the platform and
// one of whose targets of that host lists one of the versions (exact texts).
std::optional<RemotePluginPackage> match_plugin_package(const std::vector<RemotePluginPackage>& packages,
                                                        std::string_view platform,
                                                        const std::vector<std::string>& versions);

// <user temp>/velqor-studio-plugin-<platform>-<uuid>; creates nothing.
std::filesystem::path plugin_staging_path(std::string_view platform);
// The staging folders a killed process left in the user temporary folder
// (an install under way made its own after the start).
LeftoverRule plugin_staging_leftover_rule();

inline constexpr std::string_view kStagingCleanupFailed = "[plugins] remote package cleanup failed: ";

// Removes a staging folder with everything in it; a failure is logged with
// the prefix and the system's text.
void remove_plugin_staging(const std::filesystem::path& staging,
                           std::string_view log_prefix = kStagingCleanupFailed);

// Unpacks a plug-in package into the staging folder (created here).
void extract_plugin_zip(std::string_view bytes, const std::filesystem::path& staging);

// Token, manifest, match, download, digest check, unpacking; throws
// vq::Error with the user-facing text. A failure leaves no staging folder.
awaitable<FetchedPluginPackage> fetch_plugin_package(std::shared_ptr<api::ApiClient> api,
                                                     std::shared_ptr<auth::AuthService> auth, std::string platform,
                                                     std::vector<std::string> versions);

}  // namespace vq::plugins
