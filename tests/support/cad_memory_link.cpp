#include "support/cad_memory_link.hpp"

#include <atomic>
#include <thread>

#include "cad/link_ops.hpp"
#include "cad/session.hpp"
#include "util/crypto.hpp"

namespace vq::test {

using namespace cad;
using namespace asio::experimental::awaitable_operators;

namespace {

std::atomic<int> g_live_tasks{0};

struct LiveTask {
  LiveTask() { ++g_live_tasks; }
  ~LiveTask() { --g_live_tasks; }
};

// Stamps and forwards messages until a close request, the close signal or the
// end of the queue, then raises the close signal like a transport writer.
awaitable<void> memory_writer(std::shared_ptr<CadOutReceiver> out, QueueSender<std::string> to_plugin,
                              CadSignal close) {
  for (;;) {
    if (close->cancelled()) break;
    auto r = co_await (close->wait() || out->pop());
    if (r.index() == 0) break;
    auto& item = std::get<1>(r);
    if (!item || std::holds_alternative<CadCloseRequest>(*item)) break;
    auto msg = std::get<CadMessage>(std::move(*item));
    msg.timestamp = bridge_timestamp_now();
    if (!co_await to_plugin.push(serialize_cad_message(msg))) break;
  }
  close->cancel();
}

// Forwards the plug-in's texts to the session until the close signal or the
// plug-in's end, like a transport reader.
awaitable<void> memory_reader(std::shared_ptr<QueueReceiver<std::string>> from_plugin, CadInSender to_session,
                              CadSignal close) {
  for (;;) {
    if (close->cancelled()) co_return;
    auto r = co_await (close->wait() || from_plugin->pop());
    if (r.index() == 0) co_return;
    auto& text = std::get<1>(r);
    if (!text || !co_await to_session.push(std::move(*text))) co_return;
  }
}

}  // namespace

CadMemoryLink open_cad_memory_link(AppPtr app, CadBridgePtr bridge, CadPlatform platform) {
  // One strand per link, as a transport's connection has: the reader's and the
  // writer's races (a close against a pop) end in one place, never on two
  // threads at once.
  auto ex = make_cad_link_strand(bridge->executor());
  auto [out_tx, out_rx] = make_queue<CadOutItem>(ex, kCadOutgoingCapacity);
  auto [in_tx, in_rx] = make_queue<std::string>(ex, kCadIncomingCapacity);
  auto [to_plugin_tx, to_plugin_rx] = make_queue<std::string>(ex, 1 << 16);
  auto [from_plugin_tx, from_plugin_rx] = make_queue<std::string>(ex, 1 << 16);
  auto close = std::make_shared<CancelSignal>(ex);
  CadMemoryLink link{crypto::uuid_v4(), std::move(to_plugin_rx), std::move(from_plugin_tx)};

  auto writer_done = std::make_shared<CancelSignal>(ex);
  spawn(ex, [out = std::make_shared<CadOutReceiver>(std::move(out_rx)), tx = std::move(to_plugin_tx), close,
             writer_done, live = std::make_shared<LiveTask>()]() mutable -> awaitable<void> {
    co_await memory_writer(out, std::move(tx), close);
    writer_done->cancel();
  });
  spawn(ex, [rx = std::make_shared<QueueReceiver<std::string>>(std::move(from_plugin_rx)), tx = std::move(in_tx),
             close, live = std::make_shared<LiveTask>()]() mutable -> awaitable<void> {
    co_await memory_reader(rx, std::move(tx), close);
  });
  spawn(ex, [app, bridge, hub = bridge->hub(platform), id = link.client_id, out_tx = std::move(out_tx),
             in_rx = std::make_shared<CadInReceiver>(std::move(in_rx)), close, writer_done,
             live = std::make_shared<LiveTask>()]() mutable -> awaitable<void> {
    auto session = run_cad_session(app, id, bridge, hub, CadSessionIo{out_tx, std::move(*in_rx), close, nullptr});
    out_tx.reset();
    co_await std::move(session);
    co_await writer_done->wait();
  });
  return link;
}

bool wait_cad_memory_links_idle(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (g_live_tasks.load() > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vq::test
