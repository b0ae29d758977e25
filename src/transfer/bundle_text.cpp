#include "transfer/bundle_text.hpp"

#include <zlib.h>

#include "util/error.hpp"
#include "util/text.hpp"

namespace vq {

namespace {
constexpr const char* kInflateFailed = "번들 압축 해제 실패: ";
constexpr const char* kNotText = "번들이 올바른 JSON 텍스트가 아닙니다";
}  // namespace

std::string gunzip_capped(std::string_view gz, std::size_t max_out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw Error(std::string(kInflateFailed) + "inflateInit failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  const std::size_t limit = max_out + 1;
  char buf[1 << 16];
  int rc = Z_OK;
  while (out.size() < limit) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = static_cast<uInt>(std::min(sizeof buf, limit - out.size()));
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, reinterpret_cast<char*>(zs.next_out) - buf);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) {
      std::string msg = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected end of file" : "corrupt deflate stream");
      inflateEnd(&zs);
      throw Error(kInflateFailed + msg);
    }
  }
  inflateEnd(&zs);
  return out;
}

std::string decode_bundle_text(std::string bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F && static_cast<unsigned char>(bytes[1]) == 0x8B) {
    std::string inflated = gunzip_capped(bytes, kMaxBundleBytes);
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
