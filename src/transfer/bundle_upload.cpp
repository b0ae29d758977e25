/*
 * Chooses the bytes, file name and media type of a bundle upload together, so they agree whichever
 * form is sent.
 */
#include "transfer/bundle_upload.hpp"

#include "util/gzip.hpp"

namespace vq::transfer {

namespace {
constexpr const char* kCompressFailed = "번들 압축 실패: ";
constexpr const char* kFinishFailed = "번들 압축 완료 실패: ";
}  // namespace

BundleUploadBody build_bundle_upload_body(std::string bundle) {
  if (bundle.size() >= kBundleCompressFromBytes) {
    std::string gz;
    try {
      gz = gzip::compress(bundle);
    } catch (const gzip::CompressError& e) {
      throw Error((e.finishing() ? kFinishFailed : kCompressFailed) + std::string(e.what()));
    }
    // The bundle has not been moved from yet, so the plain return below still has it whole.
    if (gz.size() < bundle.size()) return {std::move(gz), "bundle.json.gz", "application/gzip"};
  }
  return {std::move(bundle), "bundle.json", "application/json"};
}

}  // namespace vq::transfer
