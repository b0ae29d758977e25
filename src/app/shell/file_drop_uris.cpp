/*
 * Turns a dropped URI list into local paths. The list is cut into trimmed lines, and each one that
 * is neither blank nor a comment goes through local_path; a line it refuses is skipped without
 * failing the rest.
 */
#include "app/shell/file_drop_uris.hpp"

#include <optional>

#include "util/text.hpp"
#include "util/url.hpp"

namespace vq::shell {

namespace {

std::optional<std::string> local_path(std::string_view uri) {
  if (uri.size() < 5 || !text::iequals_ascii(uri.substr(0, 5), "file:")) return std::nullopt;
  auto rest = uri.substr(5);
  // A query or fragment has no place in a file's name.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto host = rest.substr(0, slash);
    if (!host.empty() && !text::iequals_ascii(host, "localhost")) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  // Decoding comes after the query and fragment test, so an escaped "%23" can still stand for a
  // "#" in a file name. The NUL and UTF-8 tests must follow it, since escapes can produce such
  // bytes.
  auto path = url::percent_decode(rest);
  if (path.find('\0') != std::string::npos || !text::is_valid_utf8(path)) return std::nullopt;
  return path;
}

}  // namespace

std::vector<std::string> local_paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> out;
  while (!uri_list.empty()) {
    const auto end = uri_list.find('\n');
    auto line = uri_list.substr(0, end);
    uri_list = end == std::string_view::npos ? std::string_view() : uri_list.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto p = local_path(line)) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace vq::shell
