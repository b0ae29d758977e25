#pragma once
// Result files of DWG-family "execute-script" runs that answered early with
// `pending` true: wait for the file, read it, delete it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace vq::agent {

inline constexpr std::size_t kScriptResultMaxBytes = 65536;

struct ScriptResultOptions {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration poll_interval = std::chrono::milliseconds(250);
  // The approved folder; the user's private temporary folder when unset.
  std::optional<std::filesystem::path> approved_dir;
};

// One reading of the file.
struct ScriptResultRead {
  enum class Kind { not_finished, finished, failed };
  Kind kind = Kind::not_finished;
  json::object result;  // finished: pendingResolved .. output
  std::string error;    // failed
};

// Interprets the file's text (lines trimmed, blank lines skipped).
ScriptResultRead parse_script_result_text(std::string_view text);
// Checks the plug-in's `resultPath` and returns the file to read, or throws
// vq::Error with the refusal text. Touches no file but the folders.
std::filesystem::path validate_script_result_path(const json::value& result,
                                                  const std::optional<std::filesystem::path>& approved_dir);
// Blocking: one reading of a validated path (no links followed, regular
// files of this user only, at most the size limit plus one byte read).
ScriptResultRead read_script_result_file(const std::filesystem::path& path);
// Deletes the file on the blocking pool; failures are only logged.
awaitable<void> remove_script_result_file(std::filesystem::path path);

// For a pending DWG-family execute-script answer, waits for its result file
// and returns the final result; any other answer comes back unchanged.
// Failures throw vq::Error with their text.
awaitable<json::value> read_autocad_script_result(std::string platform, std::string tool, json::value result,
                                                  ScriptResultOptions options = {});

}  // namespace vq::agent
