/*
 * Decides which platform's native file may go to a target and checks a plug-in's reports on such a
 * transfer. Both checks act only when source and target are the same DWG-family platform, and
 * return at once for other pairs. They look through an optional "result" wrapper, and a report
 * that is absent or malformed throws just as a bad one does.
 */
#include "transfer/native_transfer.hpp"

#include <fmt/format.h>

#include "util/error.hpp"

namespace vq {

namespace {

constexpr const char* kNoIntegrity =
    "CAD 플러그인이 안전한 네이티브 전송을 지원하지 않습니다 — 최신 플러그인을 설치하고 CAD를 다시 시작해 주세요";
constexpr const char* kNotVerified =
    "CAD 플러그인이 네이티브 객체 수를 검증하지 않았습니다 — 최신 플러그인을 설치하고 CAD를 다시 시작해 주세요";

// The reply's `result` member when it has one, else the reply itself.
const json::value& report_of(const json::value& reply) {
  if (auto* o = reply.if_object())
    if (auto* r = json::find(*o, "result")) return *r;
  return reply;
}

// Only a JSON integer that is not negative counts; 2.0 does not.
std::optional<std::uint64_t> count(const json::object& o, std::string_view key) {
  auto* v = json::find(o, key);
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// The platforms must be equal, not just related: "autocad" to "zwcad" gives false, so neither
// check runs for that pair.
bool guarded(std::string_view source, std::string_view target) { return source == target && is_dwg_family(target); }

}  // namespace

bool is_dwg_family(std::string_view p) { return p == "autocad" || p == "zwcad" || p == "gstarcad"; }

std::optional<std::string> select_sidecar_platform(std::string_view source, std::string_view target) {
  if (source == target) return std::string(source);
  // The one pair of different platforms allowed, and only in this direction: "rhino" to "autocad"
  // gives nothing.
  if (source == "autocad" && target == "rhino") return std::string("autocad");
  return std::nullopt;
}

void require_native_transfer_integrity(std::string_view source, std::string_view target, const json::value& probe) {
  if (!guarded(source, target)) return;
  const auto& report = report_of(probe);
  // A missing, negative or fractional version gives no count and falls through to the throw; 1 is
  // refused, 2 passes.
  if (auto* o = report.if_object())
    if (auto v = count(*o, "nativeTransferIntegrityVersion"); v && *v >= 2) return;
  throw Error(kNoIntegrity);
}

void verify_native_import_count(std::string_view source, std::string_view target, const json::value& reply) {
  if (!guarded(source, target)) return;
  const auto& report = report_of(reply);
  if (auto* o = report.if_object()) {
    auto verified = json::get_bool(*o, "countVerified");
    auto expected = count(*o, "expectedCount");
    auto imported = count(*o, "importedCount");
    // Numbers count only when the plug-in says it verified them. Then 12 expected and 11 imported
    // throws the incomplete text with both figures, while 0 and 0 passes.
    if (verified && *verified && expected && imported) {
      if (*expected == *imported) return;
      throw Error(fmt::format("네이티브 객체 전송이 불완전합니다: expected={}, imported={}", *expected, *imported));
    }
  }
  throw Error(kNotVerified);
}

}  // namespace vq
