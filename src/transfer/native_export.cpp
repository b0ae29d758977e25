/*
 * Manages a folder of native CAD exports, each paired with a JSON manifest, and registers the
 * commands that work on them. The usual order is to ask for free paths, have the export written
 * there, then save its manifest, which needs the export to exist. Commands that take a file name
 * pass it through validate_native_export_name; most then resolve it to a canonical path that must
 * lie in the export folder. Deleting works on bare names in an opened folder instead, so that
 * absent files can be reported. Failures are thrown as Error with text for the user.
 */
#include "transfer/native_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "cad/bridge.hpp"
#include "cad/platform.hpp"
#include "cad/requests.hpp"
#include "platform/no_follow_file.hpp"
#include "platform/opener.hpp"
#include "platform/path_rules.hpp"
#include "runtime/runtime.hpp"
#include "transfer/saved_file.hpp"
#include "transfer/targets.hpp"
#include "util/optional_text.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/staged_file.hpp"
#include "util/text.hpp"

namespace vq::transfer {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kManifestSuffix = ".velqor.json";
constexpr std::string_view kDefaultManifestName = "layers.velqor.json";
constexpr std::string_view kDefaultStem = "layers";
constexpr std::string_view kFolderCheckFailed = "내보내기 폴더 확인 실패: ";
constexpr std::string_view kExportNotFound = "내보낸 파일을 찾을 수 없습니다";
constexpr std::string_view kNotAllowed = "허용되지 않은 경로입니다";
constexpr std::string_view kImportFailed = "CAD로 네이티브 파일 가져오기에 실패했습니다";
constexpr std::uint64_t kImportTimeoutSeconds = 300;
// Copies move 65,536 bytes at a time, so memory use does not grow with the size of the export.
constexpr std::size_t kCopyBlock = 1 << 16;

// The endings a name must have to be accepted. "plan.native.3dm" passes while "plan.3dm" does not,
// and a manifest such as "plan.velqor.json" cannot be addressed as an export.
constexpr std::array<std::string_view, 4> kExportEndings = {".dwg", ".native.3dm", ".native.skp",
                                                            ".native.revit.json"};

// Ties a platform to the extension its exports get. Each extension must also appear, with a
// leading dot, in kExportEndings, or the names handed out by export_path would be refused by the
// other commands.
struct NativeKind {
  std::string_view platform;
  std::string_view extension;
  std::string_view default_name;
};
constexpr std::array<NativeKind, 6> kNativeKinds = {{
    {"autocad", "dwg", "layers.dwg"},
    {"zwcad", "dwg", "layers.dwg"},
    {"gstarcad", "dwg", "layers.dwg"},
    {"rhino", "native.3dm", "layers.native.3dm"},
    {"sketchup", "native.skp", "layers.native.skp"},
    {"revit", "native.revit.json", "layers.native.revit.json"},
}};

// For JSON and replies only, which need valid UTF-8; file access keeps using the path itself.
std::string path_text(const stdfs::path& p) { return text::lossy_utf8(p.string()); }

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && text::iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

// `path` is `dir` itself or lies below it, component by component.
bool is_inside(const stdfs::path& path, const stdfs::path& dir) {
  // All of dir must be matched. Comparing components keeps "/x/export-old/a.dwg" out of
  // "/x/export", which a plain text prefix would let in.
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end();
}

// The name up to its last dot; a name whose only dot leads is its own stem.
std::optional<std::string> stem_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The fallback applies when the path has no last component, as with one that ends in a separator.
std::string file_name_or(const stdfs::path& p, std::string_view fallback) {
  auto name = p.filename().string();
  return name.empty() ? std::string(fallback) : text::lossy_utf8(name);
}

// The characters Windows forbids in file names, plus control characters. Both separators are among
// them, so a stem stays a single path component on either system.
bool reserved_in_stem(char32_t cp) {
  switch (cp) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return text::is_control(cp);
  }
}

