/*
 * Works out where each host's plug-in lives under the user's application-data folders and decides
 * from the files found there whether a host version has one. The two folder helpers throw when a
 * folder is unknown; the path builders let that Error through, while the installed check and the
 * marker writer catch it. For Rhino the check goes beyond presence and runs the same content
 * validation that callers can use on a single file.
 */
#include "plugins/install/locations.hpp"

#include <fmt/format.h>

#include "platform/no_follow_file.hpp"
#include "plugins/install/link_safe.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::plugins {

namespace {

// 33,554,432 bytes. A file of exactly this size still passes, as only larger ones are refused.
constexpr std::uintmax_t kMaxRhpBytes = 32ull * 1024 * 1024;
// The last accepted count: 31 marks pass, 32 fail the file.
constexpr std::size_t kMaxInvisibleMarks = 31;

// Bytes of U+200B..U+200F, U+202A..U+202E, U+2060..U+206F or U+FEFF at i.
bool invisible_mark_at(std::string_view b, std::size_t i) {
  // Reads up to b[i + 2], so the caller must guarantee three bytes from i. The cast is needed
  // because a signed char would turn 0xE2 into a negative number that equals none of the
  // constants.
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(b[i + k]); };
  if (u(0) == 0xEF) return u(1) == 0xBB && u(2) == 0xBF;
  if (u(0) != 0xE2) return false;
  // The third byte picks the range: U+200B is E2 80 8B and U+202A is E2 80 AA, so both match,
  // while U+2010 (E2 80 90) falls between the two ranges.
  if (u(1) == 0x80) return (u(2) >= 0x8B && u(2) <= 0x8F) || (u(2) >= 0xAA && u(2) <= 0xAE);
  if (u(1) == 0x81) return u(2) >= 0xA0 && u(2) <= 0xAF;
  return false;
}

}  // namespace

bool exists_following_links(const stdfs::path& p) {
  std::error_code ec;
  (void)stdfs::status(p, ec);
  // The error code decides, not the returned status: a missing entry sets it, and so does a link
  // whose target is gone. An entry that exists but cannot be queried therefore counts as absent.
  return !ec;
}

stdfs::path roaming_app_data() {
  auto a = fs::app_data_dir();
  if (!a) throw Error("APPDATA not set");
  return *a;
}

stdfs::path local_app_data() {
  auto l = fs::local_app_data_dir();
  if (!l) throw Error("LOCALAPPDATA not set");
  return *l;
}

stdfs::path plugin_version_marker_path(std::string_view platform, std::string_view version) {
  return roaming_app_data() / "VELQOR" / "studio-plugins" / fmt::format("{}-{}.ver", platform, version);
}

void write_plugin_version_marker(std::string_view platform, std::string_view version,
                                 std::string_view plugin_version) {
  auto text = text::trim(plugin_version);
  if (text.empty()) return;
  stdfs::path marker;
  try {
    marker = plugin_version_marker_path(platform, version);
  } catch (const Error&) {
    // Without the roaming folder there is no place for a marker, so the write ends here without a
    // log line.
    return;
  }
  std::error_code ec;
  // Folders that already exist set no error, so repeated installs pass through here.
  stdfs::create_directories(marker.parent_path(), ec);
  if (ec) {
    log::f("[plugins] 버전 마커 디렉터리 생성 실패: {}", ec.message());
    return;
  }
  try {
    fs::atomic_write(marker, text, 0644);
  } catch (const Error& e) {
    log::f("[plugins] 버전 마커 기록 실패 {}: {}", marker.string(), e.what());
  }
}

stdfs::path plugin_entry_path(std::string_view platform, std::string_view version) {
  // Looked up before the platform is examined, so an unknown folder is reported ahead of an
  // unknown platform. The version goes in as given: Rhino "8" yields the folder "8.0", so callers
  // pass the bare major number.
  auto a = roaming_app_data();
  if (platform == "sketchup")
    return a / "SketchUp" / fmt::format("SketchUp {}", version) / "SketchUp" / "Plugins" / "velqor.rb";
  if (platform == "rhino")
    return a / "McNeel" / "Rhinoceros" / fmt::format("{}.0", version) / "Plug-ins" /
           fmt::format("VELQOR ({})", kRhinoPluginId) / "Velqor.Rhino.rhp";
  throw Error(fmt::format("unknown platform: {}", platform));
}

