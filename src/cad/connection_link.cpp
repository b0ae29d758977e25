/*
 * Runs one plug-in connection from queue creation to teardown. The reader and the writer are
 * spawned as separate tasks, joined to the session by two bounded queues and a shared close
 * signal. The session is awaited here, and its end starts the teardown, which waits for both
 * tasks.
 */
#include "cad/connection_link.hpp"

#include "cad/session.hpp"
#include "util/crypto.hpp"
#include "util/log.hpp"

namespace vq::cad {

namespace {
// Runs `task` and raises `done` when it ends, however it ends.
void spawn_tracked(asio::any_io_executor ex, awaitable<void> task, std::shared_ptr<CancelSignal> done) {
  asio::co_spawn(ex, std::move(task), [done](std::exception_ptr e) {
    // Raised for a normal end and for an exception alike; otherwise the waits in run_cad_link
    // would hang after a failed task.
    done->cancel();
    log_cad_task_failure(e);
  });
}
}  // namespace

void log_cad_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (...) {
    log::f("[cad] connection task failed: {}", current_exception_text());
  }
}

awaitable<void> run_cad_link(AppPtr app, CadBridgePtr bridge, CadHubPtr hub, std::string kind,
                             std::shared_ptr<std::atomic<bool>> authenticated, CadLinkTasks tasks) {
  auto ex = co_await asio::this_coro::executor;
  auto client_id = crypto::uuid_v4();
  auto [out_tx, out_rx] = make_queue<CadOutItem>(ex, kCadOutgoingCapacity);
  auto [in_tx, in_rx] = make_queue<std::string>(ex, kCadIncomingCapacity);
  auto close = std::make_shared<CancelSignal>(ex);
  auto writer_done = std::make_shared<CancelSignal>(ex);
  auto reader_done = std::make_shared<CancelSignal>(ex);
  spawn_tracked(ex, tasks.writer(std::move(out_rx), close), writer_done);
  spawn_tracked(ex, tasks.reader(std::move(in_tx), close, client_id), reader_done);
  log::f("[cad] {} plugin connected ({}): {}", hub->name(), kind, client_id);

  // The session is made outside the co_await: a temporary argument inside
  // one is mishandled by GCC 12.
  auto session = run_cad_session(app, client_id, bridge, hub,
                                 CadSessionIo{out_tx, std::move(in_rx), close, authenticated, std::move(tasks.admit)});
  // Gives up this function's own sender, so that it does not hold on to the outgoing queue while
  // the session runs.
  out_tx.reset();
  try {
    co_await std::move(session);
  } catch (const std::exception& e) {
    log::f("[cad] {} session failed: {}", hub->name(), e.what());
  }
  co_await writer_done->wait();
  // Raised only after the writer has ended, so that this call cannot cut its last frames short;
  // the reader holds the same signal and is waited for next.
  close->cancel();
  co_await reader_done->wait();
}

}  // namespace vq::cad
