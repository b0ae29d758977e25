#pragma once
// The user's project list as the back end answers it, and the project name.
#include <optional>
#include <string>
#include <string_view>

#include "app/pictures.hpp"
#include "util/json.hpp"

namespace vq::workshare {

// The hidden project the modeling library lives in; never listed.
inline constexpr std::string_view kModelingLibraryName = "모델링 라이브러리";
inline constexpr std::string_view kBadProjectName = "프로젝트 이름은 1~160자여야 합니다";

// The list inside a project-list answer: the answer itself when it is an
// array, else its first member of "items", "projects" and "data" that is an
// array (one present but of another kind is passed over); null when none.
json::array* project_list(json::value& answer);
const json::array* project_list(const json::value& answer);

// Removes, in place, every listed object whose "name" is exactly the
// modeling library's name; the rest keep their order.
void remove_modeling_library(json::value& answer);

// The picture values of a project record ("thumbnailUrl" and
// "thumbnail_url"), and of every listed project: what the page gets as the
// core's references (PictureService::to_refs), never the link or picture as
// it came. The project stays.
std::vector<json::value*> project_pictures(json::value& project);
std::vector<json::value*> listed_project_pictures(json::value& answer);
// Every listed picture that is no picture source (image::is_picture_source)
// set to null in place, the sources kept: what the cache reads first.
void drop_unfit_project_sources(json::value& answer);

// One list item as {id, name?, updatedAt?, thumbnailUrl?}; nothing when the
// item is no object or has no text "id" that trims to something. The picture
// is the first text of "thumbnailUrl" and "thumbnail_url", untrimmed, kept
// when the picture rule takes it.
std::optional<json::object> read_project_list_item(const json::value& item);
// The summaries of the answer's list, in order, unusable items skipped.
json::array read_project_summaries(const json::value& answer);

// The trimmed name, 1 to 160 characters; else throws kBadProjectName.
std::string validate_project_name(std::string_view name);

}  // namespace vq::workshare
