/*
 * Edits the browser-argument variable so that it carries the switches that turn the GPU off, and
 * tells whether a switch string does so. Switches are compared as whole tokens, which keeps
 * arguments already set and makes a second run add nothing.
 */
#include "app/shell/webview_switches.hpp"

#include <cstdlib>
#include <vector>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace vq::shell {

namespace {

// Tokens separated by runs of Unicode white space.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    // next_scalar moves `i` past the character, so `at` keeps the offset where it began and a
    // token ends before its separator.
    char32_t cp = text::next_scalar(s, i);
    if (text::is_white_space(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool has_token(std::string_view s, std::string_view tok) {
  for (auto t : tokens(s))
    if (t == tok) return true;
  return false;
}

}  // namespace

std::string with_gpu_switches(std::optional<std::string_view> current) {
  std::string value;
  // A value that is not valid UTF-8 is dropped whole, not repaired.
  if (current && text::is_valid_utf8(*current)) value = *current;
  // "--foo" becomes "--foo --disable-gpu --disable-gpu-compositing". The longer switch does not
  // count as the shorter one, because tokens must match in full.
  for (std::string_view sw : {"--disable-gpu", "--disable-gpu-compositing"}) {
    if (has_token(value, sw)) continue;
    if (!text::trim(value).empty()) value += ' ';
    value += sw;
  }
  return value;
}

std::string apply_gpu_switches() {
  auto current = fs::env(kBrowserArgsVar);
  auto value = with_gpu_switches(current ? std::optional<std::string_view>(*current) : std::nullopt);
  ::setenv(kBrowserArgsVar, value.c_str(), 1);
  return value;
}

bool gpu_disabled(std::string_view switches) {
  return text::is_valid_utf8(switches) && has_token(switches, "--disable-gpu");
}

}  // namespace vq::shell
