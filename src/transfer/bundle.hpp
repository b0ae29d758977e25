#pragma once
#include <filesystem>
#include <string>

#include "util/json.hpp"

namespace vq {

// The bundle bytes of a plug-in's export reply, in whichever form it answered:
// inline object, Base64 gzip text, a file it wrote beside the requested path,
// the result object itself, or the requested file. Blocking.
std::string read_cad_export_bundle(const json::value& reply, const std::filesystem::path& requested_bundle_path);

}  // namespace vq
