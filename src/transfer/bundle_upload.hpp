#pragma once
// The file part of a mesh bundle's artifact upload.
#include <string>

namespace vq::transfer {

inline constexpr std::size_t kBundleCompressFromBytes = 16'384;

struct BundleUploadBody {
  std::string bytes;
  std::string file_name;   // "bundle.json" or "bundle.json.gz"
  std::string media_type;  // "application/json" or "application/gzip"
};

// Small bundles go as they are; larger ones as gzip when that is shorter.
// Throws vq::Error with the user text when compressing fails.
BundleUploadBody build_bundle_upload_body(std::string bundle);

}  // namespace vq::transfer
