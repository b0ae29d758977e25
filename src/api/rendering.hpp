#pragma once
// The image service's three render requests: the reference-image strategy,
// the prompt plan of a selection edit, and the render itself. Each answers
// the service's JSON value as it is, or throws vq::Error with the failure
// text ("CREDIT_INSUFFICIENT:<n>" for an exhausted balance).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"

namespace vq::api {

struct PromptEnhancementRequest {
  std::string prompt;
  bool has_current_view = false;
  bool has_mask = false;
  std::uint32_t reference_image_count = 0;
  std::string language;
  std::optional<std::string> current_view_image;
  std::vector<std::string> images;
};

struct RenderPromptPlanRequest {
  std::string prompt;
  std::string image;
  std::string selection_guide_image;
  std::optional<std::string> selection_description;
  std::string edit_intent;
};

struct RenderRequestBody {
  std::string prompt;
  std::string aspect_ratio;
  std::string image;
  std::optional<std::string> model;
  std::optional<std::string> mask;
  std::optional<std::string> selection_guide_image;
};

// The multipart fields in their order; `currentViewImage` only with a view
// image, one `images` field per reference image.
std::vector<MultipartPart> prompt_enhancement_form(const PromptEnhancementRequest& r);
json::object render_prompt_plan_json(const RenderPromptPlanRequest& r);
// `model`, `mask` and `selectionGuideImage` only when given.
json::object render_request_json(const RenderRequestBody& r);

// POST /prompt-enhancements, 60 s.
awaitable<json::value> request_reference_strategy(const ApiClient& api, std::string token,
                                                  const PromptEnhancementRequest& r);
// POST /ai-proxy/render/prompt-plan, 90 s.
awaitable<json::value> request_render_prompt_plan(const ApiClient& api, std::string token,
                                                  const RenderPromptPlanRequest& r);
// POST /ai-proxy/render, 180 s.
awaitable<json::value> request_render_image(const ApiClient& api, std::string token, const RenderRequestBody& r);

}  // namespace vq::api
