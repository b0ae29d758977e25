#pragma once
// File operations of the installers that never follow a link: a symbolic
// link (a junction or other reparse point on Windows) in a copy source, in a
// target or an existing ancestor of a target, or in a deletion target fails
// the step with a text naming the path, and a folder is deleted only inside
// the install base it belongs to. Each throws vq::Error with its text; the
// system's own texts are those of the platform.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vq::plugins {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kLinkCopyRefused = "심볼릭 링크/정션은 복사할 수 없습니다: ";
inline constexpr std::string_view kLinkTargetRefused = "심볼릭 링크/정션 대상에는 설치할 수 없습니다: ";
// Logged with the path and the cause when a swapped-out copy stays.
inline constexpr std::string_view kOldCopyLeftBehind = "[plugins] previous plug-in copy left for the next install: ";

struct EntryMetadata {
  enum class Kind { file, directory, other } kind = Kind::other;
  std::uintmax_t size = 0;
  bool is_file() const { return kind == Kind::file; }
  bool is_directory() const { return kind == Kind::directory; }
};

// The entry's own metadata; a link fails.
EntryMetadata metadata_no_link(const stdfs::path& path);
// The path and each existing ancestor up to the root is no link.
void ensure_no_link_on_path(const stdfs::path& path);
// Creates the folder and its missing ancestors, checking for links before
// and after.
void create_dir_no_link(const stdfs::path& dir);
// Deletes the target folder tree when its canonical path lies within the
// canonical base; a missing target is no failure.
void remove_within_install_base(const stdfs::path& target, const stdfs::path& base);
// Copies a folder tree over the destination; files the source lacks stay.
void copy_plugin_tree(const stdfs::path& source, const stdfs::path& destination);
// Replaces the target folder with an AutoCAD-family build output, leaving
// out its top-level ".pdb" and "Ombrix." files. The new content is copied
// beside the target first and swapped in whole, so a failed copy leaves the
// previous plug-in in place. Once the new content is in place the step has
// succeeded: a previous copy that cannot be removed is logged and removed by
// the next replacement of the same target.
void deploy_autocad_output(const stdfs::path& source, const stdfs::path& target);
// Replaces the target folder with a whole copy of the source, swapped in the
// same way.
void replace_plugin_tree(const stdfs::path& source, const stdfs::path& target);

}  // namespace vq::plugins
