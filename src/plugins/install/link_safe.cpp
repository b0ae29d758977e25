/*
 * Copies, replaces and removes plug-in folders while refusing symbolic links in the source entries
 * and on the target path. copy_plugin_tree merges a tree into an existing folder, whereas
 * deploy_autocad_output and replace_plugin_tree go through swap_in_tree, which builds a complete
 * copy beside the target and exchanges the two by renaming. Removal goes through
 * remove_within_install_base, which compares resolved paths before deleting. System errors are
 * turned into vq::Error; only clean-up failures are swallowed or logged.
 */
#include "plugins/install/link_safe.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/no_follow_file.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace vq::plugins {

namespace {

[[noreturn]] void fail_system(const std::error_code& ec) { throw Error(ec.message()); }

std::string text_of(const stdfs::path& p) { return p.string(); }

void copy_one_file(const stdfs::path& from, const stdfs::path& to) {
  ensure_no_link_on_path(to);
  platform::copy_file_no_follow(from, to);
}

// The entries of a folder; a failure to list it is the system's text.
std::vector<stdfs::path> list_entries(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) fail_system(ec);
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) fail_system(ec);
    out.push_back(it->path());
  }
  // A failing increment makes the iterator equal to the end iterator, so the loop stops as if the
  // folder were finished. This check keeps a partial listing from being returned as a full one.
  if (ec) fail_system(ec);
  return out;
}

bool left_out_of_autocad_output(const stdfs::path& entry) {
  auto name = entry.filename().string();
  return name.starts_with("Ombrix.") || name.ends_with(".pdb");
}

// A free name beside the target for the swap.
stdfs::path sibling_name(const stdfs::path& target, std::string_view role) {
  return target.parent_path() /
         fmt::format(".{}.{}-{}", target.filename().string(), role, crypto::hex(crypto::random_bytes(6)));
}

// Removes a folder of our own making, keeping the first failure's text.
void discard(const stdfs::path& dir, const stdfs::path& base) {
  try {
    remove_within_install_base(dir, base);
  } catch (const Error&) {
  }
}

// The previous copy, moved aside by a swap. The new one is already in place,
// so a failure to remove it only leaves it for the next install.
void discard_old_copy(const stdfs::path& aside, const stdfs::path& base) {
  try {
    remove_within_install_base(aside, base);
  } catch (const Error& e) {
    log::line(fmt::format("{}{}: {}", kOldCopyLeftBehind, text_of(aside), e.what()));
  }
}

// A name `sibling_name(target, "old")` gives.
bool is_old_copy_of(const stdfs::path& entry, const stdfs::path& target) {
  const auto name = entry.filename().string();
  const auto prefix = fmt::format(".{}.old-", target.filename().string());
  // For the target net48 the prefix .net48.old- has 11 characters, so a match is exactly 23 long
  // and ends in 12 lower-case hex digits.
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 12) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Old copies that earlier installs of this target could not remove.
void remove_old_copies(const stdfs::path& target, const stdfs::path& base) {
  // Names are collected before anything is deleted, so the folder does not change under the
  // iterator. A listing error just ends the search: this clean-up does not stop an install.
  std::vector<stdfs::path> found;
  std::error_code ec;
  for (stdfs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
    if (is_old_copy_of(it->path(), target)) found.push_back(it->path());
  for (auto& old : found) discard_old_copy(old, base);
}

}  // namespace

// Reads the entry itself, not what a link points to, and throws for a link or a missing entry. The
// size is filled in for regular files only.
EntryMetadata metadata_no_link(const stdfs::path& path) {
  std::error_code ec;
  auto st = stdfs::symlink_status(path, ec);
  if (ec) fail_system(ec);
  if (!stdfs::exists(st)) fail_system(std::make_error_code(std::errc::no_such_file_or_directory));
  if (stdfs::is_symlink(st)) throw Error(std::string(kLinkCopyRefused) + text_of(path));
  EntryMetadata m;
  if (stdfs::is_directory(st)) {
    m.kind = EntryMetadata::Kind::directory;
  } else if (stdfs::is_regular_file(st)) {
    m.kind = EntryMetadata::Kind::file;
    m.size = stdfs::file_size(path, ec);
    if (ec) fail_system(ec);
  }
  return m;
}

// Checks the path and then each parent up to the root, or up to the empty path for a relative one.
// A link in any of these places would redirect the write that follows.
void ensure_no_link_on_path(const stdfs::path& path) {
  for (auto p = path;; p = p.parent_path()) {
    if (!p.empty()) {
      std::error_code ec;
      auto st = stdfs::symlink_status(p, ec);
      // Parts that do not exist yet are fine, since callers also pass targets still to be created;
      // other errors throw, because the part could not be examined.
      if (ec && ec != std::errc::no_such_file_or_directory) fail_system(ec);
      if (!ec && stdfs::is_symlink(st)) throw Error(std::string(kLinkTargetRefused) + text_of(p));
    }
    if (p.empty() || p == p.parent_path()) break;
  }
}

