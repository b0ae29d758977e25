#pragma once
// A CAD plug-in as another team would write it from the bridge's published
// protocol alone: it finds the bridge in bridge.json, connects over the
// loopback WebSocket with the session header, authenticates, reports its
// drawing, answers pings, and answers "query-layers" with the layer listing
// the protocol describes ({"items": [...], "count": n} under "result"). It
// shares no code with the project's simulated plug-in, so a reading of the
// protocol that only our own fake follows shows up here.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq::protocol_peer {

struct PeerLayer {
  std::string name;
  bool visible = true;
  std::optional<bool> frozen;
  unsigned object_count = 0;
};

struct PeerDrawing {
  std::string name;
  std::string path;
  std::vector<PeerLayer> layers;
};

class ProtocolPlugin {
 public:
  // Connects as the AutoCAD plug-in of the studio whose data folder is given.
  ProtocolPlugin(const std::filesystem::path& studio_dir, PeerDrawing drawing);
  ~ProtocolPlugin();
  ProtocolPlugin(const ProtocolPlugin&) = delete;
  ProtocolPlugin& operator=(const ProtocolPlugin&) = delete;

  // Waits (up to the time given, only to end a hang) for "auth:success".
  bool wait_authenticated(int seconds = 60);
  // The tool names the bridge asked for, in order.
  std::vector<std::string> tools_asked() const;
  // Why the connection failed or ended early, when it did.
  std::string failure() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vq::protocol_peer
