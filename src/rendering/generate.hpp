#pragma once
// `rendering_generate`: a source image and a prompt, with an optional painted
// mask and reference images, rendered by the image service and kept as a new
// node of the render history; and `rendering_capture`, the CAD view a render
// starts from.
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "rendering/mask.hpp"

namespace vq::rendering {

enum class RenderMode { plain, edit_mask, selection_guide };

// The text sent to the image service: the planned prompt alone without a
// selection, else followed by the instructions of the mode and edit intent.
std::string compose_render_prompt(std::string_view planned, RenderMode mode, EditIntent intent,
                                  std::string_view selection_description);

void register_render_generation_commands(CommandTable& t);

}  // namespace vq::rendering
