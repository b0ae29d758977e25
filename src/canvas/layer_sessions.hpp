#pragma once
// Layer sessions of a project: the save checks and the body that wraps the
// canonical payload. The server's records pass through unread.
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vq::canvas {

inline constexpr std::string_view kLayerSessionPlatformUnsupported = "지원하지 않는 레이어 세션 플랫폼입니다";
inline constexpr std::string_view kLayerSessionNameRequired = "레이어 세션 이름이 필요합니다";
inline constexpr std::size_t kLayerSessionNameMax = 80;
inline constexpr std::size_t kLayerSessionDocumentNameMax = 260;

struct LayerSessionDraft {
  std::optional<std::string> id;
  std::string project_id;
  std::string platform;
  std::string name;
  json::value payload;  // null included: the payload check answers it
  std::optional<std::string> document_name;
};

// Runs every save check in order (project id, id, platform, name, document
// name, payload) and builds {platform, name, payload[, documentName]};
// throws vq::Error with the first failure's text.
json::object build_layer_session_body(const LayerSessionDraft& draft);

}  // namespace vq::canvas
