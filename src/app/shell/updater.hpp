#pragma once
// The updater: asks the release endpoint whether a newer version exists and
// downloads a package only when its minisign signature verifies. Installing
// is not available on Linux; the download is verified and then refused.
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace vq::shell {

inline constexpr std::string_view kInstallUnsupported = "이 플랫폼에서는 업데이트 설치를 지원하지 않습니다.";

struct UpdateInfo {
  std::string current_version;
  std::string version;
  std::string date;
  std::string body;
  std::string url;
  std::string signature;
};

// The updater's names for this machine: "linux" and e.g. "x86_64".
std::string update_target();
std::string update_arch();
std::string fill_update_endpoint(std::string_view tmpl, std::string_view target, std::string_view arch,
                                 std::string_view current_version);

// -1, 0 or 1 by semantic-version precedence; nullopt when either is no version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Reads an endpoint answer (flat {version, url, signature, ...} or with
// "platforms" keyed "<target>-<arch>"). nullopt when it is not newer.
// Throws vq::Error when the answer is malformed.
std::optional<UpdateInfo> read_update_manifest(const json::value& manifest, std::string_view target_arch,
                                               std::string_view current_version);

// The check result as the front end receives it (null when up to date).
json::value update_info_json(const std::optional<UpdateInfo>& info);

awaitable<std::optional<UpdateInfo>> check_for_update(std::string endpoint_template, std::string current_version);
// Downloads and verifies the package, then fails with kInstallUnsupported.
awaitable<void> download_and_install(UpdateInfo info, std::string public_key_base64);

}  // namespace vq::shell
