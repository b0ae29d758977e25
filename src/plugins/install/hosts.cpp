/*
 * Installs the plug-in into Revit, Rhino and SketchUp by copying files through the link-refusing
 * helpers and then, where the host needs it, writing a manifest or registry values. The functions
 * hold no shared state and signal failure by throwing, mostly with a prefix that names the failed
 * step. For Revit the assemblies are copied before the manifest that points to them is rewritten;
 * for Rhino the package is validated, copied and then registered. Resetting the Revit trust
 * decision is a separate call that install_revit_addin does not make.
 */
#include "plugins/install/hosts.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/no_follow_file.hpp"
#include "platform/path_rules.hpp"
#include "plugins/install/link_safe.hpp"
#include "plugins/install/locations.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vq::plugins {

namespace {

// Looks at each input character once, so the ampersand of an entity just written is not escaped
// again. Quotes pass unchanged, which suits element text but not an attribute value.
std::string xml_escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string path_text(const stdfs::path& p) { return text::lossy_utf8(p.string()); }

// The manifest's path: Windows wants backslashes throughout.
std::string manifest_path_text(const stdfs::path& p) {
  auto text = path_text(p);
  const char sep = platform::host_path_rules().separator;
  if (sep == '\\') std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// Moves through the text element by element: what stands before an element goes to the output up
// to its last line feed, then the element and one line end are dropped. With two indented elements
// on consecutive lines, the first pass ends the output with a line feed; in the second, only
// spaces precede the tag and no line feed is left in the input, so the indentation test is what
// drops them.
std::string without_suppressed_warnings(std::string_view text) {
  constexpr std::string_view open = "<SuppressedWarning>";
  constexpr std::string_view close = "</SuppressedWarning>";
  std::string out;
  out.reserve(text.size());
  for (;;) {
    auto at = text.find(open);
    if (at == std::string_view::npos) break;
    auto before = text.substr(0, at);
    auto lf = before.rfind('\n');
    // The indentation in front of the element goes with it, also when the
    // line before was a removed element.
    const bool indentation_only =
        before.find_first_not_of(" \t") == std::string_view::npos && out.ends_with('\n');
    if (lf != std::string_view::npos) out += before.substr(0, lf + 1);
    else if (!indentation_only) out += before;
    text.remove_prefix(at);
    auto end = text.find(close, open.size());
    // An element that is never closed ends the loop, and the text from its opening tag on is kept.
    if (end == std::string_view::npos) break;
    end += close.size();
    // Takes one line end at most, so a blank line after the element survives.
    if (text.substr(end).starts_with("\r\n")) end += 2;
    else if (text.substr(end).starts_with("\n")) end += 1;
    text.remove_prefix(end);
  }
  out += text;
  return out;
}

// Needed when the source is a flat build folder; a missing one stops the install, whereas the
// optional file is simply passed over.
constexpr std::array<std::string_view, 4> kRevitRequiredFiles = {
    "Velqor.Revit.dll", "Velqor.Revit.deps.json", "Microsoft.CodeAnalysis.dll", "Microsoft.CodeAnalysis.CSharp.dll"};
constexpr std::string_view kRevitOptionalFile = "Velqor.Revit.pdb";

// The link check stands outside the try, so its error keeps its own text and only copy errors get
// the file name in front.
void copy_revit_file(const stdfs::path& from, const stdfs::path& to) {
  ensure_no_link_on_path(to);
  try {
    platform::copy_file_no_follow(from, to);
  } catch (const Error& e) {
    throw Error(fmt::format("{} 복사 실패: {}", from.filename().string(), e.what()));
  }
}

}  // namespace

std::string rewrite_revit_manifest(std::string_view manifest, std::string_view assembly_path) {
  constexpr std::string_view open = "<Assembly>";
  constexpr std::string_view close = "</Assembly>";
  auto at = manifest.find(open);
  if (at == std::string_view::npos) throw Error("Velqor.Revit.addin에 Assembly 요소가 없습니다");
  auto inner = at + open.size();
  auto end = manifest.find(close, inner);
  if (end == std::string_view::npos) throw Error("Velqor.Revit.addin의 Assembly 요소가 닫히지 않았습니다");
  std::string rewritten;
  rewritten.reserve(manifest.size() + assembly_path.size());
  rewritten.append(manifest.substr(0, inner));
  rewritten += xml_escaped(assembly_path);
  rewritten.append(manifest.substr(end));
  // Runs on the finished text, which already holds the path. Because the path was escaped, a < in
  // it cannot be mistaken for the start of an element.
  return without_suppressed_warnings(rewritten);
}

void install_revit_addin(const stdfs::path& source, const stdfs::path& addin_dir,
                         const stdfs::path& fallback_manifest) {
  const auto dest = addin_dir / "VELQOR";
  create_dir_no_link(dest);
  // Two layouts are accepted: a package with a VELQOR subfolder is copied as a whole tree, while a
  // flat folder contributes just the listed files. The DLL inside the subfolder decides which one
  // applies.
  if (exists_following_links(source / "VELQOR" / "Velqor.Revit.dll")) {
    copy_plugin_tree(source / "VELQOR", dest);
  } else {
    for (auto name : kRevitRequiredFiles) {
      if (!exists_following_links(source / name))
        throw Error(fmt::format("빌드 산출물이 불완전합니다 — {} 없음", name));
      copy_revit_file(source / name, dest / name);
    }
    if (exists_following_links(source / kRevitOptionalFile))
      copy_revit_file(source / kRevitOptionalFile, dest / kRevitOptionalFile);
  }

  // The manifest beside the source wins; the caller's fallback is used only when that one does not
  // exist.
  stdfs::path manifest_source;
  if (exists_following_links(source / "Velqor.Revit.addin")) manifest_source = source / "Velqor.Revit.addin";
  else if (exists_following_links(fallback_manifest)) manifest_source = fallback_manifest;
  else throw Error("Velqor.Revit.addin 매니페스트를 찾을 수 없습니다");

  const auto target = addin_dir / "Velqor.Revit.addin";
  ensure_no_link_on_path(target);
  std::string read_error;
  auto manifest = fs::read_file(manifest_source, &read_error);
  if (!manifest) throw Error("addin 매니페스트 읽기 실패: " + read_error);
  if (!text::is_valid_utf8(*manifest)) throw Error("addin 매니페스트 읽기 실패: UTF-8이 아닌 내용이 있습니다");
  auto rewritten = rewrite_revit_manifest(*manifest, manifest_path_text(dest / "Velqor.Revit.dll"));
  // The last step: a failure in copying, reading or rewriting has thrown by now, so an existing
  // manifest is still as it was.
  try {
    fs::atomic_write(target, rewritten, 0644);
  } catch (const Error& e) {
    throw Error(std::string("addin 매니페스트 쓰기 실패: ") + e.what());
  }
}

// Runs reg delete on the single value, not the key, so other entries under CodeSigning stay. The
// /f switch keeps reg from asking for confirmation.
void reset_revit_trust_decision(std::string_view version, std::chrono::milliseconds limit) {
  platform::RegRun run;
  try {
    run = platform::run_reg({"delete", fmt::format("HKCU\\SOFTWARE\\Autodesk\\Revit\\Autodesk Revit {}\\CodeSigning", version),
                             "/v", std::string(kRevitTrustValue), "/f"},
                            limit);
  } catch (const Error& e) {
    throw Error(std::string("Revit 신뢰 결정 초기화 실행 실패: ") + e.what());
  }
  if (run.succeeded()) return;
  // A failed run may just mean that there was nothing to delete. That case is recognised by the
  // wording of either output stream, in English or Korean, and counts as success; other answers
  // are thrown with the text included.
  auto answer = text::to_lower(fmt::format("{} {}", run.out, run.err));
  for (std::string_view not_found : {"unable to find", "cannot find", "not found", "찾을 수 없습니다"})
    if (answer.find(not_found) != std::string::npos) return;
  throw Error(fmt::format("Revit {} VELQOR 신뢰 결정 초기화 실패: {}", version, answer));
}

std::string register_rhino_plugin(std::string_view version, const stdfs::path& source,
                                  std::chrono::milliseconds limit) {
  // Comes first, so a source that fails validation leaves neither files nor registry values
  // behind.
  validate_rhino_rhp(source / "Velqor.Rhino.rhp");
  // The version is the bare major number: 8 gives the folder 8.0 here and the same 8.0 in the
  // registry key below.
  const auto folder = roaming_app_data() / "McNeel" / "Rhinoceros" / fmt::format("{}.0", version) / "Plug-ins" /
                      fmt::format("VELQOR ({})", kRhinoPluginId);
  copy_plugin_tree(source, folder);

  const auto key = fmt::format("HKCU\\Software\\McNeel\\Rhinoceros\\{}.0\\Plug-Ins\\{}", version, kRhinoPluginId);
  struct Value {
    std::string_view name, type;
    std::string data;
  };
  const Value values[] = {
      {"Name", "REG_SZ", "Velqor.Rhino"},
      {"EnglishName", "REG_SZ", "Velqor.Rhino"},
      {"FileName", "REG_SZ", path_text(folder / "Velqor.Rhino.rhp")},
      {"LoadMode", "REG_DWORD", "1"},
      {"IsDotNETPlugIn", "REG_DWORD", "1"},
  };
  // One reg call per value, stopping at the first failure. /f overwrites values from an earlier
  // install without a prompt, so registering again works.
  for (const auto& v : values) {
    platform::RegRun run;
    try {
      run = platform::run_reg(
          {"add", key, "/v", std::string(v.name), "/t", std::string(v.type), "/d", v.data, "/f"}, limit);
    } catch (const Error& e) {
      throw Error(std::string("레지스트리 등록 실패: ") + e.what());
    }
    if (!run.succeeded()) throw Error(fmt::format("레지스트리 등록 실패: {}", v.name));
  }
  return fmt::format("Rhino {}", version);
}

std::string install_sketchup_extension(std::string_view version, const stdfs::path& loader,
                                       const stdfs::path& extension) {
  const auto plugins =
      roaming_app_data() / "SketchUp" / fmt::format("SketchUp {}", version) / "SketchUp" / "Plugins";
  create_dir_no_link(plugins);
  // The copy below writes straight to this path, so the file itself is checked as well as its
  // folders; copy_plugin_tree makes its own checks for the extension folder.
  ensure_no_link_on_path(plugins / "velqor.rb");
  platform::copy_file_no_follow(loader, plugins / "velqor.rb");
  copy_plugin_tree(extension, plugins / "velqor");
  return fmt::format("SketchUp {}", version);
}

}  // namespace vq::plugins