// An entry of that name, a dangling link included; a failed look-up counts as free.
bool entry_exists(const stdfs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// The folder is never taken through a link at its own name: deletes and
// writes would land in the folder the link names.
stdfs::path canonical_folder(const stdfs::path& dir) {
  try {
    // An empty result means that the folder does not exist. It is thrown inside the try so that it
    // gets the same prefix as the other failures.
    if (!fs::AppFolder::open(dir, false)) throw Error(dir.string() + ": " + std::strerror(ENOENT));
  } catch (const std::exception& e) {
    throw Error(std::string(kFolderCheckFailed) + e.what());
  }
  std::error_code ec;
  // Links in the parent folders are still resolved here. confined compares canonical paths, and an
  // unresolved parent link would make it refuse files that do lie in the folder.
  auto canonical = stdfs::canonical(dir, ec);
  if (ec) throw Error(std::string(kFolderCheckFailed) + ec.message());
  return canonical;
}

// The canonical form of `path`, which must lie in the canonical folder.
stdfs::path confined(const stdfs::path& folder, const stdfs::path& path) {
  // The folder argument must already be canonical. Resolving the path requires it to exist, so an
  // absent export ends as kExportNotFound; a link in the folder that leads out of it resolves to
  // its target and ends as kNotAllowed.
  std::error_code ec;
  auto canonical = stdfs::canonical(path, ec);
  if (ec) throw Error(std::string(kExportNotFound));
  if (!is_inside(canonical, folder)) throw Error(std::string(kNotAllowed));
  return canonical;
}

// Unlinks one entry: true when it was removed, false when nothing was there.
bool remove_entry(const std::optional<fs::AppFolder>& folder, const stdfs::path& name, std::string_view failure) {
  // An unset folder stands for one that does not exist and is treated like an absent entry, not as
  // an error.
  const int e = folder ? folder->remove(name.native()) : ENOENT;
  if (e == 0) return true;
  if (e == ENOENT) return false;
  throw Error(std::string(failure) + std::strerror(e));
}

json::value export_path(const std::optional<std::string>& name, const std::optional<std::string>& platform) {
  // Without a platform the AutoCAD row is used, which gives a .dwg name.
  const std::string wanted = platform.value_or("autocad");
  auto kind = std::find_if(kNativeKinds.begin(), kNativeKinds.end(),
                           [&](const NativeKind& k) { return k.platform == wanted; });
  if (kind == kNativeKinds.end())
    throw Error(fmt::format("네이티브 내보내기는 아직 {}을(를) 지원하지 않습니다", wanted));
  const auto dir = native_export_dir();
  try {
    // The folder is made ready before any path is handed out, so the caller can write the export
    // straight away.
    fs::ensure_app_folder(dir);
  } catch (const std::exception& e) {
    throw Error(std::string("내보내기 폴더 생성 실패: ") + e.what());
  }

  const std::string stem = native_export_stem(name.value_or(std::string(kDefaultStem)));
  const std::string ext(kind->extension);
  std::string chosen = stem + "." + ext;
  // Tries the plain name, then numbered ones: with wall.dwg and wall-1.dwg taken, the result is
  // wall-2.dwg. The name is found but not reserved, as no file is created here. The attempt limit
  // keeps a crowded folder from looping on.
  for (std::size_t n = 1; entry_exists(dir / chosen); ++n) {
    chosen = fmt::format("{}-{}.{}", stem, n, ext);
    if (n == kNativeNameAttempts) throw Error("내보내기 파일 이름 충돌이 너무 많습니다");
  }
  const auto path = dir / chosen;
  // Derived from the final name, number included, so wall-2.dwg is paired with wall-2.velqor.json.
  const auto manifest = native_manifest_name(path);
  return json::object{{"path", path_text(path)},
                      {"manifestPath", path_text(manifest)},
                      {"dir", path_text(dir)},
                      {"fileName", file_name_or(path, kind->default_name)},
                      {"manifestFileName", file_name_or(manifest, kDefaultManifestName)}};
}

json::value save_manifest(std::string_view file_name, const json::value& manifest) {
  // Throws when the export is not there yet, so a manifest cannot be saved ahead of its file.
  const auto file = resolve_native_export_file(file_name);
  const auto target = native_manifest_name(file);
  std::string bytes;
  try {
    // Serializing and the size check come before the target is opened, so a manifest that fails
    // either one leaves an earlier manifest as it was.
    bytes = json::write_pretty(manifest);
  } catch (const std::exception& e) {
    throw Error(std::string("manifest 직렬화 실패: ") + e.what());
  }
  if (bytes.size() > kMaxNativeManifestBytes) throw Error("manifest가 너무 큽니다");
  try {
    // In place, but never through a link left at the name: that would carry
    // the write out of the folder.
    platform::NoFollowWriter out(target, 0644);
    out.write(bytes);
    out.close();
  } catch (const Error& e) {
    throw Error(std::string("manifest 저장 실패: ") + e.what());
  }
  return json::object{{"path", path_text(target)}, {"fileName", file_name_or(target, kDefaultManifestName)}};
}

json::value delete_exports(const std::vector<std::string>& names) {
  // Checked before the loop, so an oversized request removes nothing.
  if (names.size() > kMaxNativeDeleteNames) throw Error("삭제할 네이티브 파일이 너무 많습니다");
  const auto& rules = platform::host_path_rules();
  std::vector<std::string> seen;
  json::array deleted, missing;
  // Opened at the first valid name; a folder that is not there holds nothing.
  std::optional<fs::AppFolder> folder;
  // Kept apart from the optional, which stays empty when the folder does not exist; without the
  // flag the folder would be opened again for each name.
  bool opened = false;
  for (const auto& raw : names) {
    // Validated but not resolved: resolving throws for an absent export, while here that is an
    // ordinary outcome and its manifest may still need removing.
    auto name = validate_native_export_name(raw);
    // Duplicates as the file system sees them: exact here, ASCII case folded on Windows.
    if (std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return rules.same_text(s, name); }))
      continue;
    seen.push_back(name);
    if (!opened) {
      const auto dir = native_export_dir();
      try {
        folder = fs::AppFolder::open(dir, false);
      } catch (const std::exception& e) {
        throw Error(std::string("네이티브 파일 삭제 실패: ") + e.what());
      }
      opened = true;
    }
    // Built from the bare name, so the result is a bare name too, as the removal inside the opened
    // folder expects.
    const auto manifest = native_manifest_name(stdfs::path(name));
    const bool native_deleted = remove_entry(folder, name, "네이티브 파일 삭제 실패: ");
    const bool manifest_deleted = remove_entry(folder, manifest, "manifest 삭제 실패: ");
    // Either file being removed counts as deleted, and the two flags tell which. A name is missing
    // only when neither was there.
    if (!native_deleted && !manifest_deleted) {
      missing.emplace_back(name);
      continue;
    }
    deleted.emplace_back(json::object{{"fileName", name},
                                      {"manifestFileName", file_name_or(manifest, kDefaultManifestName)},
                                      {"nativeDeleted", native_deleted},
                                      {"manifestDeleted", manifest_deleted}});
  }
  // "requested" counts the names as passed in, repeats included: the same existing file named
  // twice gives 2 requested and one deleted entry.
  return json::object{{"requested", names.size()}, {"deleted", std::move(deleted)}, {"missing", std::move(missing)}};
}

