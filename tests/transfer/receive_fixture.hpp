/*
 * Lets a test script the plug-in's export so that it writes real files where the command asked for
 * them, then look at the staging folder and the progress events. The bridge is started in SetUp
 * and stopped in TearDown, and a plug-in connects to the bridge that is current at that moment.
 * Events are read from a movable mark, so a test can leave out what its preparation produced.
 */
#pragma once
// A bridge with simulated plug-ins, the fake back end signed in, and the
// staging root of the receive direction, for the receive and publish tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "auth/auth_fixture.hpp"
#include "cad/cad_fixture.hpp"
#include "support/temp_env.hpp"
#include "transfer/bundle_text.hpp"
#include "transfer/receive.hpp"

namespace vq::test {

using namespace std::chrono_literals;
using Kind = CadToolScript::Kind;
namespace stdfs = std::filesystem;

inline constexpr const char* kProgress = "workshare:receive-progress";
inline const std::string kBundle = R"({"schemaVersion":"3.1","source":{"platform":"autocad"},"units":"mm","meshes":[]})";

// Equality and the stream operator let gtest compare whole lists of steps and print them readably
// when they differ.
struct Progress {
  std::string phase;
  int percent;
  bool operator==(const Progress&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Progress& p) { return o << p.phase << ' ' << p.percent; }

// What the simulated plug-in does with the files an export call names.
enum class Sidecar { written, not_written, folder };

// The constructor is implicit and has defaults, so {} means a written sidecar, no availability
// field and the standard bundle.
struct PluginExport {
  Sidecar sidecar;
  std::optional<json::value> available;  // result.nativeSidecarAvailable
  std::string bundle;
  std::string sidecar_bytes = "NATIVE";
  PluginExport(Sidecar s = Sidecar::written, std::optional<json::value> a = std::nullopt, std::string b = kBundle)
      : sidecar(s), available(std::move(a)), bundle(std::move(b)) {}
};

// The description is captured by value because the script runs later, when the plug-in gets the
// call, and the argument is gone by then. The bundle is written in every variant; only the sidecar
// varies.
inline CadToolScript exporting(PluginExport e) {
  return CadToolScript::computed_by([e](const json::object& params) {
    const std::string bundle_path(params.at("bundleFilePath").as_string());
    const std::string sidecar_path(params.at("nativeSidecarFilePath").as_string());
    write_text(bundle_path, e.bundle);
    if (e.sidecar == Sidecar::written) write_text(sidecar_path, e.sidecar_bytes);
    if (e.sidecar == Sidecar::folder) stdfs::create_directories(sidecar_path);
    json::object result{{"bundleFilePath", bundle_path}};
    // No value leaves the field out altogether, which is a different reply from an explicit false.
    if (e.available) result["nativeSidecarAvailable"] = *e.available;
    return json::object{{"success", true}, {"result", std::move(result)}};
  });
}

class WorkshareReceive : public AuthFixture {
 protected:
  void SetUp() override { start_bridge(1s); }
  void TearDown() override { stop_bridge(); }

  // Replaces two of the test timings and leaves the others as they are.
  void start_bridge(std::chrono::milliseconds tool_second,
                    std::chrono::milliseconds started_grace = cad_test_timings().started_grace) {
    cad::CadBridgeOptions o;
    o.timings = cad_test_timings();
    o.timings.tool_second = tool_second;
    o.timings.started_grace = started_grace;
    bridge = std::make_shared<cad::CadBridge>(app.runtime().executor(), "9.9.9", o);
    app.app()->manage(bridge);
  }
  // Cancels first and waits afterwards, because the bridge's work runs on the app's executor and
  // the app outlives only this step.
  void stop_bridge() {
    bridge->shutdown_signal->cancel();
    EXPECT_TRUE(wait_cad_memory_links_idle(5s));
    std::this_thread::sleep_for(20ms);
  }
  // The caller owns the plug-in, and it is gone when the pointer is. EXPECT is used because ASSERT
  // can't appear in a function that returns a value.
  std::unique_ptr<SimCadPlugin> plugin(cad::CadPlatform p) {
    auto pl = SimCadPlugin::connect_memory(app.app(), bridge, p);
    EXPECT_TRUE(pl->wait_authenticated());
    return pl;
  }
  stdfs::path root() const { return env.appdata() / "@velqor" / "workshare" / "send-mode-bundles"; }
  // Sorted because a directory iterator promises no order. A root that doesn't exist counts as
  // empty.
  std::vector<std::string> staged() const {
    std::vector<std::string> out;
    if (stdfs::exists(root()))
      for (auto& e : stdfs::directory_iterator(root())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Erases nothing: it moves the start for progress(), while progress_events() still counts from
  // the beginning.
  void clear_events() { mark = app.events().size(); }
  // Also checks that each payload begins with the given transfer id followed by the phase, so an
  // event of another transfer fails the test.
  std::vector<Progress> progress(const std::string& transfer_id = "t-1") const {
    std::vector<Progress> out;
    auto events = app.events();
    for (std::size_t i = mark; i < events.size(); ++i) {
      if (events[i].event != kProgress) continue;
      auto& o = events[i].payload.as_object();
      EXPECT_EQ(json::write(events[i].payload).rfind(R"({"transferId":")" + transfer_id + R"(","phase":")", 0), 0u);
      out.push_back({std::string(o.at("phase").as_string()), static_cast<int>(o.at("percent").to_number<int>())});
    }
    return out;
  }
  std::size_t progress_events() const {
    std::size_t n = 0;
    for (auto& e : app.events()) n += e.event == kProgress;
    return n;
  }
  Outcome prepare(json::object args) { return invoke("workshare_receive_prepare", std::move(args)); }

  TempEnv env;
  std::size_t mark = 0;
  cad::CadBridgePtr bridge;
};

}  // namespace vq::test
