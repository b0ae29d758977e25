#pragma once
// `rendering_generate`: a source image and a prompt, with an optional painted
// mask and reference images, rendered by the image service and kept as a new
// node of the render history; and `rendering_capture`, the CAD view a render
// starts from.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "app/db.hpp"
#include "rendering/mask.hpp"
#include "rendering/store.hpp"

namespace vq::rendering {

enum class RenderMode { plain, edit_mask, selection_guide };

// The text sent to the image service: the planned prompt alone without a
// selection, else followed by the instructions of the mode and edit intent.
std::string compose_render_prompt(std::string_view planned, RenderMode mode, EditIntent intent,
                                  std::string_view selection_description);

// The storing step of a render: what it writes and the row it inserts.
struct StoreJob {
  std::string rendered_payload;  // Base64
  std::string source_bytes;
  std::filesystem::path images_dir;
  std::optional<std::string> view_state;
  AccountHandle account;   // whose node it is
  RenderHistoryItem item;  // id proposed; image_path set once the id is final
};

// Decodes the rendered image and refuses one past the app's pixel bound or
// of no readable size, picks an id no stored item has, writes the files
// exclusively and inserts the row. Any failure removes every file this
// call wrote, a half-written one included, as no row refers to them.
// Blocking.
void store_render(StudioDb& db, StoreJob& job);

void register_render_generation_commands(CommandTable& t);

}  // namespace vq::rendering