void create_dir_no_link(const stdfs::path& dir) {
  ensure_no_link_on_path(dir);
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) fail_system(ec);
  // The check is repeated because the first one could not examine folders that did not exist yet.
  ensure_no_link_on_path(dir);
}

void remove_within_install_base(const stdfs::path& target, const stdfs::path& base) {
  ensure_no_link_on_path(target);
  std::error_code ec;
  auto st = stdfs::symlink_status(target, ec);
  // A missing target is no failure. Errors other than a missing entry have already been thrown by
  // the path check above.
  if (ec || !stdfs::exists(st)) return;
  auto canonical_base = stdfs::canonical(base, ec);
  if (ec) throw Error("설치 기준 경로 확인 실패: " + ec.message());
  auto canonical_target = stdfs::canonical(target, ec);
  if (ec) throw Error("삭제 대상 경로 확인 실패: " + ec.message());
  // Compares whole path components, not text: below base /p, the target /p/x gives x and passes,
  // while /pq gives ../pq and is refused. An empty result means that no relative path exists, as
  // between different roots.
  auto rel = canonical_target.lexically_relative(canonical_base);
  const bool within = !rel.empty() && *rel.begin() != "..";
  if (!within) throw Error("설치 기준 경로 밖은 삭제할 수 없습니다: " + text_of(canonical_target));
  stdfs::remove_all(canonical_target, ec);
  if (ec) fail_system(ec);
}

// Merges: files in the destination that the source lacks are left alone. A link anywhere in the
// source throws when it is reached, and what was copied before that stays, so callers that need
// all or nothing use the swap instead.
void copy_plugin_tree(const stdfs::path& source, const stdfs::path& destination) {
  auto meta = metadata_no_link(source);
  if (!meta.is_directory()) throw Error("복사 원본 디렉터리가 아닙니다: " + text_of(source));
  create_dir_no_link(destination);
  for (auto& entry : list_entries(source)) {
    auto m = metadata_no_link(entry);
    auto to = destination / entry.filename();
    if (m.is_directory()) copy_plugin_tree(entry, to);
    else copy_one_file(entry, to);
  }
}

namespace {

// Copies the source's content into a fresh folder beside the target and
// swaps it in whole, so a failed copy leaves the previous content in place.
// The fresh and the old folder's names never end like the target's.
void swap_in_tree(const stdfs::path& source, const stdfs::path& target, bool leave_out_build_extras) {
  auto parent = target.parent_path();
  if (parent.empty() || target.filename().empty())
    throw Error("설치 대상 경로가 잘못되었습니다: " + text_of(target));
  create_dir_no_link(parent);
  ensure_no_link_on_path(target);
  if (!metadata_no_link(source).is_directory()) throw Error("복사 원본 디렉터리가 아닙니다: " + text_of(source));
  remove_old_copies(target, parent);

  auto fresh = sibling_name(target, "new");
  create_dir_no_link(fresh);
  try {
    for (auto& entry : list_entries(source)) {
      auto m = metadata_no_link(entry);
      auto to = fresh / entry.filename();
      // The filter sees only files directly in the source folder; subfolders are copied whole,
      // whatever their names.
      if (m.is_directory()) copy_plugin_tree(entry, to);
      else if (!leave_out_build_extras || !left_out_of_autocad_output(entry)) copy_one_file(entry, to);
    }
  } catch (...) {
    discard(fresh, parent);
    throw;
  }

  // Old aside, new in, old removed.
  std::error_code ec;
  const bool had_old = stdfs::exists(stdfs::symlink_status(target, ec));
  auto aside = sibling_name(target, "old");
  // On a first install there is nothing to move aside, and the steps for the old copy are skipped.
  // If the move fails, the target still has its old name and only the fresh folder has to go.
  if (had_old) {
    stdfs::rename(target, aside, ec);
    if (ec) {
      discard(fresh, parent);
      fail_system(ec);
    }
  }
  stdfs::rename(fresh, target, ec);
  if (ec) {
    // Puts the previous copy back under its name. A separate error code is used so that the error
    // thrown below is still the one from the failed swap.
    std::error_code ignored;
    if (had_old) stdfs::rename(aside, target, ignored);
    discard(fresh, parent);
    fail_system(ec);
  }
  if (had_old) discard_old_copy(aside, parent);
}

}  // namespace

// Tests the same condition as swap_in_tree, but earlier, so that a bad path is reported with
// AutoCAD in the text. Build extras are left out here, while replace_plugin_tree copies
// everything.
void deploy_autocad_output(const stdfs::path& source, const stdfs::path& target) {
  if (target.parent_path().empty() || target.filename().empty())
    throw Error("AutoCAD 대상 경로가 잘못되었습니다: " + text_of(target));
  swap_in_tree(source, target, true);
}

void replace_plugin_tree(const stdfs::path& source, const stdfs::path& target) { swap_in_tree(source, target, false); }

}  // namespace vq::plugins
