#pragma once
// Render sources: uploaded images and CAD captures stored as history nodes
// without being rendered.
#include <filesystem>
#include <optional>
#include <string>

#include "app/db.hpp"
#include "rendering/store.hpp"
#include "util/json.hpp"

namespace vq::rendering {

inline constexpr std::size_t kMaxSourceTitleChars = 160;
inline constexpr std::size_t kMaxViewStateBytes = 32000;

inline constexpr const char* kSourceNotDataUrl = "소스 이미지는 data:image URL이어야 합니다";
inline constexpr const char* kBadViewState = "뷰 상태 형식이 올바르지 않습니다";
inline constexpr const char* kViewStateTooLarge = "뷰 상태가 너무 큽니다";

// The view state that came with an image as compact JSON text: nothing when
// absent (JSON null included), an object of at most 32,000 bytes otherwise.
// Throws vq::Error with the refusal texts above.
std::optional<std::string> serialize_render_view_state(const std::optional<json::value>& view_state);

// What a source command hands its blocking task.
struct RenderSourceJob {
  std::string payload;  // Base64 text of the image
  std::filesystem::path images_dir;
  std::filesystem::path image_path;
  std::filesystem::path view_path;
  std::optional<std::string> view_state;
  AccountHandle account;  // whose node it is
  RenderHistoryItem item;
};

// Decodes the payload, writes <id>.png (the bytes as they are) and, with a
// view state, <id>.view.json, then stores the node. When a write or the
// insert fails the files written here are removed again. Blocking.
void save_render_source_image(StudioDb& db, const RenderSourceJob& job);

}  // namespace vq::rendering
