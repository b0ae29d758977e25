#pragma once
// The start-up sweep of what a killed earlier process left in the app's own
// folders. Each subsystem states its own leftovers as rules next to the code
// that writes them; whoever composes the subsystems collects the rules and
// runs the sweep. Only what was last written before this process began is
// touched, so nothing this process writes, or a write under way, is ever
// removed.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "util/fs.hpp"

namespace vq {

// The moment file times are compared with: the clock the kernel stamps files
// with (the coarse one), so a file written after this is never older.
std::chrono::system_clock::time_point process_start_mark();

enum class LeftoverKind { file, folder };

// One kind of leftover, as the subsystem that makes it knows it.
struct LeftoverRule {
  using Entry = fs::AppFolder::Entry;
  // Where it lies. Nothing, or a vq::Error, when the folder cannot be named
  // (no data folder): the rule is skipped.
  std::function<std::optional<std::filesystem::path>()> folder;
  // The app's own names of this kind.
  std::function<bool(std::string_view name)> matches;
  // A regular file, or a folder removed with all it holds (links are never
  // either).
  LeftoverKind kind = LeftoverKind::file;
  // Optional: still in use although last written before the start; it is
  // given the folder's whole listing (a set of files judged as one) and the
  // start.
  std::function<bool(const Entry& entry, const std::vector<Entry>& listing,
                     std::chrono::system_clock::time_point started)>
      in_use;
};
using LeftoverRules = std::vector<LeftoverRule>;

// The atomic writer's temporary files (fs::is_staged_temp_name) of one folder.
LeftoverRule temporary_files_rule(std::function<std::optional<std::filesystem::path>()> folder);

// For each rule, removes the entries of its folder that match its names and
// kind, were last written before `started` and are not in use. A missing
// folder, or a link in its place, is skipped. Returns how many entries went.
// Blocking.
std::size_t sweep_leftovers(const LeftoverRules& rules, std::chrono::system_clock::time_point started);

}  // namespace vq
