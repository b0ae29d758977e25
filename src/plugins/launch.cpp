/*
 * Starts an installed CAD program. The platform name is normalised, the detected installations are
 * narrowed to launch candidates, and the highest version among them is started detached. Revit
 * goes through Explorer, the others are started directly from their own folder. The result reports
 * the version that was chosen, which matters when none was requested.
 */
#include "plugins/launch.hpp"

#include <algorithm>
#include <array>

#include "plugins/detection.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::plugins {

namespace {

// Compared with lower-cased input, so the entries must be lower-case too.
constexpr std::array<std::string_view, 6> kPlatformNames = {"revit",    "rhino", "autocad",
                                                            "sketchup", "zwcad", "gstarcad"};

// Where the Revit shell is: the Windows folder's explorer.exe when it can be
// read, else the bare name for the system's program search.
std::string explorer_program() {
  if (auto dir = windows_folder()) {
    auto candidate = stdfs::path(*dir) / "explorer.exe";
    std::error_code ec;
    (void)stdfs::status(candidate, ec);
    if (!ec) return candidate.string();
  }
  return "explorer.exe";
}

}  // namespace

json::value CadLaunchResult::to_json() const { return json::object{{"platform", platform}, {"version", version}}; }

std::string normalize_cad_platform_name(std::string_view input) {
  auto name = text::ascii_lower(text::trim(input));
  if (std::find(kPlatformNames.begin(), kPlatformNames.end(), name) == kPlatformNames.end())
    throw Error("unknown platform: " + name);
  return name;
}

CadLaunchResult launch_cad_platform(std::string_view platform_input, const std::optional<std::string>& version) {
  auto platform = normalize_cad_platform_name(platform_input);
  std::optional<std::string> requested;
  // A blank version counts as none: " 2024 " asks for 2024, while "  " leaves the choice to the
  // newest candidate.
  if (version) {
    auto trimmed = text::trim(*version);
    if (!trimmed.empty()) requested = std::string(trimmed);
  }
  auto candidates = list_launch_candidates(platform, detect_installed_cads(platform), requested);
  if (candidates.empty())
    throw Error(platform + (requested ? " " + *requested : std::string()) + " 실행 파일을 찾지 못했습니다");
  // Sorted ascending and taken from the back: of 2023, 2025 and 2024 the choice is 2025. The sort
  // is stable, so among equal versions the one listed last wins.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](auto& a, auto& b) { return compare_versions(a.version, b.version) < 0; });
  const auto& chosen = candidates.back();

  platform::ChildCommand command;
  // Explorer is the child process here and gets Revit's executable as its argument, so a spawn
  // failure caught in this branch is about starting Explorer.
  if (platform == "revit") {
    command.program = explorer_program();
    command.args = {chosen.executable.string()};
    resolve_system_folders(command);
    try {
      platform::spawn_detached(command);
    } catch (const Error& e) {
      throw Error(std::string("CAD Shell 실행 실패: ") + e.what());
    }
  } else {
    command.program = chosen.executable.string();
    auto parent = chosen.executable.parent_path();
    // The program starts in its own folder; the fixed folder serves only when the executable path
    // has no parent.
    command.working_dir = parent.empty() ? stdfs::path("C:\\Program Files") : parent;
    resolve_system_folders(command);
    // AutoCAD and the products built on it share one executable; this switch asks for plain
    // AutoCAD.
    if (platform == "autocad") command.args = {"/product", "ACAD"};
    try {
      platform::spawn_detached(command);
    } catch (const Error& e) {
      throw Error(std::string("CAD 실행 실패: ") + e.what());
    }
  }
  return {platform, chosen.version};
}

}  // namespace vq::plugins
