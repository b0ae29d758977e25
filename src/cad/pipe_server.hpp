#pragma once
// The local-socket transport of one platform, standing in for the named pipe:
// a Unix socket "velqor-v1-cad-<platform>" in a private folder, every peer's
// uid checked, and little-endian length-prefixed frames with a small limit
// until the plug-in has authenticated.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/app.hpp"
#include "cad/bridge.hpp"
#include "platform/local_socket.hpp"

namespace vq::cad {

inline constexpr std::uint32_t kCadPipeMaxBeforeAuth = 65536;
inline constexpr std::uint32_t kCadPipeMaxFrame = 52428800;
inline constexpr std::size_t kCadPipeReadChunk = 65536;
inline constexpr std::string_view kCadPipeRefused =
    "secure named-pipe DACL is unavailable; insecure pipe fallback refused (loopback WebSocket remains available)";
inline constexpr std::string_view kCadPipeCreateFailed = "secured named-pipe creation failed; insecure fallback refused: ";

// The protection every socket of a start shares: the checked private folder.
// Nothing when VELQOR_PIPE_DACL is "off" or no safe folder exists (one log
// line either way).
struct CadPipeSecurity {
  std::filesystem::path dir;
};
std::optional<CadPipeSecurity> build_cad_pipe_security();

// The full name of a platform's socket (for logs); the bare name without a folder.
std::string cad_pipe_full_name(const std::optional<CadPipeSecurity>& security, CadPlatform p);

using CadPipeListenerPtr = std::shared_ptr<platform::LocalListener>;

// The platform's listening socket, or the refusal text.
CadResult<CadPipeListenerPtr> create_cad_pipe_instance(const std::optional<CadPipeSecurity>& security, CadPlatform p);

// Runs until the bridge's shutdown signal or an accept failure, then closes
// the socket (its name goes with it).
awaitable<void> run_cad_pipe_accept_loop(CadPipeListenerPtr listener, AppPtr app, CadBridgePtr bridge, CadHubPtr hub);

}  // namespace vq::cad
