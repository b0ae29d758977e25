/*
 * Takes bytes from a proposed name to a file on disk. save_bytes_with_dialog chains the steps: a
 * request derived from the default name, the dialog, then the write, and it stops without writing
 * when no path is chosen. Both the dialog and the write go through run_blocking.
 * sanitize_file_name stands apart from that chain, so a caller applies it to a name beforehand.
 */
#include "transfer/saved_file.hpp"

#include <cstring>

#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vq {

namespace {
// Counts code points, not bytes: 120 Hangul syllables take 360 bytes in UTF-8.
constexpr std::size_t kMaxNameScalars = 120;

bool reserved(char32_t cp) {
  switch (cp) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|': return true;
    default: return text::is_control(cp);
  }
}
}  // namespace

json::value SavedFile::to_json() const { return json::object{{"savedPath", saved_path}, {"bytes", bytes}}; }

std::string sanitize_file_name(std::string_view proposed, std::string_view fallback) {
  // Made valid UTF-8 first, so the loop can step by whole code points and copy each kept one's
  // bytes i to j unchanged. "..a/b:c.dwg." keeps "..abc.dwg." and ends as "abc.dwg".
  std::string input = text::lossy_utf8(proposed);
  std::string kept;
  std::size_t i = 0;
  while (i < input.size()) {
    std::size_t j = i;
    if (!reserved(text::next_scalar(input, j))) kept.append(input, i, j - i);
    i = j;
  }
  std::string_view rest = text::trim(kept);
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (rest.empty()) return std::string(fallback);
  return std::string(text::cut_scalars(rest, kMaxNameScalars));
}

platform::SaveDialogRequest save_dialog_request(std::string_view default_name) {
  std::string_view component = default_name;
  if (auto slash = component.find_last_of("/\\"); slash != std::string_view::npos)
    component = component.substr(slash + 1);
  std::string ext = "dat";
  auto dot = component.rfind('.');
  // A lone leading dot is not an extension: ".dwg" stays "dat", while "plan.tar.gz" gives "gz"
  // with label "GZ".
  if (component != ".." && dot != std::string_view::npos && !(dot == 0 && component.find('.', 1) == std::string_view::npos))
    ext = std::string(component.substr(dot + 1));
  std::string label = ext;
  for (auto& c : label)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The name goes out whole, folder part included; only the extension search used the last
  // component.
  return {std::string(default_name), label, ext};
}

awaitable<std::optional<std::filesystem::path>> show_save_dialog(App& app, std::string default_name) {
  co_return co_await show_save_dialog(app, save_dialog_request(default_name));
}

awaitable<std::optional<std::filesystem::path>> show_save_dialog(App& app, platform::SaveDialogRequest request) {
  auto dialog = app.try_state<platform::SaveDialog>();
  if (!dialog) throw Error("save dialog is not available");
  auto job = [dialog, request] { return dialog->choose(request); };
  co_return co_await run_blocking(job);
}

awaitable<std::string> write_saved_file(std::filesystem::path path, std::string bytes) {
  auto job = [path, data = std::move(bytes)] {
    try {
      // A new file is 0644; a replaced one keeps its permission bits.
      fs::atomic_write(path, data, fs::WriteOptions{0644, true, {}});
    } catch (const fs::WriteError& e) {
      // Only write errors gain the prefix and the system's reason; other exceptions pass through
      // as they are.
      throw Error(std::string(kSaveFailedPrefix) + std::strerror(e.code()));
    }
    // A path may hold bytes that are not UTF-8, and this text ends up in JSON.
    return text::lossy_utf8(path.string());
  };
  co_return co_await run_blocking(job);
}

awaitable<std::optional<SavedFile>> save_bytes_with_dialog(App& app, std::string default_name, std::string bytes) {
  auto path = co_await show_save_dialog(app, std::move(default_name));
  if (!path) co_return std::nullopt;
  // Taken before the move below, after which the string's size can no longer be relied on.
  std::uint64_t size = bytes.size();
  auto saved = co_await write_saved_file(*path, std::move(bytes));
  co_return SavedFile{std::move(saved), size};
}

}  // namespace vq
