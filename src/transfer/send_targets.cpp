/*
 * Keeps one list of target ids per platform and key in the workshare_send_targets table. Both
 * functions wrap their SQL in a callable and hand it to StudioDb::run, which supplies the
 * connection. A load returns the text of the latest store for the same pair.
 */
#include "transfer/send_targets.hpp"

namespace vq::transfer {

namespace {

constexpr const char* kLoad =
    "SELECT target_ids FROM workshare_send_targets\n"
    "         WHERE platform = ?1 AND artifact_id = ?2";
// A second store for the pair overwrites the row instead of failing, which needs a unique
// constraint over both conflict columns.
constexpr const char* kStore =
    "INSERT INTO workshare_send_targets (platform, artifact_id, target_ids, updated_at)\n"
    "         VALUES (?1, ?2, ?3, ?4)\n"
    "         ON CONFLICT(platform, artifact_id) DO UPDATE SET\n"
    "           target_ids = excluded.target_ids,\n"
    "           updated_at = excluded.updated_at";

}  // namespace

awaitable<std::optional<std::string>> load_send_targets(StudioDb& db, std::string platform, std::string key) {
  // The callable owns its strings, and as a named local it outlives the awaited run.
  auto load = [platform = std::move(platform), key = std::move(key)](Connection& c) -> std::optional<std::string> {
    auto st = c.prepare(kLoad);
    st.bind(1, platform).bind(2, key);
    if (!st.step()) return std::nullopt;
    return st.text(0);
  };
  co_return co_await db.run(load);
}

awaitable<void> store_send_targets(StudioDb& db, std::string platform, std::string key, std::string target_ids,
                                   std::string updated_at) {
  auto store = [platform = std::move(platform), key = std::move(key), ids = std::move(target_ids),
                at = std::move(updated_at)](Connection& c) {
    c.prepare(kStore).bind(1, platform).bind(2, key).bind(3, ids).bind(4, at).exec();
  };
  co_await db.run(store);
}

}  // namespace vq::transfer
