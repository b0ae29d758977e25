#pragma once
// Saving bytes to a file the user picks, shared by the workspace and transfer commands.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "platform/save_dialog.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace vq {

// The failure text of a file that could not be written, before the cause.
inline constexpr std::string_view kSaveFailedPrefix = "파일 저장 실패: ";

struct SavedFile {
  std::string saved_path;
  std::uint64_t bytes = 0;
  json::value to_json() const;
};

// A name the file system accepts (control and reserved characters dropped,
// blanks and dots trimmed, 120 scalars at most), or `fallback` unchanged.
std::string sanitize_file_name(std::string_view proposed, std::string_view fallback);
// The dialog's filter for a default name: label "DWG", extension "dwg"; "DAT"/"dat" without one.
platform::SaveDialogRequest save_dialog_request(std::string_view default_name);

awaitable<std::optional<std::filesystem::path>> show_save_dialog(App& app, std::string default_name);
// The same with the dialog's name and filter given whole.
awaitable<std::optional<std::filesystem::path>> show_save_dialog(App& app, platform::SaveDialogRequest request);
// Writes through a temporary file in the chosen folder and renames it, so a
// failed write never destroys the file being replaced.
awaitable<std::string> write_saved_file(std::filesystem::path path, std::string bytes);
awaitable<std::optional<SavedFile>> save_bytes_with_dialog(App& app, std::string default_name, std::string bytes);

}  // namespace vq
