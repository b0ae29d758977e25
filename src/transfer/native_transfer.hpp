#pragma once
// The rules that guard a native CAD file going into a CAD program.
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vq {

bool is_dwg_family(std::string_view platform);
// The platform whose native file may go to `target`, if any.
std::optional<std::string> select_sidecar_platform(std::string_view source, std::string_view target);
// Each throws vq::Error with the user text when the plug-in's report falls short.
void require_native_transfer_integrity(std::string_view source, std::string_view target, const json::value& probe);
void verify_native_import_count(std::string_view source, std::string_view target, const json::value& reply);

}  // namespace vq
