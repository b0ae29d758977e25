/*
 * Turns paths into comparison keys and tests containment on those keys as plain text, without
 * looking at the disk. key_within expects both of its arguments in the form that path_key gives,
 * since it folds no case and trims nothing itself.
 */
#include "platform/path_rules.hpp"

#include "util/text.hpp"

namespace vq::platform {

std::string normalize_windows_path_key(std::string_view path) {
  std::string s(path);
  for (auto& c : s)
    if (c == '/') c = '\\';
  std::string_view v(s);
  while (v.starts_with("\\\\?\\")) v.remove_prefix(4);
  while (v.ends_with('\\')) v.remove_suffix(1);
  return text::ascii_lower(v);
}

std::string PathRules::path_key(std::string_view path) const {
  if (ignore_case) return normalize_windows_path_key(path);
  std::string_view v(path);
  while (v.ends_with(separator)) v.remove_suffix(1);
  return std::string(v);
}

bool PathRules::key_within(std::string_view key, std::string_view root_key) const {
  if (key == root_key) return true;
  // The size test keeps the index in range, and the separator test shuts out siblings: under
  // c:\program files, c:\program files\x counts but c:\program files (x86)\x does not.
  return key.size() > root_key.size() && key.starts_with(root_key) && key[root_key.size()] == separator;
}

std::string PathRules::fold_case(std::string_view t) const {
  return ignore_case ? text::ascii_lower(t) : std::string(t);
}

bool PathRules::same_text(std::string_view a, std::string_view b) const {
  return ignore_case ? text::iequals_ascii(a, b) : a == b;
}

const PathRules& windows_path_rules() {
  static const PathRules rules{
      .fixed_search_roots = {"C:\\Program Files"},
      .fixed_containment_roots = {"C:\\Program Files", "C:\\Program Files (x86)"},
      .default_windows_dir = "C:\\Windows",
      .separator = '\\',
      .ignore_case = true,
  };
  return rules;
}

}  // namespace vq::platform
