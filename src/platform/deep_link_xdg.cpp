/*
 * Picks deep links out of command-line arguments and registers the application as their handler
 * for the user. Registration writes a desktop entry naming the schemes, then edits the
 * default-applications list line by line so that other settings survive. Both files are written
 * only when their text changes, so it can run repeatedly. The default variant finds the folders
 * and the executable before it calls the general one.
 */
#include "platform/deep_link.hpp"

#include <fmt/format.h>

#include "platform/desktop_entry.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vq::platform {

std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, std::span<const std::string_view> schemes) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    auto colon = a.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string_view scheme(a.data(), colon);
    for (auto s : schemes)
      if (text::iequals_ascii(scheme, s)) {
        out.push_back(a);
        // Stops at the first match, so an argument is listed once even if schemes repeats a name.
        break;
      }
  }
  return out;
}

namespace {

// A final newline adds no empty line: "a\nb\n" gives "a" and "b". Blank lines in between are kept.
std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    out.emplace_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// Sets `key=value` in `[section]`, replacing an existing key there.
void set_ini_key(std::vector<std::string>& lines, std::string_view section, const std::string& key,
                 const std::string& value) {
  const std::string header = "[" + std::string(section) + "]";
  // lines.size() stands for "section not found"; if a header occurs twice, the first one is used.
  std::size_t start = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (text::trim(lines[i]) == header) {
      start = i;
      break;
    }
  if (start == lines.size()) {
    if (!lines.empty() && !text::trim(lines.back()).empty()) lines.emplace_back();
    lines.push_back(header);
    lines.push_back(key + "=" + value);
    return;
  }
  // One past the section's last line: the next header or the end of the file. The key search stays
  // inside, so the same key in another section is not touched.
  std::size_t end = start + 1;
  while (end < lines.size() && !text::trim(lines[end]).starts_with("[")) ++end;
  for (std::size_t i = start + 1; i < end; ++i) {
    auto t = text::trim(lines[i]);
    auto eq = t.find('=');
    // Compares the whole trimmed name, so "x-scheme-handler/velqor" does not hit the line of
    // "x-scheme-handler/velqor-workshare".
    if (eq != std::string_view::npos && text::trim(t.substr(0, eq)) == key) {
      lines[i] = key + "=" + value;
      return;
    }
  }
  // After the section's last non-blank line.
  std::size_t at = end;
  while (at > start + 1 && text::trim(lines[at - 1]).empty()) --at;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), key + "=" + value);
}

void write_if_changed(const std::filesystem::path& p, const std::string& content, unsigned mode) {
  if (auto old = fs::read_file(p); old && *old == content) return;
  fs::ensure_dir(p.parent_path(), 0700);
  fs::atomic_write(p, content, mode);
}

}  // namespace

void install_scheme_handler(const std::filesystem::path& applications_dir, const std::filesystem::path& mimeapps_list,
                            const std::filesystem::path& executable, std::span<const std::string_view> schemes) {
  std::string mime;
  // Each type ends in a semicolon, as desktop entry lists require:
  // "x-scheme-handler/velqor;x-scheme-handler/velqor-workshare;".
  for (auto s : schemes) mime += fmt::format("x-scheme-handler/{};", s);
  write_if_changed(applications_dir / kHandlerEntryName,
                   fmt::format("[Desktop Entry]\nType=Application\nName=VELQOR Studio\nExec={} %u\nTerminal=false\n"
                               "NoDisplay=true\nMimeType={}\n",
                               desktop_exec_quote(executable.string()), mime),
                   0644);
  std::string existing = fs::read_file(mimeapps_list).value_or("");
  auto lines = split_lines(existing);
  for (auto s : schemes) set_ini_key(lines, "Default Applications", fmt::format("x-scheme-handler/{}", s), kHandlerEntryName);
  std::string out;
  // The last line gets a newline even if the file had none.
  for (const auto& l : lines) out += l + "\n";
  write_if_changed(mimeapps_list, out, 0644);
}

void install_default_scheme_handler(std::span<const std::string_view> schemes) {
  std::filesystem::path data, config;
  auto home = fs::home_dir();
  if (auto x = fs::env_nonempty("XDG_DATA_HOME"); x && std::filesystem::path(*x).is_absolute()) data = *x;
  else if (home) data = *home / ".local" / "share";
  if (auto x = fs::env_nonempty("XDG_CONFIG_HOME"); x && std::filesystem::path(*x).is_absolute()) config = *x;
  else if (home) config = *home / ".config";
  // Checked before anything is written, so a missing folder does not leave half a registration.
  if (data.empty() || config.empty()) throw Error("no home folder");
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("executable path unknown: " + ec.message());
  install_scheme_handler(data / "applications", config / "mimeapps.list", exe, schemes);
}

}  // namespace vq::platform
