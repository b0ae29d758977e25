/*
 * Turns a plug-in's export reply into bundle bytes by trying five forms in a fixed order and
 * returning the first that fits. Content inside the reply comes first, as an object or as Base64
 * text, then a file the reply names, then the result object itself, and last the file at the
 * requested path. A member of the wrong kind falls through to the next form, but a form that is
 * chosen and then fails throws instead of trying another.
 */
#include "transfer/bundle.hpp"

#include "transfer/bundle_text.hpp"
#include "transfer/staging.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vq {

namespace {

// Gives null when a level is missing or is no object, so callers need to test only one pointer
// before they check the kind of the value.
const json::value* at(const json::value& v, std::string_view key1, std::string_view key2) {
  auto* o = v.if_object();
  if (!o) return nullptr;
  auto* inner = json::find(*o, key1);
  if (!inner || !inner->is_object()) return nullptr;
  return json::find(inner->get_object(), key2);
}

bool is_hex_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = s[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The dashes split the text into groups of 8-4-4-4-12; hex digits of either case pass, and no
    // version digit is checked.
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void check_requested_path(const std::filesystem::path& requested) {
  auto name = requested.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) throw Error("requested bundle file name is invalid");
  const std::string suffix = ".bundle.json";
  if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    throw Error("requested bundle must use the .bundle.json extension");
  // 48 is the 36 characters of the UUID plus the 12 of ".bundle.json"; the length is tested first.
  if (name.size() != 48 || !is_hex_uuid(std::string_view(name).substr(0, 36)))
    throw Error("requested bundle file name is invalid");
  if (!requested.has_parent_path()) throw Error("requested bundle path has no parent directory");
}

}  // namespace

std::string read_cad_export_bundle(const json::value& reply, const std::filesystem::path& requested) {
  if (auto* inline_bundle = at(reply, "result", "bundle"); inline_bundle && inline_bundle->is_object())
    return json::write(*inline_bundle);

  if (auto* packed = at(reply, "result", "compressedBundle"); packed && packed->is_string()) {
    auto raw = base64::decode(std::string_view(packed->get_string().data(), packed->get_string().size()));
    if (!raw) throw Error("번들 디코드 실패: Invalid Base64 input");
    // Inflated with the same cap as every other bundle.
    auto bytes = inflate_bundle(*raw);
    if (bytes.size() > kMaxBundleBytes) throw Error(kBundleTooLarge);
    return bytes;
  }

  if (auto* returned = at(reply, "result", "bundleFilePath"); returned && returned->is_string()) {
    check_requested_path(requested);
    auto staging = requested.parent_path();
    // The requested path and the returned one go through the same resolver, so they are compared
    // in one form; only when they are equal is the file read.
    auto want = resolve_staged_bundle_path(staging, requested, true);
    auto got = resolve_staged_bundle_path(
        staging, std::filesystem::path(std::string(returned->get_string().data(), returned->get_string().size())),
        true);
    if (want != got) throw Error("plugin returned an unexpected bundle file path");
    return read_staged_file(got, "플러그인 번들 파일을 읽을 수 없습니다: ", kMaxBundleBytes);
  }

  if (auto* o = reply.if_object()) {
    if (auto* result = json::find(*o, "result"); result && result->is_object()) {
      // One of these three members is enough to take the result as the bundle itself; with none of
      // them, the requested file is read.
      const auto& r = result->get_object();
      if (r.contains("schemaVersion") || r.contains("meshes") || r.contains("instances")) return json::write(*result);
    }
  }

  auto read = fs::read_file_bounded(requested, kMaxBundleBytes);
  if (read.too_large) throw Error(kBundleTooLarge);
  if (!read.bytes) throw Error("번들 파일을 찾을 수 없습니다: " + read.error);
  return std::move(*read.bytes);
}

}  // namespace vq
