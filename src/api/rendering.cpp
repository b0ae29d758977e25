/*
 * Builds the bodies of three image requests and sends each as an authorized POST. A request_*
 * coroutine gets its call from render_call, attaches a multipart form or a JSON object made by the
 * matching builder, and hands it to api_json, which sends it and parses the answer. The request
 * structs are taken by reference, so they must stay alive until the coroutine has run.
 */
#include "api/rendering.hpp"

#include <chrono>

#include "api/chat.hpp"

namespace vq::api {

namespace {

using namespace std::chrono_literals;

// Setting detail has two effects in api_send: the body of a failed answer is read, and the text
// this function makes of it is appended to the status message.
ApiCall render_call(std::string path, std::string operation, std::string token, std::chrono::milliseconds limit) {
  ApiCall call("POST", std::move(path), std::move(operation));
  call.auth(std::move(token)).time_out(limit);
  call.detail = credit_checked_detail;
  return call;
}

}  // namespace

std::vector<MultipartPart> prompt_enhancement_form(const PromptEnhancementRequest& r) {
  std::vector<MultipartPart> parts;
  parts.push_back(MultipartPart::text("prompt", r.prompt));
  parts.push_back(MultipartPart::text("hasCurrentView", r.has_current_view ? "true" : "false"));
  parts.push_back(MultipartPart::text("hasMask", r.has_mask ? "true" : "false"));
  // The count comes from its own field and not from images.size(), so the caller has to keep the
  // two in step.
  parts.push_back(MultipartPart::text("referenceImageCount", std::to_string(r.reference_image_count)));
  parts.push_back(MultipartPart::text("personalize", "true"));
  parts.push_back(MultipartPart::text("language", r.language));
  parts.push_back(MultipartPart::text("referenceIntent", "auto"));
  if (r.current_view_image) parts.push_back(MultipartPart::text("currentViewImage", *r.current_view_image));
  // Two images give two parts that are both named "images", in the order of the vector.
  for (const auto& image : r.images) parts.push_back(MultipartPart::text("images", image));
  return parts;
}

json::object render_prompt_plan_json(const RenderPromptPlanRequest& r) {
  json::object o;
  o["prompt"] = r.prompt;
  o["image"] = r.image;
  o["selectionGuideImage"] = r.selection_guide_image;
  if (r.selection_description) o["selectionDescription"] = *r.selection_description;
  else o["selectionDescription"] = nullptr;
  o["editIntent"] = r.edit_intent;
  return o;
}

json::object render_request_json(const RenderRequestBody& r) {
  json::object o;
  o["prompt"] = r.prompt;
  o["aspectRatio"] = r.aspect_ratio;
  o["image"] = r.image;
  // Unlike the plan request, an absent option here leaves its key out altogether.
  if (r.model) o["model"] = *r.model;
  if (r.mask) o["mask"] = *r.mask;
  if (r.selection_guide_image) o["selectionGuideImage"] = *r.selection_guide_image;
  return o;
}

awaitable<json::value> request_reference_strategy(const ApiClient& api, std::string token,
                                                  const PromptEnhancementRequest& r) {
  auto call = render_call("/prompt-enhancements", "프롬프트 강화", std::move(token), 60s);
  call.form(prompt_enhancement_form(r));
  co_return co_await api_json(api, std::move(call));
}

awaitable<json::value> request_render_prompt_plan(const ApiClient& api, std::string token,
                                                  const RenderPromptPlanRequest& r) {
  auto call = render_call("/ai-proxy/render/prompt-plan", "렌더링 프롬프트 해석", std::move(token), 90s);
  call.body(render_prompt_plan_json(r));
  co_return co_await api_json(api, std::move(call));
}

awaitable<json::value> request_render_image(const ApiClient& api, std::string token, const RenderRequestBody& r) {
  auto call = render_call("/ai-proxy/render", "렌더링", std::move(token), 180s);
  call.body(render_request_json(r));
  co_return co_await api_json(api, std::move(call));
}

}  // namespace vq::api
