/*
 * Turns a layer-session draft into the JSON body of a save; ids and platform are checked before
 * any text is cleaned, and the first failure throws, so no partial body is returned.
 */
#include "canvas/layer_sessions.hpp"

#include "api/send_mode.hpp"
#include "cad/platform.hpp"
#include "canvas/layer_payload.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::canvas {

json::object build_layer_session_body(const LayerSessionDraft& d) {
  api::validate_project_id(d.project_id);
  if (d.id) api::validate_project_id(*d.id);
  auto platform = cad::parse_cad_platform_ignore_case(text::trim(d.platform));
  if (!platform) throw Error(std::string(kLayerSessionPlatformUnsupported));
  auto name = normalize_layer_text(d.name, kLayerSessionNameMax);
  if (name.empty()) throw Error(std::string(kLayerSessionNameRequired));
  std::optional<std::string> document;
  if (d.document_name) {
    // A document name that cleans down to nothing counts as absent and its key is left out,
    // whereas an empty name fails.
    auto cleaned = normalize_layer_text(*d.document_name, kLayerSessionDocumentNameMax);
    if (!cleaned.empty()) document = std::move(cleaned);
  }
  auto payload = normalize_layer_session_payload(d.payload);
  // Throwing here guarantees that the std::get below finds the document.
  if (auto* failure = std::get_if<std::string>(&payload)) throw Error(*failure);
  json::object body{{"platform", std::string(cad::cad_platform_name(*platform))},
                    {"name", std::move(name)},
                    {"payload", std::move(std::get<LayerSessionPayload>(payload))}};
  if (document) body["documentName"] = std::move(*document);
  return body;
}

}  // namespace vq::canvas
