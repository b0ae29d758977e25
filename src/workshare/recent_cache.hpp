#pragma once
// workshare_recent_projects: the local copy of each account's project list
// (without the modeling library), kept current between listings by the
// project commands. Every row is one account's, and every operation here
// reads and writes the rows of the account it is given only. Every
// operation runs on a database job under the StudioDb mutex and throws
// DbError on failure. The preview columns belong to the version graph and
// thumbnails and are never written here.
#include <optional>
#include <string>
#include <string_view>

#include "app/db.hpp"
#include "util/json.hpp"

namespace vq::workshare {

struct RecentProjectRow {
  std::string id;
  std::string name;
  std::string updated_at;
  std::optional<std::string> thumbnail_url;
};

// The row of one project object (a list summary or a back-end record);
// nothing when it has no valid "id". `write_time` stands in for a missing
// or unusable time.
std::optional<RecentProjectRow> recent_project_row(const json::value& project, std::string_view write_time);

// Makes the table hold exactly the rows of the given items (an array, or an
// object with a list by the project-list envelope), in one transaction; on
// failure the table stays as it was.
void replace_recent_projects_cache(AccountRows& rows, const json::value& summaries, std::string_view write_time);
// Writes the row of one project; a value that gives no row writes nothing.
void upsert_recent_project(AccountRows& rows, const json::value& project, std::string_view write_time);
// A rename the back end confirmed without a record: the row of `project_id`
// gets the new name and the write time; its thumbnail stays as it was.
void rename_recent_project(AccountRows& rows, std::string_view project_id, std::string_view name,
                           std::string_view write_time);
// Removes that project's row; a missing row is no error.
void delete_recent_project(AccountRows& rows, std::string_view project_id);

}  // namespace vq::workshare
