#pragma once
// What both transports do with an accepted connection once it carries
// frames: make its queues and close signal, run the reader and the writer,
// run the session, and tear down in order (writer ended, reader stopped).
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "cad/bridge.hpp"

namespace vq::cad {

struct CadLinkTasks {
  std::function<awaitable<void>(CadOutReceiver out, CadSignal close)> writer;
  std::function<awaitable<void>(CadInSender in, CadSignal close, std::string client_id)> reader;
  // Asked by the session once the token is right (see CadSessionIo::admit).
  std::function<bool()> admit = {};
};

// `kind` names the transport in "[cad] {} plugin connected ({}): {}";
// `authenticated` is raised by the session (nullptr when the transport has
// one frame limit).
awaitable<void> run_cad_link(AppPtr app, CadBridgePtr bridge, CadHubPtr hub, std::string kind,
                             std::shared_ptr<std::atomic<bool>> authenticated, CadLinkTasks tasks);

// Logs what escaped a connection's task.
void log_cad_task_failure(std::exception_ptr e);

}  // namespace vq::cad
