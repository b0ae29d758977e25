#pragma once
// The native "save as" dialog. The desktop shell provides the GTK one; tests
// register a scripted one.
#include <filesystem>
#include <optional>
#include <string>

namespace vq::platform {

struct SaveDialogRequest {
  std::string default_name;   // preset file name
  std::string filter_label;   // e.g. "DWG"
  std::string extension;      // e.g. "dwg"
};

class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // Blocks until the user answers: the chosen path, or nothing when cancelled.
  virtual std::optional<std::filesystem::path> choose(const SaveDialogRequest& request) = 0;
};

}  // namespace vq::platform
