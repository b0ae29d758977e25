#pragma once
// Version graph edits of a workshare project: restore a version, delete one,
// and create a merge node over 2 to 8 parent versions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "util/json.hpp"

namespace vq::transfer {

inline constexpr std::size_t kMaxVersionTitleScalars = 120;

// Absent stays absent; otherwise trimmed (White_Space) and cut to its first
// 120 scalars. The result may be empty; callers decide what that means.
std::optional<std::string> normalize_version_title(const std::optional<std::string>& title);

struct MergeArgs {
  std::string model_id;
  std::optional<std::string> title;
  std::vector<std::string> parent_ids;
  std::optional<std::string> source_platform;
  std::optional<double> x, y;
};

// Checks the model and parent ids (count first) and builds the request body;
// throws the check's text.
json::value build_merge_body(const MergeArgs& a);

void register_version_commands(CommandTable& t);

}  // namespace vq::transfer
