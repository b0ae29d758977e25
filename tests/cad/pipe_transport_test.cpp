#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "cad/pipe_server.hpp"
#include "cad/ws_server.hpp"
#include "live_bridge.hpp"
#include "studio/setup.hpp"
#include "support/held_connections.hpp"
#include "util/log.hpp"

namespace vq::test {
namespace {

using namespace cad;

std::string auth_text(const CadBridge& b) {
  return serialize_cad_message(make_cad_message("auth", json::object{{"token", b.session_token}}));
}

TEST(CadPipeTransport, SocketIsPrivateAndServesTheSession) {
  LiveCadFixture f;
  auto dir = f.env.root() / "run" / "velqor";
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (auto p : kCadPlatforms) {
    auto sock = sim_pipe_path(f.env.studio_dir(), p);
    EXPECT_EQ(sock.parent_path(), dir);
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0) << sock;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  auto j = f.bridge_json();
  EXPECT_EQ(j.at("status").as_object().at("gstarcad").as_object().at("preferredTransport"), "pipe");

  auto p = f.pipe(CadPlatform::gstarcad);
  ASSERT_TRUE(p->wait_authenticated());
  auto r = f.app.invoke(command_table(), "cad_execute_tool", {{"platform", "gstarcad"}, {"toolName", "list-layers"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.as_object().at("success").as_bool());
  EXPECT_EQ(p->messages("cad:execute-tool").size(), 1u);

  // A second bridge of the same user cannot take the names while they are held.
  log::Capture cap;
  auto made = create_cad_pipe_instance(build_cad_pipe_security(), CadPlatform::revit);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().text.starts_with(std::string(kCadPipeCreateFailed))) << made.error().text;
  EXPECT_TRUE(cap.contains("[cad][security] secured pipe creation failed ("));
}

TEST(CadPipeTransport, FrameLimitBeforeAndAfterAuthentication) {
  // Nothing may slip between a length and its body: no pings, no deadline.
  auto t = live_cad_timings();
  t.heartbeat_period = 60s;
  t.auth_deadline = 60s;
  t.pipe_idle = 60s;
  LiveCadFixture f(t);
  struct Case {
    std::string name;
    bool authenticate;
    std::uint32_t announced;
    bool cut;
  };
  const Case cases[] = {
      {"64 KiB before auth", false, 65536, false},
      {"one byte more before auth", false, 65537, true},
      {"1 MB after auth", true, 1000000, false},
      {"50 MiB + 1 after auth", true, 52428801, true},
  };
  for (auto& c : cases) {
    log::Capture cap;
    auto p = f.pipe(CadPlatform::autocad, c.authenticate ? SimCadOptions{} : SimCadOptions::manual_auth());
    if (c.authenticate) ASSERT_TRUE(p->wait_authenticated()) << c.name;
    else ASSERT_TRUE(p->wait_message("auth:required")) << c.name;
    // Only the length goes out: the check must not wait for the body.
    p->send_raw(sim_pipe_frame("", c.announced));
    if (c.cut) {
      EXPECT_TRUE(p->wait_closed(2s)) << c.name << "\n" << cap.joined();
      EXPECT_TRUE(cap.contains("[cad] pipe framing error: frame too large (" + std::to_string(c.announced) + ")"))
          << c.name;
    } else {
      EXPECT_FALSE(p->wait_closed(200ms)) << c.name;
      p->send_raw(std::string(c.announced, ' '));
      EXPECT_TRUE(p->wait_message("error", 1)) << c.name;  // blank text: PARSE_ERROR
      EXPECT_FALSE(p->closed()) << c.name << "\n" << cap.joined();
    }
  }
}

TEST(CadPipeTransport, FramingOfTheByteStream) {
  LiveCadFixture f;
  auto p = f.pipe(CadPlatform::zwcad, SimCadOptions::manual_auth());
  ASSERT_TRUE(p->wait_message("auth:required"));
  // Two frames in one write arrive as two texts in order; a frame split over
  // writes as one; N = 0 and bytes that are not UTF-8 reach the session too.
  auto unknown = [](std::string t) { return std::string("{\"type\":\"") + t + "\"}"; };
  p->send_raw(sim_pipe_frame(unknown("one")) + sim_pipe_frame(unknown("two")));
  auto split = sim_pipe_frame(unknown("three"));
  p->send_raw(split.substr(0, 2));
  p->send_raw(split.substr(2, 7));
  p->send_raw(split.substr(9));
  p->send_raw(sim_pipe_frame(""));
  p->send_raw(sim_pipe_frame(unknown("f\xFF")));
  ASSERT_TRUE(p->wait_message("error", 5));
  auto errors = p->messages("error");
  std::vector<std::string> texts;
  for (auto& e : errors) texts.push_back(std::string(e.at("payload").as_object().at("message").as_string()));
  EXPECT_EQ(texts, (std::vector<std::string>{"Unknown: one", "Unknown: two", "Unknown: three",
                                              "Failed to parse message", "Unknown: f\xEF\xBF\xBD"}));
  // Authentication still works afterwards, with the frame timestamps set.
  p->send_raw(sim_pipe_frame(auth_text(*f.bridge)));
  EXPECT_TRUE(p->wait_authenticated());
}

TEST(CadPipeTransport, IdleCutSparesAPluginWorkingOnARequest) {
  auto t = live_cad_timings();
  t.heartbeat_period = 60s;  // only the reader's idle limit watches here
  t.pipe_idle = 300ms;
  LiveCadFixture f(t);
  auto p = f.pipe(CadPlatform::revit);
  ASSERT_TRUE(p->wait_authenticated());
  p->script_tool("long-task", CadToolScript::of(CadToolScript::Kind::start_then_answer, 900ms));
  auto r = f.app.invoke(command_table(), "cad_execute_tool", {{"platform", "revit"}, {"toolName", "long-task"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(p->closed());
  // Silent with nothing pending: cut by the idle limit.
  log::Capture cap;
  EXPECT_TRUE(p->wait_closed(2s));
  EXPECT_TRUE(cap.contains("[cad] pipe read idle timeout ("));
}

// The 32 permits of a socket go to clients whose "auth" carried the token:
// the 33rd such client is closed instead of registered, with the limit line,
// and is served once one of the 32 has gone.
TEST(CadPipeTransport, ConnectionLimitCountsClientsWithTheToken) {
  LiveCadFixture f;
  std::vector<std::unique_ptr<SimCadPlugin>> plugins;
  for (std::size_t i = 0; i < kCadConnectionLimit; ++i) {
    plugins.push_back(f.pipe(CadPlatform::gstarcad));
    ASSERT_TRUE(plugins.back()->wait_authenticated()) << i;
  }
  log::Capture cap;
  auto extra = f.pipe(CadPlatform::gstarcad);
  EXPECT_TRUE(extra->wait_closed());
  EXPECT_TRUE(extra->messages("auth:success").empty());
  EXPECT_TRUE(cap.contains("[cad] gstarcad pipe connection limit reached, dropping client"));
  EXPECT_EQ(f.status().at("gstarcad").as_object().at("connections").as_array().size(), kCadConnectionLimit);
  plugins.pop_back();
  EXPECT_TRUE(f.eventually([&] { return f.pipe(CadPlatform::gstarcad)->wait_authenticated(1s).has_value(); }));
}

// Clients without the token wait in a pool of 32 whose oldest makes room for
// a newcomer: hundreds that connect and stall (reading nothing) cannot keep a
// plug-in out, and hold no more than the pool.
TEST(CadPipeTransport, SquattersCannotKeepAPluginOut) {
  auto t = live_cad_timings();
  t.auth_deadline = 30s;  // the squatters are cut only to make room
  LiveCadFixture f(t);
  log::Capture cap;
  HeldConnections squat(HeldTarget{0, sim_pipe_path(f.env.studio_dir(), CadPlatform::gstarcad)},
                        HeldOptions{200, "", false});
  ASSERT_TRUE(squat.wait_opened(30s));
  ASSERT_TRUE(squat.wait_cut(200 - static_cast<long>(kCadWaitingLimit), 30s));
  for (int i = 0; i < 5; ++i) {
    auto p = f.pipe(CadPlatform::gstarcad);
    EXPECT_TRUE(p->wait_authenticated()) << i;
  }
  // The first plug-in pushed the oldest squatter out; each then left the pool
  // for a permit, so the later ones found room. The pool never grew.
  EXPECT_TRUE(squat.wait_cut(200 - static_cast<long>(kCadWaitingLimit) + 1, 30s));
  EXPECT_LE(squat.open_now(), static_cast<long>(kCadWaitingLimit));
  EXPECT_TRUE(cap.contains("[cad] gstarcad too many pipe clients without a token; dropping the oldest"));
  EXPECT_FALSE(cap.contains("pipe connection limit reached"));
}

TEST(CadPipeTransport, SwitchedOffByEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{"off", false}, {"OFF", true}, {" off", true}, {std::nullopt, true}};
  for (auto& c : cases) {
    TempEnv scope;
    scope.set("VELQOR_PIPE_DACL", c.value);
    log::Capture cap;
    LiveCadFixture f;
    auto j = f.bridge_json();
    for (auto p : kCadPlatforms) {
      auto& s = j.at("status").as_object().at(cad_platform_name(p)).as_object();
      EXPECT_EQ(s.at("pipeListening").as_bool(), c.on) << c.value.value_or("unset");
      EXPECT_TRUE(s.at("listening").as_bool());
      if (!c.on) {
        EXPECT_EQ(s.at("pipeLastErrorMessage").as_string(), kCadPipeRefused);
      }
    }
    auto lines = cap.lines();
    auto disabled = std::count_if(lines.begin(), lines.end(), [](auto& l) {
      return l.find("[cad][security] pipe DACL disabled via VELQOR_PIPE_DACL=off") != std::string::npos;
    });
    EXPECT_EQ(disabled, c.on ? 0 : 1);
  }
}

// Tries to connect to `path` as uid 65534 in a child process. Returns what the
// child saw: 'e' connect refused by the file system, 'c' connected and then
// closed by the server, 'o' connected and still open, '?' anything else.
char connect_as_nobody(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return '?';
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    char result = '?';
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        result = 'e';
      } else {
        timeval tv{2, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256];
        auto n = ::read(s, buf, sizeof buf);
        result = n == 0 || (n < 0 && errno == ECONNRESET) ? 'c' : 'o';
      }
    }
    (void)!::write(fds[1], &result, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  char result = '?';
  if (::read(fds[0], &result, 1) != 1) result = '?';
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

TEST(CadPipeTransport, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  LiveCadFixture f;
  auto sock = sim_pipe_path(f.env.studio_dir(), CadPlatform::rhino);
  // The private folder alone keeps the other user out.
  EXPECT_EQ(connect_as_nobody(sock.string()), 'e');
  // With the folder and socket opened up, the peer check still refuses it.
  ::chmod(f.env.root().c_str(), 0755);
  ::chmod((f.env.root() / "run").c_str(), 0755);
  ::chmod(sock.parent_path().c_str(), 0755);
  ::chmod(sock.c_str(), 0777);
  log::Capture cap;
  EXPECT_EQ(connect_as_nobody(sock.string()), 'c');
  EXPECT_TRUE(f.eventually([&] { return cap.contains("[cad][security] rhino pipe peer refused: uid 65534"); }));
  EXPECT_FALSE(cap.contains("plugin connected (pipe)"));
  // A peer of this user is still served.
  auto p = f.pipe(CadPlatform::rhino);
  EXPECT_TRUE(p->wait_authenticated());
}

}  // namespace
}  // namespace vq::test

namespace vq::test {
namespace {

// The socket folder must be a private folder of ours; without a runtime
// folder the sockets live under the data folder.
TEST(CadPipeTransport, SocketFolderRules) {
  struct Case {
    std::string name;
    std::function<void(TempEnv&)> prepare;
    bool on;
    std::string folder;  // relative to the temporary root, when on
  };
  const Case cases[] = {
      {"fresh runtime folder", [](TempEnv&) {}, true, "run/velqor"},
      {"open to others",
       [](TempEnv& e) {
         std::filesystem::create_directories(e.root() / "run" / "velqor");
         ::chmod((e.root() / "run" / "velqor").c_str(), 0755);
       },
       false, ""},
      {"a link to a private folder",
       [](TempEnv& e) {
         std::filesystem::create_directories(e.root() / "elsewhere");
         ::chmod((e.root() / "elsewhere").c_str(), 0700);
         std::filesystem::create_directory_symlink(e.root() / "elsewhere", e.root() / "run" / "velqor");
       },
       false, ""},
      {"no runtime folder", [](TempEnv& e) { e.set("XDG_RUNTIME_DIR", std::nullopt); }, true,
       "appdata/@velqor/studio/pipes"},
  };
  for (auto& c : cases) {
    log::Capture cap;
    auto t = live_cad_timings();
    LiveCadFixture f(t, free_cad_port_base(), false);
    c.prepare(f.env);
    f.start();
    auto s = f.bridge_json().at("status").as_object().at("revit").as_object();
    EXPECT_EQ(s.at("pipeListening").as_bool(), c.on) << c.name;
    if (c.on) {
      EXPECT_TRUE(std::filesystem::exists(f.env.root() / c.folder / "velqor-v1-cad-revit")) << c.name;
      auto p = f.pipe(CadPlatform::revit);
      EXPECT_TRUE(p->wait_authenticated()) << c.name;
    } else {
      EXPECT_EQ(s.at("pipeLastErrorMessage").as_string(), kCadPipeRefused) << c.name;
      EXPECT_TRUE(cap.contains("[cad][security] could not build current-user pipe DACL")) << c.name;
    }
  }
}

}  // namespace
}  // namespace vq::test
