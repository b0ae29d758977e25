#pragma once
// The layer-session document the canvas sends: checked and rebuilt into one
// canonical form before anything reaches the workshare server.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "util/json.hpp"

namespace vq::canvas {

// Largest compact JSON text of a layer session, input and output alike.
inline constexpr std::size_t kLayerPayloadBudget = 262144;

// The canonical document: known keys only, in their wire order.
using LayerSessionPayload = json::object;

// Runs of control and white-space characters become one space; building stops
// at max characters; the ends are trimmed (so a leading run costs one of the
// max). The result may be empty.
std::string normalize_layer_text(std::string_view s, std::size_t max);

// Any JSON value in; the canonical document, or the first failure's text
// (Korean, shown to the user as it is).
std::variant<LayerSessionPayload, std::string> normalize_layer_session_payload(const json::value& payload);

}  // namespace vq::canvas
