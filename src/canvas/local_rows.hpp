#pragma once
// The local tables of shared canvas records. The program never writes them;
// a delete without a project removes the local row by id.
#include <string>

#include "app/db.hpp"

namespace vq::canvas {

enum class LocalTable { groups, notes };

// Removes the row of that id, if any, in a blocking task under the database
// mutex; no row is no failure.
awaitable<void> delete_local_row(StudioDb& db, LocalTable table, std::string id);

}  // namespace vq::canvas