// Takes a path rather than a name, so the folder check takes the place of the name rules. What
// gets opened is the resolved path that was checked, not the caller's spelling of it.
void open_file(platform::Opener& opener, const std::string& path) {
  const auto folder = canonical_folder(native_export_dir());
  const auto canonical = confined(folder, path);
  try {
    opener.open_path(canonical);
  } catch (const std::exception& e) {
    throw Error(std::string("파일 열기 실패: ") + e.what());
  }
}

// What the look-up passes on to the dialog and the copy: the trimmed name as the suggestion, the
// canonical path as the source, and the size in bytes for the reply.
struct ExportToCopy {
  std::string name;
  stdfs::path file;
  std::uint64_t size = 0;
};

ExportToCopy find_export_to_copy(const std::string& file_name) {
  ExportToCopy out;
  out.name = validate_native_export_name(file_name);
  out.file = resolve_native_export_file(out.name);
  struct stat st{};
  if (::stat(out.file.c_str(), &st) != 0) throw Error(std::string("네이티브 파일 확인 실패: ") + std::strerror(errno));
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

// Through a temporary file beside the target, renamed into place: a failed
// copy leaves the file the user chose to replace as it was.
void copy_export(const stdfs::path& from, const stdfs::path& to) {
  auto fail = [](int e) { return Error(std::string(kSaveFailedPrefix) + std::strerror(e)); };
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  // Closes the source on each way out, including a throw while the staged file is being created or
  // written.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  try {
    fs::StagedFile out(to, 0644, true);
    std::string block(kCopyBlock, '\0');
    for (;;) {
      ssize_t n = ::read(fd, block.data(), block.size());
      // A read interrupted by a signal has transferred nothing and is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw fail(errno);
      if (n == 0) break;
      out.append(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    // Reached only after read returned 0, the end of the file, so a partly read export is never
    // put in place.
    out.commit();
  } catch (const fs::WriteError& e) {
    throw fail(e.code());
  }
}

// Looks up the export, asks for a destination, then copies. File work goes through run_blocking,
// and a bad or absent name fails before the dialog appears.
awaitable<json::value> download_export(AppPtr app, std::string file_name) {
  auto find = [file_name] { return find_export_to_copy(file_name); };
  auto found = co_await run_blocking(find);

  std::string ext = "dat";
  // The last dot decides, so "wall.native.3dm" gives "3dm" and a Revit export gives "json". The
  // default remains for a name such as ".dwg", whose only dot leads.
  if (auto dot = found.name.rfind('.'); dot != std::string::npos && dot != 0) ext = found.name.substr(dot + 1);
  // One filter named by the extension itself ("skp", "json", "dat").
  platform::SaveDialogRequest request{found.name, ext, ext};
  auto chosen = co_await show_save_dialog(*app, std::move(request));
  // No choice is not an error: the command answers null and copies nothing.
  if (!chosen) co_return nullptr;

  // Resolving a destination that does not exist yet sets ec, and the copy goes ahead. For an
  // existing one, comparing canonical paths works because found.file is canonical as well.
  auto copy = [from = found.file, to = *chosen] {
    std::error_code ec;
    // The export itself chosen: there is nothing to copy.
    if (auto same = stdfs::canonical(to, ec); !ec && same == from) return;
    copy_export(from, to);
  };
  co_await run_blocking(copy);
  co_return SavedFile{path_text(*chosen), found.size}.to_json();
}

// Owns its strings, so the import coroutine does not depend on the command call's arguments while
// it waits for CAD.
struct ImportArgs {
  std::string file_name;
  std::string platform;
  std::optional<std::string> component_id;
  std::optional<std::string> import_id;
  std::optional<std::string> client_id;
  std::optional<std::string> layer, tag, document_name, document_path;
};

awaitable<json::value> import_native_file(std::shared_ptr<cad::CadBridge> bridge, ImportArgs a) {
  // The arguments are dealt with before the export is looked up, and both before CAD is asked for
  // anything.
  if (!cad::parse_cad_platform(a.platform)) throw Error("unknown platform: " + a.platform);
  std::optional<std::string> client;
  // Without a client id the request names the platform alone and leaves the client unset.
  if (a.client_id) {
    auto checked = cad::validate_cad_identifier(*a.client_id, 128, cad::kInvalidClientId);
    if (!checked) throw Error(checked.error().text);
    client = std::move(*checked);
  }
  auto layer = normalize_target_text(a.layer, 256, kInvalidTargetLayer);
  auto tag = normalize_target_text(a.tag, 256, kInvalidTargetTag);
  auto document_name = normalize_target_text(a.document_name, 512, kInvalidTargetDocumentName);
  auto document_path = normalize_target_text(a.document_path, 1'024, kInvalidTargetDocumentPath);
  const auto file = resolve_native_export_file(a.file_name);

  json::object params{{"nativeSidecarFilePath", path_text(file)}};
  // Optional fields are sent only when they hold something, so the plug-in sees an absent key
  // instead of a blank value.
  if (auto v = text::drop_blank_string(a.component_id)) params["componentId"] = *v;
  if (auto v = text::drop_blank_string(a.import_id)) params["importId"] = *v;
  if (layer) params["targetLayer"] = *layer;
  if (tag) params["targetTag"] = *tag;
  if (document_name) params["targetDocumentName"] = *document_name;
  if (document_path) params["targetDocumentPath"] = *document_path;

  // The plug-in receives the canonical path of the export, not the file's content.
  auto reply = co_await cad::execute_cad_tool(bridge, a.platform, client, "import-native-sidecar", std::move(params),
                                              kImportTimeoutSeconds);
  if (!reply) throw Error(reply.error().text);
  const auto* o = reply->if_object();
  if (!o) throw Error(std::string(kImportFailed));
  // Only a boolean true counts as success, and then the whole reply is passed on unchanged.
  // Anything else falls through to the plug-in's own error text, or to the general one.
  if (auto* success = json::find(*o, "success"); success && success->is_bool() && success->get_bool())
    co_return std::move(*reply);
  if (auto* error = json::find(*o, "error"); error && error->is_string()) throw Error(std::string(error->get_string()));
  throw Error(std::string(kImportFailed));
}

}  // namespace

// Only computes the path; it neither creates the folder nor checks that it exists.
stdfs::path native_export_dir() {
  auto base = fs::studio_data_dir();
  if (!base) throw Error("APPDATA not set");
  return *base / "native-export";
}

// Callers must go on with the returned text, not the input: " plan.dwg " comes back as "plan.dwg".
// It judges the text alone and does not look at the disk.
std::string validate_native_export_name(std::string_view raw) {
  const std::string name(text::trim(raw));
  auto refuse = [] { return Error(std::string(kNativeNameInvalid)); };
  if (name.empty()) throw refuse();
  // Separators cover absolute paths of both systems; a drive prefix ("C:x")
  // is refused here too, as Windows reads it.
  if (name.find_first_of("/\\") != std::string::npos) throw refuse();
  if (name == "." || name == "..") throw refuse();
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) throw refuse();
  // Case is ignored, so "PLAN.DWG" is accepted and returned with its case unchanged.
  if (std::none_of(kExportEndings.begin(), kExportEndings.end(),
                   [&](std::string_view e) { return ends_with_ascii_ci(name, e); }))
    throw refuse();
  return name;
}

// Only the last extension is replaced: "wall.dwg" gives "wall.velqor.json", and "wall.native.3dm"
// gives "wall.native.velqor.json". Saving, deleting and handing out paths all rely on this one
// rule to find the same manifest.
stdfs::path native_manifest_name(const stdfs::path& export_path) {
  const auto name = export_path.filename().string();
  if (name.empty()) throw Error(std::string(kNativeNameInvalid));
  auto stem = stem_of(name);
  if (!stem || !text::is_valid_utf8(*stem)) throw Error(std::string(kNativeNameInvalid));
  // The parent is kept, so a full path yields a manifest beside the export and a bare name yields
  // a bare name.
  return export_path.parent_path() / (*stem + std::string(kManifestSuffix));
}

// The name is checked before the disk is touched. The file must exist, and the result is its
// canonical path, with links resolved.
stdfs::path resolve_native_export_file(std::string_view name) {
  const auto trimmed = validate_native_export_name(name);
  const auto dir = native_export_dir();
  return confined(canonical_folder(dir), dir / trimmed);
}

// Makes a file stem from free text. "Plan: A/B." becomes "Plan_ A_B": the colon and the slash turn
// into underscores and the final dot is dropped.
std::string native_export_stem(std::string_view name) {
  std::string replaced;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t j = i;
    // Moves j past one whole character; the bytes from i to j are copied together, so Korean text
    // is kept as it is.
    const char32_t cp = text::next_scalar(name, j);
    if (reserved_in_stem(cp))
      replaced += '_';
    else
      replaced.append(name, i, j - i);
    i = j;
  }
  // Leading dots would make a hidden file on Unix, and trailing ones would run into the dot of the
  // extension.
  std::string_view rest = text::trim(replaced);
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  // Trimmed again because removing dots can expose blanks, as in ". plan". The limit counts
  // characters rather than bytes, so a multi-byte one is not cut in half.
  rest = text::cut_scalars(text::trim(rest), kMaxNativeStemScalars);
  // Text made up of nothing but dots and blanks ends here and becomes "layers".
  return rest.empty() ? std::string(kDefaultStem) : std::string(rest);
}

