/*
 * Finds the version and profile keys a CAD host keeps below HKCU, deploys the plug-in build that
 * fits each version and registers its DLL under each profile. register_clone_plugin gathers the
 * targets from the registry first and throws if there are none, before a file is touched. It then
 * asks clone_framework_for for each target's build, copies that build at most once and writes the
 * registry values. Copy and registry errors of one target become texts in the result while the
 * loop goes on, so installed targets and errors can stand side by side.
 */
#include "plugins/install/clone.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "plugins/install/link_safe.hpp"
#include "plugins/install/locations.hpp"
#include "plugins/install/registry.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::plugins {

namespace {

constexpr std::string_view kNet48 = "net48";
constexpr std::string_view kNet8 = "net8.0-windows";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 2024, R23 or r23; R alone, 2024a and V2024 are no version keys.
bool is_version_key(std::string_view name) {
  if (name.size() == 4 && all_digits(name)) return true;
  return name.size() > 1 && (name[0] == 'R' || name[0] == 'r') && all_digits(name.substr(1));
}

// Brings both spellings of a version key to one scale: 2024 stays 2024, and R25 becomes 2000 + 25
// = 2025. Other texts give nullopt, as does a number behind the R that does not fit into 32 bits.
std::optional<std::uint64_t> version_year(std::string_view name) {
  name = text::trim(name);
  if (name.size() == 4 && all_digits(name)) return std::stoull(std::string(name));
  if (name.size() > 1 && (name[0] == 'R' || name[0] == 'r') && all_digits(name.substr(1))) {
    std::uint32_t n = 0;
    auto digits = name.substr(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return 2000 + static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::string_view display_name(std::string_view platform) {
  if (platform == "gstarcad") return "GstarCAD";
  if (platform == "zwcad") return "ZWCAD";
  return "CAD";
}

struct Target {
  std::string version, profile;
};

}  // namespace

std::string clone_framework_for(std::string_view platform, std::string_view version_key) {
  if (platform != "gstarcad") return std::string(kNet48);
  auto year = version_year(version_key);
  // A key without a readable year falls back to net48. 2024 and R24 stay below the threshold; 2025
  // and R25 reach it.
  return std::string(year && *year >= 2025 ? kNet8 : kNet48);
}

PluginInstallResult register_clone_plugin(std::string_view platform, const stdfs::path& source,
                                          std::chrono::milliseconds limit) {
  const auto name = display_name(platform);
  const auto no_location = fmt::format(
      "{0}에 플러그인을 등록할 위치를 찾지 못했습니다 — {0}를 한 번 실행한 뒤 다시 설치해 주세요.", name);
  std::string_view root;
  if (platform == "gstarcad") root = "HKCU\\Software\\Gstarsoft\\GstarCAD";
  else if (platform == "zwcad") root = "HKCU\\Software\\ZWSOFT\\ZWCAD";
  else throw Error(no_location);

  std::vector<Target> targets;
  for (auto& version : list_registry_subkeys(root, limit)) {
    // Skipped before its own subkeys are listed, so those are not taken for profiles.
    if (!is_version_key(version)) continue;
    for (auto& profile : list_registry_subkeys(fmt::format("{}\\{}", root, version), limit))
      targets.push_back({version, profile});
  }
  if (targets.empty()) throw Error(no_location);

  const auto base = clone_plugin_dir(platform);
  PluginInstallResult result{std::string(platform), {}, {}};
  std::set<std::string> deployed;
  for (const auto& [version, profile] : targets) {
    const auto framework = clone_framework_for(platform, version);
    const auto from = source / framework;
    if (!exists_following_links(from / "Velqor.AutoCAD.dll")) {
      result.errors.push_back(
          fmt::format("{}/{}: {} 프레임워크 산출물이 패키지에 없습니다", version, profile, framework));
      continue;
    }
    // Targets with the same framework share one copy. It is recorded only after a successful
    // deployment, so after a failed one the next target of that framework tries again and reports
    // its own error.
    if (!deployed.contains(framework)) {
      try {
        deploy_autocad_output(from, base / framework);
      } catch (const Error& e) {
        result.errors.push_back(fmt::format("{} 복사 실패: {}", framework, e.what()));
        continue;
      }
      deployed.insert(framework);
    }
    const auto dll = base / framework / "Velqor.AutoCAD.dll";
    // Checked before the registry is touched, so LOADER is not written for a DLL that is not
    // there.
    if (!exists_following_links(dll)) {
      result.errors.push_back(fmt::format("{}/{}: DLL 배치 실패", version, profile));
      continue;
    }
    const auto key = fmt::format("{}\\{}\\{}\\Applications\\VelqorAutoCAD", root, version, profile);
    // A target counts as installed only when all four values were written. The first write that
    // throws ends its turn; values written before it stay.
    try {
      reg_add_value(key, "DESCRIPTION", "REG_SZ", fmt::format("VELQOR AutoCAD Plugin ({})", name), limit);
      reg_add_value(key, "LOADER", "REG_SZ", text::lossy_utf8(dll.string()), limit);
      reg_add_value(key, "LOADCTRLS", "REG_DWORD", "15", limit);
      reg_add_value(key, "MANAGED", "REG_DWORD", "1", limit);
    } catch (const Error& e) {
      result.errors.push_back(fmt::format("{}/{}: {}", version, profile, e.what()));
      continue;
    }
    result.installed_targets.push_back(fmt::format("{} {}/{} ({})", name, version, profile, framework));
  }
  return result;
}

}  // namespace vq::plugins
