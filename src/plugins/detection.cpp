/*
 * Finds installed CAD programs by folder name and accepts them only after checks on the resolved
 * path. detect_installed_cads looks below each search root for names made of a prefix and a
 * version, then keeps those whose real folder lies under a containment root and holds a known
 * executable. list_launch_candidates takes such a list and repeats the checks before it gives out
 * an executable path. Path comparisons go through the host's PathRules, so letter case and
 * separators follow the system.
 */
#include "plugins/detection.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "platform/path_rules.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vq::plugins {

namespace {

// For revit under C:\Program Files a match is Autodesk\Revit 2024\Revit.exe: container, prefix
// with version, executable. Executables are tried in the order given.
struct DetectionRow {
  std::string_view platform;
  std::string_view container;  // below each root; empty: the root itself
  std::string_view prefix;
  std::array<std::string_view, 2> executables;  // relative to the installation; empty: none
};

constexpr std::array<DetectionRow, 6> kDetection = {{
    {"revit", "Autodesk", "Revit", {"Revit.exe", ""}},
    {"rhino", "", "Rhino", {"System/Rhino.exe", "Rhino.exe"}},
    {"autocad", "Autodesk", "AutoCAD", {"acad.exe", "acadlt.exe"}},
    {"sketchup", "SketchUp", "SketchUp", {"SketchUp.exe", "SketchUp/SketchUp.exe"}},
    {"zwcad", "ZWSOFT", "ZWCAD", {"ZWCAD.exe", ""}},
    {"gstarcad", "Gstarsoft", "GstarCAD", {"gcad.exe", "GstarCAD.exe"}},
}};

const DetectionRow* detection_row(std::string_view platform) {
  for (auto& row : kDetection)
    if (row.platform == platform) return &row;
  return nullptr;
}

// One dot-separated piece as an unsigned 32-bit number; anything else is 0.
std::uint32_t version_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so n is below 2^32 whenever it is multiplied and the 64-bit value
    // cannot overflow; 4294967296 gives 0.
    if (n > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(n);
}

// "2024.1" gives {2024, 1} and "8." gives {8, 0}. There is at least one number, as empty text
// gives {0}.
std::vector<std::uint32_t> version_numbers(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (;;) {
    auto dot = text.find('.');
    out.push_back(version_piece(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

std::string path_text(const stdfs::path& p) { return text::lossy_utf8(p.native()); }

// An environment root; an empty value names no folder (as a containment
// root it would take in every absolute path).
void add_env_root(std::vector<std::string>& roots, const char* name) {
  auto v = fs::env(name);
  if (v && !v->empty()) roots.push_back(*v);
}

std::vector<std::string> containment_roots() {
  auto roots = platform::host_path_rules().fixed_containment_roots;
  add_env_root(roots, "ProgramFiles");
  add_env_root(roots, "ProgramFiles(x86)");
  return roots;
}

std::optional<stdfs::path> resolved(const stdfs::path& p) {
  std::error_code ec;
  auto r = stdfs::canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

// The first white-space-separated token of a name's rest.
std::string_view first_token(std::string_view s) {
  s = text::trim(s);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    if (text::is_white_space(text::next_scalar(s, i))) return s.substr(0, at);
  }
  return s;
}

}  // namespace

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  auto na = version_numbers(a);
  auto nb = version_numbers(b);
  // Numbers decide first, so 10 follows 9 and 8.0 follows 8. The text breaks ties such as 8.0 and
  // 8.00, so only identical strings compare equal.
  if (auto c = na <=> nb; c != 0) return c;
  return a <=> b;
}

// Accepts groups of digits parted by single dots: 2024 and 8.0 pass, while .8, 8. and 8..0 do not.
bool is_version_token(std::string_view token) {
  if (token.empty() || token.front() == '.' || token.back() == '.') return false;
  char prev = 0;
  for (char c : token) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
    prev = c;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> scan_version_folders(const stdfs::path& folder,
                                                                      std::string_view prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = text::lossy_utf8(it->path().filename().native());
    if (!name.starts_with(prefix)) continue;
    // "Revit 2024" and "Revit2024" both give 2024, while "Revit Content" gives "Content" and is
    // passed over. Whether the entry is a folder is not asked here; the later search for an
    // executable inside it settles that.
    auto token = first_token(std::string_view(name).substr(prefix.size()));
    if (!is_version_token(token)) continue;
    out.emplace_back(std::string(token), path_text(it->path()));
  }
  std::stable_sort(out.begin(), out.end(), [](auto& x, auto& y) { return x.first < y.first; });
  const auto& rules = platform::host_path_rules();
  auto last = std::unique(out.begin(), out.end(), [&](auto& x, auto& y) {
    return x.first == y.first && rules.same_text(x.second, y.second);
  });
  out.erase(last, out.end());
  return out;
}

std::vector<stdfs::path> cad_search_roots() {
  const auto& rules = platform::host_path_rules();
  auto texts = rules.fixed_search_roots;
  add_env_root(texts, "ProgramFiles");
  add_env_root(texts, "ProgramFiles(x86)");
  std::vector<stdfs::path> roots(texts.begin(), texts.end());
  std::sort(roots.begin(), roots.end());
  auto last = std::unique(roots.begin(), roots.end(),
                          [&](auto& a, auto& b) { return rules.same_text(a.native(), b.native()); });
  roots.erase(last, roots.end());
  return roots;
}

// A test on text alone: links and ".." are not followed, so callers pass a path already made
// canonical.
bool is_within_program_files(const stdfs::path& path) {
  const auto& rules = platform::host_path_rules();
  auto key = rules.path_key(path_text(path));
  for (auto& root : containment_roots())
    if (rules.key_within(key, rules.path_key(root))) return true;
  return false;
}

// The folder must already be canonical: the executable's real path is compared with its key, and
// the key of a linked folder would not contain that path. The first acceptable executable of the
// row is returned, resolved.
std::optional<stdfs::path> find_cad_executable(std::string_view platform, const stdfs::path& folder) {
  auto* row = detection_row(platform);
  if (!row) return std::nullopt;
  const auto& rules = platform::host_path_rules();
  auto folder_key = rules.path_key(path_text(folder));
  for (auto relative : row->executables) {
    if (relative.empty()) continue;
    auto candidate = folder / stdfs::path(relative);
    // The candidate's own entry: a link is refused before it is resolved.
    std::error_code ec;
    auto own = stdfs::symlink_status(candidate, ec);
    if (ec || !stdfs::exists(own) || stdfs::is_symlink(own) || stdfs::is_directory(own)) continue;
    auto real = resolved(candidate);
    if (!real) continue;
    auto st = stdfs::status(*real, ec);
    if (ec || stdfs::is_directory(st)) continue;
    // Only the last path component was tested for a link. A linked System folder could still lead
    // elsewhere, which the resolved path shows.
    if (!rules.key_within(rules.path_key(path_text(*real)), folder_key)) continue;
    if (!is_within_program_files(*real)) continue;
    return real;
  }
  return std::nullopt;
}

std::vector<CadInstallation> detect_installed_cads(std::string_view platform) {
  std::vector<CadInstallation> out;
  auto* row = detection_row(platform);
  if (!row) return out;
  const auto& rules = platform::host_path_rules();
  std::vector<std::pair<std::string, std::string>> found;
  // Overlapping roots can list one folder twice. Version and case-folded path together identify
  // it, and the first find is kept.
  std::set<std::pair<std::string, std::string>> seen;
  for (auto& root : cad_search_roots()) {
    auto folder = row->container.empty() ? root : root / stdfs::path(row->container);
    for (auto& pair : scan_version_folders(folder, row->prefix))
      if (seen.emplace(pair.first, rules.fold_case(pair.second)).second) found.push_back(std::move(pair));
  }
  // This is text order, so 10 comes before 9; compare_versions gives the numeric order. Equal
  // versions keep the order in which they were found.
  std::stable_sort(found.begin(), found.end(), [](auto& x, auto& y) { return x.first < y.first; });
  for (auto& [version, folder] : found) {
    auto real = resolved(stdfs::path(folder));
    if (!real || !is_within_program_files(*real) || !find_cad_executable(platform, *real)) continue;
    // The folder is returned as it was found, not resolved, which is why list_launch_candidates
    // resolves it again.
    out.push_back({version, folder});
  }
  return out;
}

std::vector<std::string> list_installed_cad_versions(std::string_view platform) {
  std::set<std::string> versions;
  for (auto& inst : detect_installed_cads(platform)) {
    std::error_code ec;
    (void)stdfs::status(inst.folder, ec);
    if (!ec) versions.insert(inst.version);
  }
  return {versions.begin(), versions.end()};
}

std::vector<LaunchCandidate> list_launch_candidates(std::string_view platform,
                                                    const std::vector<CadInstallation>& installations,
                                                    const std::optional<std::string>& requested_version) {
  std::vector<LaunchCandidate> out;
  for (auto& inst : installations) {
    // Matched as exact text, so 8 does not select 8.0; without a request each version qualifies.
    if (requested_version && inst.version != *requested_version) continue;
    // Checked anew, since the disk may have changed after detection.
    auto real = resolved(stdfs::path(inst.folder));
    if (!real || !is_within_program_files(*real)) continue;
    auto exe = find_cad_executable(platform, *real);
    if (!exe) continue;
    out.push_back({inst.version, std::move(*exe)});
  }
  return out;
}

std::optional<std::string> windows_folder() {
  // The first name that is set wins, and the host's default, absent on Linux, comes last.
  for (auto name : {"SystemRoot", "WINDIR", "windir"})
    if (auto v = fs::env(name)) return v;
  return platform::host_path_rules().default_windows_dir;
}

void resolve_system_folders(platform::ChildCommand& command) {
  if (auto dir = windows_folder()) {
    // All three names get the same value, so the child finds one folder whichever it reads. With
    // no folder known, none of them is set here.
    for (auto name : {"SystemRoot", "WINDIR", "windir"}) command.set_env(name, *dir);
  }
  for (auto name : {"ProgramData", "ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA", "APPDATA", "USERPROFILE"})
    if (auto v = fs::env(name)) command.set_env(name, *v);
}

}  // namespace vq::plugins
