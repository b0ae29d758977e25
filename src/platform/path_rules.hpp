#pragma once
// How the host names the folders CAD programs are installed in and how two
// such paths compare. Windows: fixed Program Files roots, "C:\Windows" as the
// default Windows folder, keys with "\" separators and ASCII case ignored.
// The Linux layer has no fixed roots and no default Windows folder (only the
// environment names them), and compares keys exactly ("/" separators, case
// kept): lower-casing on a case-sensitive file system would count /PF/x as
// inside /pf.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::platform {

struct PathRules {
  // Searched for installations before the environment's ProgramFiles and
  // ProgramFiles(x86).
  std::vector<std::string> fixed_search_roots;
  // Where a resolved installation may lie, besides the environment's roots.
  std::vector<std::string> fixed_containment_roots;
  // The Windows folder when SystemRoot, WINDIR and windir are all unset.
  std::optional<std::string> default_windows_dir;
  char separator = '/';
  // ASCII letter case ignored in keys, root and variable names.
  bool ignore_case = false;

  // The text form in which paths are compared.
  std::string path_key(std::string_view path) const;
  // `key` is `root_key` itself or lies below it.
  bool key_within(std::string_view key, std::string_view root_key) const;
  // Text with letter case folded as the host compares names (ASCII lower on
  // Windows, unchanged here).
  std::string fold_case(std::string_view text) const;
  bool same_text(std::string_view a, std::string_view b) const;
};

// The Windows rules, pure text.
const PathRules& windows_path_rules();
// The rules of the system this build runs on.
const PathRules& host_path_rules();

// Windows path key: "/" made "\", every leading "\\?\" removed, trailing "\"
// removed, ASCII letters lower-cased.
std::string normalize_windows_path_key(std::string_view path);

}  // namespace vq::platform
