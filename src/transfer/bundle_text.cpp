#include "transfer/bundle_text.hpp"

#include "util/error.hpp"
#include "util/gzip.hpp"
#include "util/text.hpp"

namespace vq {

namespace {
constexpr const char* kInflateFailed = "번들 압축 해제 실패: ";
constexpr const char* kNotText = "번들이 올바른 JSON 텍스트가 아닙니다";
}  // namespace

std::string inflate_bundle(std::string_view gz) {
  try {
    return gzip::gunzip_capped(gz, kMaxBundleBytes);
  } catch (const Error& e) {
    throw Error(kInflateFailed + std::string(e.what()));
  }
}

std::string decode_bundle_text(std::string bytes) {
  if (gzip::has_magic(bytes)) {
    std::string inflated = inflate_bundle(bytes);
    std::string().swap(bytes);
    bytes = std::move(inflated);
  }
  if (bytes.size() > kMaxBundleBytes) throw Error(kBundleTooLarge);
  if (!text::is_valid_utf8(bytes)) throw Error(kNotText);
  return bytes;
}

std::string_view native_sidecar_file_name(std::string_view platform) {
  if (platform == "revit") return "native.revit.json";
  if (platform == "autocad") return "native.autocad.dwg";
  if (platform == "gstarcad") return "native.gstarcad.dwg";
  if (platform == "zwcad") return "native.zwcad.dwg";
  if (platform == "sketchup") return "native.skp";
  if (platform == "rhino") return "native.3dm";
  return "native.bin";
}

}  // namespace vq
