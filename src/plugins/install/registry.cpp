/*
 * Reads and writes registry keys by running reg and, for listings, interpreting the text it
 * prints. The requested key and each printed line are brought to one normalized form before
 * comparison, so hive spelling and letter case do not matter, while returned names keep their
 * printed case. A failed read gives an empty list; a failed write throws.
 */
#include "plugins/install/registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::plugins {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is never scanned again. from
  // must not be empty, or the loop would not end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string_view without_trailing_backslashes(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string normalize_registry_path(std::string_view key) {
  std::string s(without_trailing_backslashes(text::trim(key)));
  // The hive names must be shortened before lower-casing, because the search is for their
  // upper-case form. "HKEY_CURRENT_USER\Software\X\" becomes "hkcu\software\x".
  replace_all(s, "HKEY_CURRENT_USER", "HKCU");
  replace_all(s, "HKEY_LOCAL_MACHINE", "HKLM");
  return text::ascii_lower(s);
}

std::vector<std::string> parse_registry_subkeys(std::string_view key, std::string_view output) {
  const auto parent = normalize_registry_path(key);
  // The number of backslashes in a direct sub-key: "hkcu\software\x" has 2, so its children have 3
  // and deeper keys more.
  const auto depth = static_cast<std::size_t>(std::count(parent.begin(), parent.end(), '\\')) + 1;
  const auto prefix = parent + "\\";
  std::vector<std::string> names;
  std::size_t start = 0;
  // An output without a final newline sets end to its size, and start = size + 1 then stops the
  // loop.
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    auto line = text::trim(output.substr(start, end - start));
    start = end + 1;
    if (line.size() < 2 || text::ascii_lower(line.substr(0, 2)) != "hk") continue;
    auto normalized = normalize_registry_path(line);
    if (static_cast<std::size_t>(std::count(normalized.begin(), normalized.end(), '\\')) != depth) continue;
    if (!normalized.starts_with(prefix)) continue;
    // The name is cut from the printed line, not the normalized one, to keep its letter case.
    auto bare = without_trailing_backslashes(line);
    auto name = bare.substr(bare.rfind('\\') + 1);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> list_registry_subkeys(std::string_view key, std::chrono::milliseconds limit) {
  platform::RegRun run;
  try {
    run = platform::run_reg({"query", std::string(key)}, limit);
  } catch (const Error&) {
    return {};
  }
  // A key that does not exist ends here too, so callers cannot tell it from a key without
  // sub-keys.
  if (!run.succeeded()) return {};
  return parse_registry_subkeys(key, run.out);
}

void reg_add_value(std::string_view key, std::string_view name, std::string_view type, std::string_view data,
                   std::chrono::milliseconds limit) {
  platform::RegRun run;
  try {
    // "/f" overwrites an existing value without the prompt that reg would otherwise show.
    run = platform::run_reg({"add", std::string(key), "/v", std::string(name), "/t", std::string(type), "/d",
                             std::string(data), "/f"},
                            limit);
  } catch (const Error& e) {
    throw Error(fmt::format("레지스트리 등록 실행 실패({}): {}", name, e.what()));
  }
  if (!run.succeeded()) throw Error(fmt::format("레지스트리 등록 실패: {}", name));
}

}  // namespace vq::plugins
