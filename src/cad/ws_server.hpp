#pragma once
// The loopback WebSocket transport of one platform: the accept loop with its
// connection limit, the upgrade with the session-token check, and the reader
// and writer that move frames between the socket and the session.
#include <cstddef>

#include "app/app.hpp"
#include "cad/bridge.hpp"

namespace vq::cad {

inline constexpr std::size_t kCadWsMaxMessage = 52428800;
inline constexpr std::size_t kCadWsWriteBuffer = 131072;
inline constexpr std::size_t kCadWsMaxOutgoing = kCadWsMaxMessage + kCadWsWriteBuffer;
inline constexpr std::size_t kCadWsReadChunk = 8192;
// Connections of a port (and of a socket) that have shown the token.
inline constexpr std::size_t kCadConnectionLimit = 32;
// Connections that have not shown it yet; the oldest makes room for a newcomer.
inline constexpr std::size_t kCadWaitingLimit = 32;

// Runs until the bridge's shutdown signal or the first accept failure, then
// closes the listener. Running connections are left alone. It must run on a
// strand: connections that have not sent their whole upgrade yet share it.
awaitable<void> run_cad_ws_accept_loop(asio::ip::tcp::acceptor listener, AppPtr app, CadBridgePtr bridge,
                                       CadHubPtr hub);

// Marks a descriptor close-on-exec (children never inherit bridge sockets).
void set_cloexec(int fd);

}  // namespace vq::cad
