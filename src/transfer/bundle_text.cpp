/*
 * Turns gzip or plain bundle bytes into size-bounded data. Both inflating entry points share one
 * helper, so a broken stream gets the same error prefix, and both refuse gzip nested in gzip.
 */
#include "transfer/bundle_text.hpp"

#include <algorithm>

#include "util/error.hpp"
#include "util/gzip.hpp"
#include "util/text.hpp"

namespace vq {

namespace {
constexpr const char* kInflateFailed = "번들 압축 해제 실패: ";

std::string inflate_bundle_capped(std::string_view gz, std::size_t cap) {
  try {
    return gzip::gunzip_capped(gz, cap);
  } catch (const Error& e) {
    throw Error(kInflateFailed + std::string(e.what()));
  }
}
}  // namespace

std::string inflate_bundle(std::string_view gz) { return inflate_bundle_capped(gz, kMaxBundleBytes); }

InflatedArtifact inflate_artifact(std::string_view gz, std::size_t room) {
  room = std::min(room, kMaxBundleBytes);
  InflatedArtifact out;
  out.bytes = inflate_bundle_capped(gz, room);
  // A result longer than room means more data was there. At the full bound that is final; below it
  // the partial bytes are dropped and the caller may retry.
  if (out.bytes.size() > room) {
    if (room == kMaxBundleBytes) throw Error(kBundleTooLarge);
    out.bytes = std::string();
    out.past_room = true;
    return out;
  }
  if (gzip::has_magic(out.bytes)) throw Error(kBundleNotText);
  return out;
}

std::string decode_bundle_text(std::string bytes) {
  if (gzip::has_magic(bytes)) {
    std::string inflated = inflate_bundle(bytes);
    // Releases the compressed buffer before the UTF-8 scan.
    std::string().swap(bytes);
    bytes = std::move(inflated);
  }
  if (bytes.size() > kMaxBundleBytes) throw Error(kBundleTooLarge);
  // Also stops a second gzip layer, since its magic bytes 1F 8B are not valid UTF-8.
  if (!text::is_valid_utf8(bytes)) throw Error(kBundleNotText);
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
