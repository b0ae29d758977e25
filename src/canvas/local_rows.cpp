#include "canvas/local_rows.hpp"

namespace vq::canvas {

awaitable<void> delete_local_row(StudioDb& db, LocalTable table, std::string id) {
  // A constant statement per table: nothing of the caller reaches the SQL text.
  const char* sql = table == LocalTable::groups ? "DELETE FROM workshare_groups WHERE id = ?1"
                                                : "DELETE FROM workshare_notes WHERE id = ?1";
  auto job = [sql, id = std::move(id)](Connection& conn) { conn.prepare(sql).bind(1, id).exec(); };
  co_await db.run(job);
}

}  // namespace vq::canvas
