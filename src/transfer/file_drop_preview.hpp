#pragma once
// The 3D preview of a dropped CAD file: a connected plug-in that can read the
// format opens it, selects what it created, exports that as a mesh bundle and
// removes it again. A failed conversion only costs the preview.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cad/bridge.hpp"
#include "transfer/bundle_upload.hpp"
#include "transfer/file_drop_intake.hpp"
#include "util/json.hpp"

namespace vq::transfer {

inline constexpr std::string_view kPreviewReady = "ready";
inline constexpr std::string_view kPreviewCadNotConnected = "cad_not_connected";
inline constexpr std::string_view kPreviewUnsupportedFormat = "unsupported_format";
inline constexpr std::string_view kPreviewConversionFailed = "conversion_failed";

struct DropPreview {
  std::string status;                          // one of the four texts above
  std::optional<BundleUploadBody> mesh_bundle;  // exactly when "ready"
};

// Picks the first connected conversion host and converts; throws vq::Error
// only when the bundle's upload body cannot be made.
awaitable<DropPreview> prepare_drop_preview(cad::CadBridgePtr bridge, const DropFormat& format,
                                            const DroppedFile& file, std::string local_node_id);

// The bundle bytes, or vq::Error with what went wrong. Once the import was
// attempted, everything it created in CAD and in the staging folder is
// removed before this returns, whatever the outcome.
awaitable<std::string> convert_dropped_file(cad::CadBridgePtr bridge, const DropFormat& format,
                                            const DroppedFile& file, std::string local_node_id, std::string host);

json::value build_drop_export_params(std::string bundle_path);
// The reply's "error" text, then "/result/error", else `fallback`.
std::string read_cad_reply_error(const json::value& reply, std::string_view fallback);
// The ids an import reports under "/result/targetIds", "/result/objectIds",
// "targetIds" or "objectIds": the first list that yields any.
std::vector<std::string> read_created_object_ids(const json::value& reply);
// Removes the temporary copy (when there is one) and the bundle file;
// failures ignored. Blocking.
void remove_drop_conversion_files(const std::optional<std::filesystem::path>& temporary_copy,
                                  const std::filesystem::path& bundle_file);

}  // namespace vq::transfer
