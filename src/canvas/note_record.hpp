#pragma once
// One shared note as the canvas screen receives it.
#include <optional>
#include <string>

namespace vq::canvas {

struct WorkshareNote {
  std::string id;
  std::string project_id;
  std::string body;
  double pos_x = 0;
  double pos_y = 0;
  double width = 208;
  double height = 132;
  std::string color = "teal";
  std::optional<std::string> image_data_url;
  std::optional<std::string> image_artifact_id;
  bool image_load_failed = false;
  std::optional<std::string> author;
  std::string updated_at;
};

}  // namespace vq::canvas
