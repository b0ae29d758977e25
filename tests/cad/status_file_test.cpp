/*
 * Checks bridge.json, where the bridge records its session token, ports and the state of each
 * platform's listeners: the layout and file modes, what happens to a file already there, and how
 * failed or overlapping writes end. Tests set hub fields directly, run bridge_status_json to its
 * end and read the file back. A failed write is retried in the background after that call returns,
 * so its test polls for the outcome.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "cad/status_file.hpp"
#include "cad_fixture.hpp"
#include "util/log.hpp"

namespace vq::test {
namespace {

using namespace cad;

// Iteration follows the order in which the parser met the keys, so comparing this list checks the
// order in the file.
std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> k;
  for (auto& kv : o) k.emplace_back(kv.key());
  return k;
}

// Text that is cut short makes parse throw, so reading through here also checks that the file is
// whole.
json::object read_bridge_json(const TempEnv& env) {
  return json::parse(read_text(env.studio_dir() / "bridge.json")).as_object();
}

TEST(BridgeStatusFile, ContentOrderAndModes) {
  CadFixture f;
  {
    auto h = f.bridge->hub(CadPlatform::rhino);
    h->listening = true;
    h->port = 40001;
    h->pipe_listening = true;
    auto r = f.bridge->hub(CadPlatform::revit);
    r->last_error = CadTransportError{"START_FAILED", "Address in use \xED\x95\x9C"};
    r->pipe_last_error = CadTransportError{"PIPE_ERROR", "refused"};
  }
  f.app.run(bridge_status_json(f.bridge));
  auto text = read_text(f.env.studio_dir() / "bridge.json");
  // These 31 characters pin the two-space indent and the first key.
  EXPECT_EQ(text.substr(0, 31), "{\n  \"bridgeSchemaVersion\": 3,\n ");
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\xED\x95\x9C"), std::string::npos);
  auto s = json::parse(text).as_object();
  EXPECT_EQ(keys(s), (std::vector<std::string>{"bridgeSchemaVersion", "sessionToken", "protocolVersion",
                                               "desktopVersion", "instanceId", "ports", "startedAt", "desktopPid",
                                               "updatedAt", "status"}));
  EXPECT_EQ(s["sessionToken"], f.bridge->session_token.c_str());
  EXPECT_EQ(s["protocolVersion"], "1.0.0");
  EXPECT_EQ(s["desktopVersion"], "9.9.9");
  EXPECT_EQ(s["desktopPid"].to_number<std::int64_t>(), ::getpid());
  // Ports are listed for platforms that are not listening too; only rhino's was set above.
  EXPECT_EQ(json::write(s["ports"]),
            R"({"revit":38290,"rhino":40001,"autocad":38310,"sketchup":38320,"zwcad":38330,"gstarcad":38340})");
  auto& st = s["status"].as_object();
  EXPECT_EQ(keys(st), (std::vector<std::string>{"revit", "rhino", "autocad", "sketchup", "zwcad", "gstarcad"}));
  EXPECT_EQ(json::write(st["rhino"]),
            R"({"listening":true,"endpoint":"ws://127.0.0.1:40001","preferredTransport":"pipe","pipeName":"velqor-v1-cad-rhino","pipeListening":true})");
  // Error fields appear only where an error is set, each pair after the state it belongs to: rhino
  // above has none, revit has both pairs.
  EXPECT_EQ(keys(st["revit"].as_object()),
            (std::vector<std::string>{"listening", "endpoint", "lastErrorCode", "lastErrorMessage", "preferredTransport",
                                      "pipeName", "pipeListening", "pipeLastErrorCode", "pipeLastErrorMessage"}));
  EXPECT_EQ(st["revit"].as_object()["endpoint"], "ws://127.0.0.1:38290");
  struct stat fst {}, dst{};
  ASSERT_EQ(::stat((f.env.studio_dir() / "bridge.json").c_str(), &fst), 0);
  ASSERT_EQ(::stat(f.env.studio_dir().c_str(), &dst), 0);
  // The file holds the session token, so only its owner may read it. The mask drops the file type
  // bits from st_mode.
  EXPECT_EQ(fst.st_mode & 0777, 0600u);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
}

TEST(BridgeStatusFile, ExitIntentRespectsOtherInstancesAndIsKept) {
  struct Case {
    std::string existing;
    bool replaced;
  };
  // Only a readable object naming another instance is left alone. A missing or non-string
  // instanceId, broken JSON or an array does not count as another owner.
  std::vector<Case> cases = {
      {R"({"instanceId":"someone-else"})", false},
      {"", true},  // own id, filled below
      {R"({"sessionToken":"x"})", true},
      {"{not json", true},
      {R"({"instanceId":5})", true},
      {"[1]", true},
  };
  for (auto& c : cases) {
    // A new fixture for each case keeps a recorded exit from carrying over into the next.
    CadFixture f;
    auto existing = c.existing.empty() ? R"({"instanceId":")" + f.bridge->instance_id + "\"}" : c.existing;
    write_text(f.env.studio_dir() / "bridge.json", existing);
    f.app.run(bridge_status_json(f.bridge, std::string("user_exit")));
    auto text = read_text(f.env.studio_dir() / "bridge.json");
    if (!c.replaced) {
      EXPECT_EQ(text, existing);
      continue;
    }
    auto s = json::parse(text).as_object();
    EXPECT_EQ(s["shutdownIntent"], "user_exit") << existing;
    auto k = keys(s);
    // Skips the eight keys from bridgeSchemaVersion to desktopPid, leaving those around the exit
    // fields.
    EXPECT_EQ(std::vector<std::string>(k.begin() + 8, k.end()),
              (std::vector<std::string>{"updatedAt", "shutdownIntent", "shutdownAt", "status"}));
    // Timestamps of one fixed-width UTC form sort as text in time order.
    EXPECT_GE(std::string(s["shutdownAt"].as_string()), std::string(s["updatedAt"].as_string()));
    // A later ordinary write keeps the recorded exit.
    auto at = s["shutdownAt"];
    f.app.run(bridge_status_json(f.bridge));
    auto later = read_bridge_json(f.env);
    EXPECT_EQ(later["shutdownIntent"], "user_exit");
    EXPECT_EQ(later["shutdownAt"], at);
  }
}

TEST(BridgeStatusFile, WithoutAppDataOnlyLogs) {
  CadFixture f;
  // All three are unset, so no fallback location remains.
  for (auto v : {"APPDATA", "XDG_CONFIG_HOME", "HOME"}) f.env.set(v, std::nullopt);
  log::Capture cap;
  f.app.run(bridge_status_json(f.bridge));
  EXPECT_TRUE(cap.contains("[cad] bridge.json write failed: APPDATA not set"));
  EXPECT_FALSE(std::filesystem::exists(f.env.studio_dir() / "bridge.json"));
}

// A write that fails (a folder stands where the file goes, as a full disk
// refuses it) is told to the bridge and tried again until one succeeds; the
// file then holds a fresh snapshot.
TEST(BridgeStatusFile, FailedWriteIsRetriedUntilItSucceeds) {
  CadFixture f;
  const auto file = f.env.studio_dir() / "bridge.json";
  std::filesystem::create_directories(file);
  // Atomic because the retries report from outside the test's own thread.
  std::atomic<int> told{0};
  f.bridge->status_write_failed = [&](const std::string&) { ++told; };
  log::Capture cap;
  f.app.run(bridge_status_json(f.bridge));
  EXPECT_EQ(told.load(), 1);
  EXPECT_TRUE(f.eventually([&] { return told.load() >= 3; }));  // the retries fail too
  {
    // The retries may read the hub meanwhile, so the port changes under its lock, which the end of
    // this block releases.
    auto g = f.app.run(f.bridge->hub(CadPlatform::zwcad)->lock.lock());
    f.bridge->hub(CadPlatform::zwcad)->port = 41234;
  }
  // The folder goes only after the port has changed, so whichever retry succeeds must show 41234.
  // A snapshot kept from the first attempt would show the old port.
  std::filesystem::remove_all(file);
  ASSERT_TRUE(f.eventually([&] { return std::filesystem::is_regular_file(file); }, 20s));
  EXPECT_EQ(read_bridge_json(f.env)["ports"].at("zwcad").to_number<int>(), 41234);
  // Once written, the retrying stops.
  int after = told.load();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(told.load(), after);
  EXPECT_FALSE(f.bridge->status_retry_running.load());
}

TEST(BridgeStatusFile, ConcurrentWritesLeaveTheNewestWholeSnapshot) {
  CadFixture f;
  f.app.run([&]() -> awaitable<void> {
    std::vector<std::shared_ptr<CancelSignal>> done;
    for (int i = 0; i < 20; ++i) {
      // Serves as a completion mark: each task cancels its own signal once its write has returned,
      // and the loop below waits for all twenty.
      auto d = std::make_shared<CancelSignal>(f.app.runtime().executor());
      done.push_back(d);
      spawn(f.app.runtime().executor(), [&f, i, d]() -> awaitable<void> {
        {
          // The guard's block ends before the write starts, so no task holds the hub's lock while
          // writing.
          auto g = co_await f.bridge->hub(CadPlatform::zwcad)->lock.lock();
          f.bridge->hub(CadPlatform::zwcad)->port = static_cast<std::uint16_t>(41000 + i);
        }
        co_await bridge_status_json(f.bridge);
        d->cancel();
      });
    }
    for (auto& d : done) co_await d->wait();
    // The last write starts after every port change: it must show the final port.
    auto final_port = f.bridge->hub(CadPlatform::zwcad)->port;
    co_await bridge_status_json(f.bridge);
    auto s = read_bridge_json(f.env);
    EXPECT_EQ(s["ports"].as_object()["zwcad"].to_number<int>(), final_port);
  }());
}

}  // namespace
}  // namespace vq::test
