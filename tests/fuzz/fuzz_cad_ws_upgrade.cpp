// The WebSocket upgrade decision on request bytes arriving in chunks, as the
// connection reads them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cad/ws_handshake.hpp"

// Feeds a growing request to one parser in steps of 1 to 256 bytes, set by the first input byte,
// until the decision is no longer incomplete.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Kind = vq::cad::CadUpgradeDecision::Kind;
  if (size < 1) return 0;
  std::size_t step = 1 + data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  vq::cad::CadUpgradeParser parser;
  std::string seen;
  while (!rest.empty()) {
    auto chunk = rest.substr(0, step);
    rest.remove_prefix(chunk.size());
    seen.append(chunk);
    auto d = vq::cad::decide_cad_upgrade(parser, seen, "fuzz-session-token");
    if (d.kind == Kind::incomplete) continue;
    // An accepted head must end within the bytes received so far, since whatever follows it
    // belongs to the connection.
    if (d.kind == Kind::accept && (d.head_size == 0 || d.head_size > seen.size())) std::abort();
    break;
  }
  return 0;
}
