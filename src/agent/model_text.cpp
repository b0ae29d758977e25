// Foreign error texts (plug-ins, the CAD bridge, the chat proxy) before the
// model or a step event sees them: no addresses, paths or secrets, one line,
// bounded length.
#include <algorithm>

#include "agent/prompt.hpp"
#include "util/text.hpp"

namespace vq::agent {

namespace {

bool is_quote_or_angle(char32_t c) { return c == '"' || c == '\'' || c == '<' || c == '>' || c == '`'; }

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_slash(char32_t c) { return c == '/' || c == '\\'; }

// Works on decoded characters, not bytes, so a mask never cuts a multi-byte character. A URL ends
// at white space, but a path runs on to the line end, a quote or an angle bracket, because paths
// may hold spaces.
std::string mask_urls_and_paths(std::string_view in) {
  std::vector<char32_t> cs;
  for (std::size_t i = 0; i < in.size();) cs.push_back(text::next_scalar(in, i));
  auto starts = [&](std::size_t at, std::u32string_view p) {
    return cs.size() - at >= p.size() && std::equal(p.begin(), p.end(), cs.begin() + static_cast<std::ptrdiff_t>(at));
  };
  std::string out;
  std::size_t i = 0;
  while (i < cs.size()) {
    // Tested before the path rule, which would otherwise keep "https:" and mask from the "//" to
    // the end of the line.
    if (starts(i, U"http://") || starts(i, U"https://")) {
      out += "[url]";
      while (i < cs.size() && !text::is_white_space(cs[i]) && !is_quote_or_angle(cs[i])) ++i;
      continue;
    }
    // A drive letter stands alone: "ftp://" keeps "ftp:" and masks from "//".
    const bool drive = cs.size() - i >= 3 && is_ascii_letter(cs[i]) && cs[i + 1] == ':' && is_slash(cs[i + 2]) &&
                       (i == 0 || !is_ascii_letter(cs[i - 1]));
    const bool unc_or_double = is_slash(cs[i]) && i + 1 < cs.size() && is_slash(cs[i + 1]);
    // "open C:\My Files\a.dwg failed" becomes "open [path]": the words after the path go too,
    // since nothing tells where it ends.
    if (drive || unc_or_double) {
      out += "[path]";
      while (i < cs.size() && cs[i] != '\n' && cs[i] != '\r' && !is_quote_or_angle(cs[i])) ++i;
      continue;
    }
    text::append_utf8(out, cs[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view word) {
  const std::string lowered = text::ascii_lower(word);
  for (std::string_view marker : {"token=", "apikey=", "api_key=", "password=", "secret="}) {
    if (lowered.find(marker) != std::string::npos) return "[secret]";
  }
  const auto alnum = std::count_if(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  // Only ASCII letters and digits count and punctuation does not reset the count, so a UUID (32
  // hex digits) stays and a 40-digit hex hash goes.
  if (alnum >= 40) return "[secret]";
  return std::string(word);
}

std::string sanitize_text_for_model(std::string_view text) {
  // Masking comes before the split into words, because a path with spaces would otherwise be
  // broken up and only partly masked.
  const std::string masked = mask_urls_and_paths(text::lossy_utf8(text));
  std::string joined;
  std::size_t i = 0;
  std::size_t start = std::string::npos;
  auto flush = [&](std::size_t end) {
    if (start == std::string::npos) return;
    if (!joined.empty()) joined += ' ';
    joined += redact_secrets(std::string_view(masked).substr(start, end - start));
    start = std::string::npos;
  };
  while (i < masked.size()) {
    std::size_t at = i;
    if (text::is_white_space(text::next_scalar(masked, i))) {
      flush(at);
    } else if (start == std::string::npos) {
      start = at;
    }
  }
  flush(masked.size());
  // Cutting after redaction keeps a long word from being shortened below the 40-character test;
  // the result is at most 503 characters.
  if (text::scalar_count(joined) > kModelTextMaxChars) {
    return std::string(text::cut_scalars(joined, kModelTextMaxChars)) + "...";
  }
  return joined;
}

}  // namespace vq::agent
