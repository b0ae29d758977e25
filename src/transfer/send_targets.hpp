#pragma once
// The ids a transfer created, per platform and send-target key, so that a
// later replace-previous transfer can delete exactly those.
#include <optional>
#include <string>

#include "app/db.hpp"
#include "runtime/runtime.hpp"

namespace vq::transfer {

// The stored id list text, or nothing when the pair was never stored.
awaitable<std::optional<std::string>> load_send_targets(StudioDb& db, std::string platform, std::string key);
// Replaces the pair's list and time.
awaitable<void> store_send_targets(StudioDb& db, std::string platform, std::string key, std::string target_ids,
                                   std::string updated_at);

}  // namespace vq::transfer