stdfs::path autocad_bundle_path(const stdfs::path& roaming) {
  return roaming / "Autodesk" / "ApplicationPlugins" / "Velqor.AutoCAD.bundle";
}

stdfs::path clone_plugin_dir(std::string_view platform) {
  std::string_view folder;
  if (platform == "gstarcad") folder = "GSTAR";
  else if (platform == "zwcad") folder = "ZWCAD";
  else throw Error(fmt::format("clone 플랫폼이 아닙니다: {}", platform));
  return local_app_data() / "VELQOR" / folder;
}

bool check_plugin_installed(std::string_view platform, std::string_view version) {
  try {
    if (platform == "autocad") {
      auto bundle = autocad_bundle_path(roaming_app_data());
      // The bundle is shared by all AutoCAD versions, so its manifest alone proves nothing about
      // one version; that version's own DLL must be there too.
      return exists_following_links(bundle / "PackageContents.xml") &&
             exists_following_links(bundle / "Contents" / std::string(version) / "Velqor.AutoCAD.dll");
    }
    if (platform == "revit") {
      auto revit = roaming_app_data() / "Autodesk" / "Revit";
      // Either of the two folders is enough.
      return exists_following_links(revit / "Addins" / std::string(version) / "Velqor.Revit.addin") ||
             exists_following_links(revit / std::string(version) / "Velqor.Revit.addin");
    }
    if (platform == "rhino") {
      // Throws for a missing, linked or damaged file, which the handler below turns into "not
      // installed".
      validate_rhino_rhp(plugin_entry_path("rhino", version));
      return true;
    }
    if (platform == "gstarcad" || platform == "zwcad") {
      auto dir = clone_plugin_dir(platform);
      // The version plays no part here: a DLL for either framework marks every version of the host
      // as installed.
      for (auto framework : {"net48", "net8.0-windows"})
        if (exists_following_links(dir / framework / "Velqor.AutoCAD.dll")) return true;
      return false;
    }
    // Serves SketchUp; for an unknown platform plugin_entry_path throws and the answer is false.
    return exists_following_links(plugin_entry_path(platform, version));
  } catch (const Error&) {
    return false;
  }
}

std::size_t count_invisible_identifier_marks(std::string_view bytes) {
  std::size_t marks = 0;
  // The bound leaves invisible_mark_at its three bytes, and input shorter than three gives zero.
  // Stepping by one byte counts no mark twice, since neither lead byte can be the second or third
  // byte of a match.
  for (std::size_t i = 0; i + 3 <= bytes.size(); ++i)
    if (invisible_mark_at(bytes, i)) ++marks;
  return marks;
}

void validate_rhino_rhp(const stdfs::path& path) {
  // Kind and size are checked before the content is read, so an oversized file is refused without
  // being loaded into memory.
  auto meta = metadata_no_link(path);
  if (!meta.is_file()) throw Error(fmt::format("Rhino RHP 파일이 없습니다: {}", path.string()));
  if (meta.size == 0 || meta.size > kMaxRhpBytes)
    throw Error(fmt::format("Rhino RHP 크기가 올바르지 않습니다: {} bytes", meta.size));
  std::string bytes;
  try {
    bytes = platform::read_file_no_follow(path);
  } catch (const Error& e) {
    throw Error(fmt::format("Rhino RHP 검증을 위해 읽지 못했습니다: {}", e.what()));
  }
  // "MZ" opens a Windows executable and "BSJB" is the signature of CLR metadata. The latter is
  // searched for in the whole file because its offset varies.
  if (bytes.size() < 4 || !bytes.starts_with("MZ") || bytes.find("BSJB") == std::string::npos)
    throw Error("Rhino RHP가 유효한 .NET PE/CLR 어셈블리가 아닙니다");
  auto marks = count_invisible_identifier_marks(bytes);
  if (marks > kMaxInvisibleMarks)
    throw Error(fmt::format(
        "Rhino RHP의 CLR 메타데이터가 손상되었습니다 (비정상 보이지 않는 식별자 {}개). 이 패키지는 설치하지 않았습니다",
        marks));
}

}  // namespace vq::plugins
