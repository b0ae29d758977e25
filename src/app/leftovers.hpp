#pragma once
// The start-up sweep of what a killed earlier process left in the app's own
// folders. Only what was last written before this process began is touched,
// so nothing this process writes, or a write under way, is ever removed.
#include <chrono>
#include <cstddef>

#include "app/db.hpp"

namespace vq {

// The moment file times are compared with: the clock the kernel stamps files
// with (the coarse one), so a file written after this is never older.
std::chrono::system_clock::time_point process_start_mark();

// Removes the atomic writer's temporary files written before `started` from
// the studio data folder and its sub-folders, the files of render items whose
// row never came, and the staged sets nobody finished that are older than a
// day. Returns how many files went. Blocking; takes the database lock.
std::size_t sweep_leftovers(StudioDb& db, std::chrono::system_clock::time_point started);

}  // namespace vq