// The save dialog and the CAD import have to wait for an answer, so those two are registered as
// async; the others finish within the call.
void register_native_export_commands(CommandTable& t) {
  t.sync("software_native_export_path", Owner::machine, [](Call& c) -> json::value {
    auto name = c.opt_text("name");
    auto platform = c.opt_text("platform");
    return export_path(name, platform);
  });

  t.sync("software_save_native_manifest", Owner::machine, [](Call& c) -> json::value {
    auto file_name = c.text("fileName");
    auto manifest = c.any_or_null("manifest");
    return save_manifest(file_name, manifest);
  });

  t.sync("software_delete_native_exports", Owner::machine, [](Call& c) -> json::value { return delete_exports(c.texts("fileNames")); });

  t.sync("software_open_native_file", Owner::machine, [](Call& c) -> json::value {
    auto opener = c.state<platform::Opener>("opener");
    open_file(*opener, c.text("path"));
    return nullptr;
  });

  t.async("software_download_native_file", Owner::machine, [](Call& c) -> awaitable<json::value> {
    auto file_name = c.text("fileName");
    co_return co_await download_export(c.app_ptr(), std::move(file_name));
  });

  t.async("software_import_native_file", Owner::machine, [](Call& c) -> awaitable<json::value> {
    // The bridge is held by shared pointer and moved into the import, which keeps it alive for the
    // whole wait.
    auto bridge = c.state<cad::CadBridge>("cad");
    ImportArgs a;
    a.file_name = c.text("fileName");
    a.platform = c.text("targetPlatform");
    a.component_id = c.opt_text("componentId");
    a.import_id = c.opt_text("importId");
    a.client_id = c.opt_text("clientId");
    a.layer = c.opt_text("targetLayer");
    a.tag = c.opt_text("targetTag");
    a.document_name = c.opt_text("targetDocumentName");
    a.document_path = c.opt_text("targetDocumentPath");
    co_return co_await import_native_file(std::move(bridge), std::move(a));
  });
}

}  // namespace vq::transfer
