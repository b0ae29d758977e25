/*
 * Installs an unpacked plug-in package into its host and records the new version for the host
 * versions that now have it. Both entry points work alike: within one scope they take charge of
 * the staging folder, lock the platform and run the installer, keeping an Error only as text. Once
 * that scope has closed they throw the text or write the markers. Failures of single versions do
 * not throw but travel in the result's error list.
 */
#include "plugins/install/remote.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "plugins/install/clone.hpp"
#include "plugins/install/link_safe.hpp"
#include "plugins/install/locations.hpp"
#include "plugins/install/package.hpp"
#include "util/error.hpp"

namespace vq::plugins {

namespace {

// A platform's position here is the index of its mutex in lock_plugin_installs.
constexpr std::array<std::string_view, 6> kLockedPlatforms = {"revit", "rhino", "autocad", "sketchup", "zwcad",
                                                              "gstarcad"};

// Must spell the host exactly as the installers do in installed_targets, because the marker step
// compares the two texts. Everything but the first three names falls through to SketchUp.
std::string_view host_label(std::string_view platform) {
  if (platform == "autocad") return "AutoCAD";
  if (platform == "revit") return "Revit";
  if (platform == "rhino") return "Rhino";
  return "SketchUp";
}

// The staging folder goes when the install ends, however it ends.
struct StagingRemoval {
  // Only a reference, so the path must outlive this object; in both uses it is the caller's own
  // parameter.
  const stdfs::path& staging;
  std::string_view log_prefix;
  ~StagingRemoval() { remove_plugin_staging(staging, log_prefix); }
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

PluginInstallResult install_autocad(const std::vector<std::string>& versions, const stdfs::path& staging) {
  const auto source = staging / "Velqor.AutoCAD.bundle";
  // Checked before the target is touched, so an incomplete package leaves the installed bundle as
  // it was.
  if (!exists_following_links(source / "PackageContents.xml")) throw Error(std::string(kIncompleteAutocadPackage));
  const auto a = roaming_app_data();
  const auto base = a / "Autodesk" / "ApplicationPlugins";
  create_dir_no_link(base);
  const auto target = autocad_bundle_path(a);
  // The new bundle is copied beside the old one and swapped in, so a failed
  // copy leaves AutoCAD with its previous plug-in.
  replace_plugin_tree(source, target);

  PluginInstallResult result{"autocad", {}, {}};
  for (auto& v : versions) {
    // Looks in the swapped-in target, not in staging. If the package holds only Contents\2025 and
    // 2024 was requested as well, the bundle is still replaced, "AutoCAD 2025" is listed as
    // installed and 2024 gets an error entry.
    if (exists_following_links(target / "Contents" / v / "Velqor.AutoCAD.dll"))
      result.installed_targets.push_back(fmt::format("AutoCAD {}", v));
    else
      result.errors.push_back(fmt::format("{}: 원격 패키지에 이 AutoCAD 버전용 DLL이 없습니다", v));
  }
  return result;
}

// One Revit, Rhino or SketchUp version: its label, or throws its failure.
std::string install_one_version(std::string_view platform, const std::string& version, const stdfs::path& staging) {
  if (platform == "sketchup") {
    // The loader file and the folder of the same name belong together; one without the other is
    // refused before either is installed.
    if (!exists_following_links(staging / "velqor.rb") || !exists_following_links(staging / "velqor"))
      throw Error(std::string(kIncompleteSketchupPackage));
    return install_sketchup_extension(version, staging / "velqor.rb", staging / "velqor");
  }
  if (platform == "rhino") {
    // Only the first character counts: "7" and "7.0" take the Rhino7 folder, and everything else,
    // an empty version included, takes Rhino8.
    const bool seven = !version.empty() && version[0] == '7';
    return register_rhino_plugin(version, staging / (seven ? "Rhino7" : "Rhino8"));
  }
  const auto source = staging / fmt::format("revit-{}", version);
  const auto addins = roaming_app_data() / "Autodesk" / "Revit" / "Addins" / version;
  install_revit_addin(source, addins, source / "Velqor.Revit.addin");
  // Reached only when the add-in was installed; a failure above leaves the earlier trust decision
  // untouched.
  reset_revit_trust_decision(version);
  return fmt::format("Revit {}", version);
}

PluginInstallResult install_per_version(std::string_view platform, const std::vector<std::string>& versions,
                                        const stdfs::path& staging) {
  PluginInstallResult result{std::string(platform), {}, {}};
  for (auto& v : versions) {
    // The handler sits inside the loop, so one failing version does not stop the rest. With
    // versions 2024 and 2025, a failure of 2024 gives one error entry and 2025 is still tried.
    try {
      result.installed_targets.push_back(install_one_version(platform, v, staging));
    } catch (const Error& e) {
      result.errors.push_back(fmt::format("{}: {}", v, e.what()));
    }
  }
  return result;
}

}  // namespace

std::unique_lock<std::mutex> lock_plugin_installs(std::string_view platform) {
  // Function-level statics, so all callers in the process share them. "rhino" takes locks[1],
  // while names outside the list share the one mutex others. The lock lasts as long as the
  // returned object, which the caller must therefore keep.
  static std::array<std::mutex, kLockedPlatforms.size()> locks;
  static std::mutex others;
  auto at = std::find(kLockedPlatforms.begin(), kLockedPlatforms.end(), platform);
  return std::unique_lock(at == kLockedPlatforms.end() ? others : locks[at - kLockedPlatforms.begin()]);
}

PluginInstallResult install_remote_plugin_package(std::string_view platform, const std::vector<std::string>& versions,
                                                  const stdfs::path& staging, std::string_view plugin_version) {
  std::optional<PluginInstallResult> result;
  std::string failure;
  {
    // Declared before the lock and so destroyed after it: the mutex is released first, and a
    // waiting install is not held up by the deletion. The folder is also removed when an exception
    // other than Error leaves this scope.
    const StagingRemoval removal{staging, kStagingCleanupFailed};
    auto lock = lock_plugin_installs(platform);
    try {
      if (platform == "autocad") result = install_autocad(versions, staging);
      else if (platform == "revit" || platform == "rhino" || platform == "sketchup")
        result = install_per_version(platform, versions, staging);
      else failure = fmt::format("unknown platform: {}", platform);
    } catch (const Error& e) {
      // Kept as text and thrown below, after the scope has closed, so the caller sees the failure
      // with the lock released and the removal of staging already attempted.
      failure = e.what();
    }
  }
  if (!result) throw Error(failure);

  // Only versions this call installed get the new version's marker: a
  // version that failed keeps its old files and must stay an update.
  for (auto& v : versions) {
    // Two conditions: this call reported the version, and its files are found on disk. The first
    // compares whole texts such as "Rhino 8", so an installer that returned another label would
    // leave its version without a marker.
    if (contains(result->installed_targets, fmt::format("{} {}", host_label(platform), v)) &&
        check_plugin_installed(platform, v))
      write_plugin_version_marker(platform, v, plugin_version);
  }
  return std::move(*result);
}

PluginInstallResult install_remote_clone_package(std::string_view platform, const std::vector<std::string>& versions,
                                                 const stdfs::path& staging, std::string_view plugin_version) {
  std::optional<PluginInstallResult> result;
  std::string failure;
  {
    const StagingRemoval removal{staging, "[plugins] clone remote package cleanup failed: "};
    auto lock = lock_plugin_installs(platform);
    try {
      // Registration is given no versions; the requested ones matter only for the markers below.
      result = register_clone_plugin(platform, staging);
    } catch (const Error& e) {
      failure = e.what();
    }
  }
  if (!result) throw Error(failure);

  // The hosts' installed check does not look at the version: every requested
  // version is marked, but only when this call registered something.
  if (!result->installed_targets.empty())
    for (auto& v : versions)
      if (check_plugin_installed(platform, v)) write_plugin_version_marker(platform, v, plugin_version);
  // The move is explicit because returning *result would copy the lists out of the optional.
  return std::move(*result);
}

json::value plugin_install_result_json(const PluginInstallResult& r) {
  return json::object{{"platform", r.platform},
                      {"installedTargets", json::array(r.installed_targets.begin(), r.installed_targets.end())},
                      {"errors", json::array(r.errors.begin(), r.errors.end())}};
}

}  // namespace vq::plugins
