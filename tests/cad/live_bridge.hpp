#pragma once
// A started bridge (real listeners on a free port block, sockets in the
// temporary runtime folder) and raw clients for the transport tests.
#include <sys/stat.h>

#include "cad/shutdown.hpp"
#include "cad/start.hpp"
#include "cad_fixture.hpp"
#include "support/free_ports.hpp"
#include "util/fs.hpp"

namespace vq::test {

// The test timings over real sockets. A silent connection waits in the
// kernel for its first bytes 1 s (whole seconds; the tests open many).
inline cad::CadTimings live_cad_timings() {
  auto t = cad_test_timings();
  t.ws_first_bytes = 1s;
  return t;
}

struct LiveCadFixture : CadFixture {
  std::uint16_t base;

  explicit LiveCadFixture(cad::CadTimings t = live_cad_timings(), bool start = true)
      : LiveCadFixture(t, free_cad_port_base(), start) {}
  LiveCadFixture(cad::CadTimings t, std::uint16_t b, bool start) : CadFixture(t, b), base(b) {
    if (start) this->start();
  }
  void start() { app.run(cad::start_cad_bridge(app.app(), bridge)); }

  // Closes what is still connected so no connection outlives the runtime.
  ~LiveCadFixture() {
    app.run(cad::exit_cad_bridge(bridge));
    std::this_thread::sleep_for(100ms);
  }

  std::uint16_t port(cad::CadPlatform p) {
    auto guard = app.run(bridge->hub(p)->lock.lock());
    return bridge->hub(p)->port;
  }
  json::object bridge_json() { return json::parse(*fs::read_file(env.studio_dir() / "bridge.json")).as_object(); }
  std::unique_ptr<SimCadPlugin> ws(cad::CadPlatform p = cad::CadPlatform::autocad, SimCadOptions o = {}) {
    return SimCadPlugin::connect_ws(env.studio_dir(), p, std::move(o));
  }
  std::unique_ptr<SimCadPlugin> pipe(cad::CadPlatform p = cad::CadPlatform::autocad, SimCadOptions o = {}) {
    return SimCadPlugin::connect_pipe(env.studio_dir(), p, std::move(o));
  }
};

// A blocking TCP client that writes raw bytes and reads whatever comes back.
struct RawTcp {
  asio::io_context io;
  asio::ip::tcp::socket s{io};
  explicit RawTcp(std::uint16_t port) { s.connect({asio::ip::address_v4::loopback(), port}); }
  void write(std::string_view bytes) { asio::write(s, asio::buffer(bytes.data(), bytes.size())); }
  // Everything until the peer closes or `limit` passes.
  std::string read_all(std::chrono::milliseconds limit = 3s) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    s.non_blocking(true);
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      auto n = s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if (ec) break;
      out.append(buf, n);
    }
    return out;
  }
  // True when the peer closed within `limit` (bytes before the end are dropped).
  bool closed_within(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    s.non_blocking(true);
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      if (ec) return true;
    }
    return false;
  }
};

inline std::string upgrade_request(const std::vector<std::string>& fields, std::string_view version = "HTTP/1.1") {
  std::string r = "GET / " + std::string(version) + "\r\nHost: 127.0.0.1\r\n";
  for (auto& f : fields) r += f + "\r\n";
  return r + "\r\n";
}

inline std::vector<std::string> standard_upgrade_fields() {
  return {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
}

// One client frame (masked unless told otherwise).
inline std::string client_frame(std::uint8_t first, std::string_view payload, bool masked = true) {
  std::string f;
  f += static_cast<char>(first);
  std::uint8_t m = masked ? 0x80 : 0;
  auto len = payload.size();
  if (len < 126) {
    f += static_cast<char>(m | len);
  } else if (len <= 0xFFFF) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(len >> 8);
    f += static_cast<char>(len & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(len) >> (8 * i)) & 0xFF);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(key, 4);
  for (std::size_t i = 0; i < len; ++i) f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

}  // namespace vq::test
