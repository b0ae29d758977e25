/*
 * Deletes stale entries rule by rule: each rule names a folder, which is listed once, and its
 * entries are tested for kind, age, name and use before removal. The start mark must be taken
 * before this process writes into those folders, since age is judged against it alone.
 */
#include "app/leftovers.hpp"

#include <time.h>

#include "util/error.hpp"
#include "util/staged_file.hpp"

namespace vq {

std::chrono::system_clock::time_point process_start_mark() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

LeftoverRule temporary_files_rule(std::function<std::optional<std::filesystem::path>()> folder) {
  // With no in_use test, age and name alone decide.
  return {std::move(folder), [](std::string_view name) { return fs::is_staged_temp_name(name); }, LeftoverKind::file,
          nullptr};
}

namespace {

std::size_t sweep_rule(const LeftoverRule& rule, std::chrono::system_clock::time_point started) {
  std::optional<fs::AppFolder> folder;
  try {
    const auto dir = rule.folder();
    if (!dir) return 0;
    folder = fs::AppFolder::open(*dir, false);
  } catch (const Error&) {
    // No data folder, or a link where the folder should be: nothing of ours.
  }
  if (!folder) return 0;
  const auto listing = folder->entries();
  std::size_t removed = 0;
  for (const auto& e : listing) {
    const bool kind = rule.kind == LeftoverKind::file ? e.regular : e.directory;
    // An equal time is kept: the coarse clock moves in ticks, so a file written just after the
    // mark can carry the same stamp.
    if (!kind || e.modified >= started || !rule.matches(e.name)) continue;
    // The listing predates the removals, so a set is still judged whole after some of its files
    // have gone.
    if (rule.in_use && rule.in_use(e, listing, started)) continue;
    const int r = rule.kind == LeftoverKind::file ? folder->remove(e.name) : folder->remove_tree(e.name);
    if (r == 0) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t sweep_leftovers(const LeftoverRules& rules, std::chrono::system_clock::time_point started) {
  std::size_t removed = 0;
  for (const auto& rule : rules) {
    try {
      // A rule that throws midway adds nothing to the count, even for entries it had already
      // removed.
      removed += sweep_rule(rule, started);
    } catch (const std::exception&) {
      // One rule that cannot finish (its database is gone) leaves the others to run.
    }
  }
  return removed;
}

}  // namespace vq
