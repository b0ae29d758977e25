#include "app/leftovers.hpp"

#include <time.h>

#include "community/prompt_images.hpp"
#include "rendering/critic_captures.hpp"
#include "rendering/store.hpp"
#include "transfer/receive.hpp"
#include "transfer/transfer_staging.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "workshare/graph.hpp"

namespace vq {

std::chrono::system_clock::time_point process_start_mark() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

std::size_t sweep_leftovers(StudioDb& db, std::chrono::system_clock::time_point started) {
  std::size_t removed = 0;
  try {
    const auto dir = rendering::studio_dir_or_fail();
    const auto [images, thumbs] = rendering::resolve_render_item_dirs();
    for (const auto& folder : {dir, rendering::resolve_critic_captures_dir(), dir / "project-thumbs",
                               workshare::workshare_thumbs_dir(), dir / community::kPromptImageFolder})
      removed += fs::sweep_temporary_files(folder, started);
    removed += rendering::sweep_render_leftovers(db, images, thumbs, started);
    removed += transfer::sweep_abandoned_staging(transfer::workshare_staging_root(),
                                                 started - transfer::kAbandonedStagingAge, started);
  } catch (const Error&) {
    // No application data folder: nothing was written there either.
  }
  return removed;
}

}  // namespace vq
