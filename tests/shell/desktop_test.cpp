// The desktop shell as processes: the refusal of an unusable desktop module,
// single-instance hand-over and a smoke run of the real executable under a
// private Xvfb display.
#include <dlfcn.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app/shell/byte_answers.hpp"
#include "app/shell/ipc_call.hpp"
#include "platform/single_instance.hpp"
#include "support/studio_db.hpp"
#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_notification_server.hpp"
#include "support/fake_workshare.hpp"
#include "support/memory_probe.hpp"
#include "support/sim_cad_plugin.hpp"
#include "support/temp_env.hpp"
#include "support/xvfb.hpp"
#include "util/json.hpp"
#include "support/model_answers.hpp"
#include "protocol_plugin.hpp"
#include "transfer/bundle_text.hpp"
#include "transfer/read_turns.hpp"
#include "workspaces/store.hpp"

namespace vq {
namespace {

namespace stdfs = std::filesystem;

const std::string kExecutable = std::string(VELQOR_BINARY_DIR) + "/velqor-studio";

struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<platform::InstanceMessage> messages;
  platform::SingleInstance::Handler handler() {
    return [this](platform::InstanceMessage msg) {
      std::lock_guard l(m);
      messages.push_back(std::move(msg));
      cv.notify_all();
    };
  }
  bool wait(std::size_t n, std::chrono::seconds t = std::chrono::seconds(10)) {
    std::unique_lock l(m);
    return cv.wait_for(l, t, [&] { return messages.size() >= n; });
  }
};

unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(SingleInstance, SecondStartForwardsToTheFirst) {
  test::TempEnv env;
  auto dir = env.root() / "instance";
  test::write_text(dir / "instance.sock", "stale");  // left by a crashed start
  ::chmod(dir.c_str(), 0755);
  Inbox inbox;
  auto first = platform::start_single_instance(dir, {{"a"}, "/"}, inbox.handler());
  ASSERT_TRUE(first.primary) << first.error;
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "instance.sock"), 0600u);

  auto second = platform::start_single_instance(dir, {{"velqor-studio", "velqor://x", "한글"}, "/work"}, nullptr);
  EXPECT_FALSE(second.primary);
  EXPECT_TRUE(second.forwarded) << second.error;
  ASSERT_TRUE(inbox.wait(1));
  EXPECT_EQ(inbox.messages[0].args, (std::vector<std::string>{"velqor-studio", "velqor://x", "한글"}));
  EXPECT_EQ(inbox.messages[0].cwd, "/work");

  // Once the first ends, the next start becomes the first again.
  first.primary.reset();
  EXPECT_FALSE(stdfs::exists(dir / "instance.sock"));
  auto third = platform::start_single_instance(dir, {{"b"}, "/"}, nullptr);
  EXPECT_TRUE(third.primary) << third.error;
}

std::vector<std::string> many_links(int n) {
  std::vector<std::string> args{"velqor-studio"};
  for (int i = 0; i < n; ++i) args.push_back("velqor://open/" + std::to_string(i));
  return args;
}

// 20,000 links are more than one hand-over line holds: they all reach the
// running instance, in order, over several messages, and the second start
// does not become primary.
TEST(SingleInstance, LargeHandOverComesInPieces) {
  test::TempEnv env;
  auto dir = env.root() / "instance";
  Inbox inbox;
  auto first = platform::start_single_instance(dir, {{"a"}, "/"}, inbox.handler());
  ASSERT_TRUE(first.primary) << first.error;
  const auto args = many_links(20000);
  auto second = platform::start_single_instance(dir, {args, "/work"}, nullptr);
  EXPECT_FALSE(second.primary);
  EXPECT_TRUE(second.running_elsewhere);
  EXPECT_TRUE(second.forwarded) << second.error;
  std::vector<std::string> links;
  auto all_in = [&] {
    std::lock_guard l(inbox.m);
    links.clear();
    for (auto& m : inbox.messages) links.insert(links.end(), m.args.begin() + 1, m.args.end());
    return links.size() >= args.size() - 1;
  };
  ASSERT_TRUE(test::wait_until(all_in, std::chrono::seconds(10)));
  EXPECT_EQ(links, std::vector<std::string>(args.begin() + 1, args.end()));
  std::lock_guard l(inbox.m);
  EXPECT_GT(inbox.messages.size(), 1u);
  for (auto& m : inbox.messages) {
    EXPECT_EQ(m.args.front(), "velqor-studio");
    EXPECT_EQ(m.cwd, "/work");
  }
}

// While another process holds the lock, a start never becomes primary, even
// when nobody answers on the socket.
TEST(SingleInstance, HeldLockWithoutAnswerIsNoPrimary) {
  test::TempEnv env;
  auto dir = env.root() / "instance";
  stdfs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  int lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto start = platform::start_single_instance(dir, {{"velqor-studio", "velqor://x"}, "/"}, nullptr);
  EXPECT_FALSE(start.primary);
  EXPECT_FALSE(start.forwarded);
  EXPECT_TRUE(start.running_elsewhere);
  EXPECT_FALSE(start.error.empty());
  ::close(lock);
}

TEST(SingleInstance, HandOverLines) {
  using platform::kInstanceMessageLimit;
  struct Case {
    std::string name;
    platform::InstanceMessage message;
    std::size_t lines;
    std::size_t handed;  // arguments after the program's path that arrive
  };
  const std::string huge(kInstanceMessageLimit, 'x');
  const std::vector<Case> cases = {
      {"small: one line as before", {{"velqor-studio", "velqor://a", "한글"}, "/w"}, 1, 2},
      {"no arguments", {{}, "/w"}, 1, 0},
      {"an argument no line holds is left out", {{"velqor-studio", "velqor://a", huge, "velqor://b"}, "/w"}, 1, 2},
      {"many links", {many_links(30000), "/w"}, 3, 30000},
  };
  for (const auto& c : cases) {
    auto lines = platform::encode_instance_messages(c.message);
    EXPECT_EQ(lines.size(), c.lines) << c.name;
    std::size_t handed = 0;
    for (const auto& line : lines) {
      EXPECT_LE(line.size(), kInstanceMessageLimit) << c.name;
      EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
      auto m = platform::decode_instance_message(line);
      ASSERT_TRUE(m) << c.name;
      EXPECT_EQ(m->cwd, "/w") << c.name;
      if (!c.message.args.empty()) {
        EXPECT_EQ(m->args.front(), c.message.args.front()) << c.name;
        handed += m->args.size() - 1;
      }
    }
    EXPECT_EQ(handed, c.handed) << c.name;
  }
  EXPECT_EQ(platform::encode_instance_messages({{"p", "velqor://a"}, "/w"}).front(),
            R"({"args":["p","velqor://a"],"cwd":"/w"})");
  EXPECT_FALSE(platform::decode_instance_message(R"({"args":"p"})"));
  EXPECT_FALSE(platform::decode_instance_message(R"({"args":[1]})"));
}

// The instance folder is opened without following a link at it, and must be
// this user's: another user's folder, or a link (even to a folder of ours),
// is refused, and nothing is put where it points. A folder of ours that is
// open to others is closed to them.
TEST(SingleInstance, RefusesAFolderOfAnotherUserOrALink) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& dir, const stdfs::path& target)> make;
    std::string error;  // empty: the start is primary
  };
  const Case cases[] = {
      {"another user's folder",
       [](const stdfs::path& dir, const stdfs::path&) {
         stdfs::create_directories(dir);
         EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       },
       "belongs to another user"},
      {"a link to a folder of ours",
       [](const stdfs::path& dir, const stdfs::path& target) {
         stdfs::create_directories(target);
         ::chmod(target.c_str(), 0700);
         stdfs::create_directory_symlink(target, dir);
       },
       std::strerror(ELOOP)},
      {"our folder open to all",
       [](const stdfs::path& dir, const stdfs::path&) {
         stdfs::create_directories(dir);
         ::chmod(dir.c_str(), 0777);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempEnv env;
    const auto dir = env.root() / "instance";
    const auto target = env.root() / "target";
    c.make(dir, target);
    auto r = platform::start_single_instance(dir, {{"a"}, "/"}, nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(r.primary) << r.error;
      EXPECT_EQ(mode_of(dir), 0700u);
      continue;
    }
    EXPECT_FALSE(r.primary);
    EXPECT_FALSE(r.forwarded);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_FALSE(stdfs::exists(target / "instance.lock"));
  }
}

// Without XDG_RUNTIME_DIR the instance folder is this user's own under the
// data folder: what another user put first where the temporary folder's
// instance folder would go (a folder, open or closed, or a link) decides
// nothing. The first start is primary, a second one hands over to it, and
// nothing lands in what was planted.
TEST(SingleInstance, WithoutARuntimeFolderAnotherUsersFolderDecidesNothing) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    std::function<stdfs::path(const stdfs::path& planted, const stdfs::path& spare)> plant;  // what to watch
  };
  const Case cases[] = {
      {"another user's folder",
       [](const stdfs::path& planted, const stdfs::path&) {
         stdfs::create_directory(planted);
         ::chmod(planted.c_str(), 0700);
         EXPECT_EQ(::chown(planted.c_str(), kOther, kOther), 0);
         return planted;
       }},
      {"another user's folder open to all",
       [](const stdfs::path& planted, const stdfs::path&) {
         stdfs::create_directory(planted);
         ::chmod(planted.c_str(), 0777);
         EXPECT_EQ(::chown(planted.c_str(), kOther, kOther), 0);
         return planted;
       }},
      {"a link to another user's folder",
       [](const stdfs::path& planted, const stdfs::path& spare) {
         stdfs::create_directory(spare);
         ::chmod(spare.c_str(), 0777);
         EXPECT_EQ(::chown(spare.c_str(), kOther, kOther), 0);
         stdfs::create_directory_symlink(spare, planted);
         return spare;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempEnv env;
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    const auto tmp = env.root() / "tmp";
    stdfs::create_directories(tmp);
    env.set("TMPDIR", tmp.string());
    const auto watched = c.plant(tmp / ("velqor-studio-" + std::to_string(::getuid())), env.root() / "spare");

    Inbox inbox;
    const auto dir = platform::default_instance_dir();
    EXPECT_EQ(dir.parent_path(), env.studio_dir());
    auto first = platform::start_single_instance(dir, {{"a"}, "/"}, inbox.handler());
    ASSERT_TRUE(first.primary) << first.error;
    EXPECT_EQ(mode_of(dir), 0700u);
    auto second = platform::start_single_instance(platform::default_instance_dir(),
                                                  {{"velqor-studio", "velqor://x"}, "/work"}, nullptr);
    EXPECT_FALSE(second.primary);
    EXPECT_TRUE(second.running_elsewhere);
    EXPECT_TRUE(second.forwarded) << second.error;
    ASSERT_TRUE(inbox.wait(1));
    EXPECT_EQ(inbox.messages[0].args, (std::vector<std::string>{"velqor-studio", "velqor://x"}));
    EXPECT_TRUE(stdfs::is_empty(watched));
  }
}

#ifdef VELQOR_DESKTOP_BUILT

TEST(SingleInstance, ExecutableHandsItsArgumentsOver) {
  test::TempEnv env;
  Inbox inbox;
  auto first = platform::start_single_instance(platform::default_instance_dir(), {{"first"}, "/"}, inbox.handler());
  ASSERT_TRUE(first.primary) << first.error;
  test::ChildProcess second(kExecutable, {"velqor://open/1"}, {{"DISPLAY", std::nullopt}});
  EXPECT_EQ(second.wait(std::chrono::seconds(20)), 0);
  ASSERT_TRUE(inbox.wait(1));
  ASSERT_EQ(inbox.messages[0].args.size(), 2u);
  EXPECT_EQ(inbox.messages[0].args[1], "velqor://open/1");
  EXPECT_EQ(inbox.messages[0].cwd, stdfs::current_path().string());

  // More links than one message holds: all are handed over and the start
  // ends, with no second studio on the same data.
  {
    std::lock_guard l(inbox.m);
    inbox.messages.clear();
  }
  auto args = many_links(20000);
  args.erase(args.begin());
  test::ChildProcess big(kExecutable, args, {{"DISPLAY", std::nullopt}});
  EXPECT_EQ(big.wait(std::chrono::seconds(20)), 0);
  std::size_t links = 0;
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::lock_guard l(inbox.m);
        links = 0;
        for (auto& m : inbox.messages) links += m.args.size() - 1;
        return links >= args.size();
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(links, args.size());
}

// The executable without XDG_RUNTIME_DIR, where another user made the
// temporary folder's instance folder first: a second start still hands its
// link over to the running studio and ends, instead of becoming a second one.
TEST(SingleInstance, ExecutableHandsOverPastAnotherUsersFolder) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  test::TempEnv env;
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  const auto tmp = env.root() / "tmp";
  const auto planted = tmp / ("velqor-studio-" + std::to_string(::getuid()));
  stdfs::create_directories(planted);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  env.set("TMPDIR", tmp.string());
  Inbox inbox;
  auto first = platform::start_single_instance(platform::default_instance_dir(), {{"first"}, "/"}, inbox.handler());
  ASSERT_TRUE(first.primary) << first.error;
  test::ChildProcess second(kExecutable, {"velqor://open/2"}, {{"DISPLAY", std::nullopt}});
  EXPECT_EQ(second.wait(std::chrono::seconds(20)), 0);
  ASSERT_TRUE(inbox.wait(1));
  EXPECT_EQ(inbox.messages[0].args.back(), "velqor://open/2");
  EXPECT_TRUE(stdfs::is_empty(planted));
}

// A desktop start whose module is missing, is no library, lacks the entry
// point or belongs to another version ends with exit code 1 and one line
// that says why, before anything of the desktop starts.
TEST(DesktopModule, UnusableModuleEndsTheStartWithAnErrorLine) {
  test::TempEnv env;
  Dl_info zlib{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&zlibVersion), &zlib), 0);
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& module)> place;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"absent", [](const stdfs::path&) {},
       {"the desktop module could not be loaded: ", "velqor_desktop.so: cannot open shared object file"}},
      {"not a library", [](const stdfs::path& m) { test::write_text(m, "not a library\n"); },
       {"the desktop module could not be loaded: ", "velqor_desktop.so: "}},
      {"no entry point", [&](const stdfs::path& m) { stdfs::copy_file(zlib.dli_fname, m); },
       {"velqor_desktop.so has no entry point velqor_desktop_module"}},
      {"another version", [](const stdfs::path& m) { stdfs::copy_file(VELQOR_OTHER_VERSION_MODULE, m); },
       {"velqor_desktop.so belongs to version 0.0.0, this executable is version " VELQOR_VERSION}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto dir = env.root() / ("case" + std::to_string(i));
    auto exe = test::studio_executable_alone(dir);
    c.place(dir / "velqor_desktop.so");
    auto r = test::run_child({exe, "velqor://open/1"}, "");
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_TRUE(r.err.starts_with("error while starting VELQOR Studio: ")) << c.name << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    for (const auto& part : c.said) EXPECT_NE(r.err.find(part), std::string::npos) << c.name << ": " << r.err;
  }
  EXPECT_FALSE(stdfs::exists(env.studio_dir())) << "the desktop's data folder was created";
}

using test::Xvfb;

// The process whose listening socket serves `display` (":N"): the X
// server a client of that display reaches (its abstract socket, which only
// one process can hold).
std::optional<pid_t> display_server_pid(const std::string& display, const std::vector<pid_t>& candidates) {
  const auto name = "@/tmp/.X11-unix/X" + display.substr(1);
  std::istringstream table(test::read_text("/proc/net/unix"));
  std::string line;
  std::string inode;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, ino, path;
    if (fields >> num >> refs >> protocol >> flags >> type >> state >> ino >> path && path == name && state == "01") {
      inode = ino;
      break;
    }
  }
  if (inode.empty()) return std::nullopt;
  const auto link = "socket:[" + inode + "]";
  for (pid_t pid : candidates) {
    std::error_code ec;
    for (const auto& fd : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      if (stdfs::read_symlink(fd.path(), ec) == link) return pid;
  }
  return std::nullopt;
}

// Test programs start their displays side by side, and other programs on the
// machine start X servers of their own on numbers they choose: every start
// of ours gets a display of its own, served by its own server.
TEST(PrivateDisplay, StartsBesideOtherServersEachGetTheirOwn) {
  auto xvfb_program = Xvfb::program();
  if (!xvfb_program) GTEST_SKIP() << "Xvfb is not installed";
  for (int round = 0; round < 3; ++round) {
    // Another program: plain servers on the low numbers, started while ours start.
    std::vector<std::unique_ptr<test::ChildProcess>> outside;
    std::atomic<bool> stop{false};
    std::thread other([&] {
      for (int n = 0; n < 12 && !stop; ++n)
        outside.push_back(std::make_unique<test::ChildProcess>(
            *xvfb_program, std::vector<std::string>{":" + std::to_string(n), "-screen", "0", "64x64x24", "-nolisten", "tcp"},
            std::map<std::string, std::optional<std::string>>{}, "/dev/null"));
    });
    constexpr int kStarts = 6;
    std::vector<std::unique_ptr<Xvfb>> servers(kStarts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarts; ++i)
      threads.emplace_back([&, i] { servers[i] = std::make_unique<Xvfb>(*xvfb_program, "64x64x24"); });
    for (auto& t : threads) t.join();
    stop = true;
    other.join();
    // And blindly on the numbers ours hold: those starts fail, and whatever a
    // failing server cleans up on its way out must not take ours.
    for (const auto& s : servers) {
      if (!s->ok()) continue;
      test::ChildProcess late(*xvfb_program, {s->display(), "-screen", "0", "64x64x24", "-nolisten", "tcp"}, {}, "/dev/null");
      EXPECT_TRUE(late.wait(std::chrono::seconds(10)).has_value()) << "a second server took " << s->display();
    }
    std::set<std::string> displays;
    std::vector<pid_t> ours;
    for (const auto& s : servers) ours.push_back(s->server_pid());
    for (const auto& s : servers) {
      ASSERT_TRUE(s->ok()) << "round " << round;
      EXPECT_TRUE(displays.insert(s->display()).second) << s->display() << " given twice, round " << round;
      EXPECT_EQ(display_server_pid(s->display(), ours), s->server_pid()) << s->display() << ", round " << round;
    }
    for (auto& o : outside)
      if (o->running()) o->signal(SIGTERM);
    for (auto& o : outside) o->wait(std::chrono::seconds(5));
  }
}

std::optional<json::value> read_json(const stdfs::path& p) {
  if (!stdfs::exists(p)) return std::nullopt;
  return json::try_parse(test::read_text(p));
}

// A studio run on the private display: its self test writes to `result` and
// runs `script` when one is given.
std::map<std::string, std::optional<std::string>> studio_vars(const Xvfb& x, const stdfs::path& result,
                                                              const std::optional<stdfs::path>& script = {}) {
  std::map<std::string, std::optional<std::string>> vars{
      {"DISPLAY", x.display()}, {"NO_AT_BRIDGE", "1"}, {"VELQOR_SELF_TEST_RESULT", result.string()}};
  if (script) vars["VELQOR_SELF_TEST_SCRIPT"] = script->string();
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) vars["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
  return vars;
}

// A studio run on its own private display; skipped where Xvfb is missing.
class DesktopSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    auto program = Xvfb::program();
    if (!program) GTEST_SKIP() << "Xvfb is not installed";
    display_.emplace(*program);
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
  }
  const Xvfb& x() const { return *display_; }

 private:
  std::optional<Xvfb> display_;
};

// The fake back end's side of the page's sign-in as user@example.com, and
// the activity log the studio sends after it.
void route_sign_in(test::FakeBackend& backend) {
  backend.route("POST", "/analytics/events/batch", test::FakeResponse::empty(204));
  json::object user{{"id", "u1"}, {"email", "user@example.com"}, {"name", "사용자"}};
  json::object tokens{{"accessToken", "acc-1"}, {"refreshToken", "ref-1"}, {"expiresIn", 3600}};
  backend.route("POST", "/auth/login", test::FakeResponse::json(200, json::object{{"user", user}, {"tokens", tokens}}));
}

TEST_F(DesktopSmoke, FrontEndLoadsAndTalksToTheCore) {
  test::TempEnv env;
  auto result = env.root() / "self-test.json";
  auto vars = studio_vars(x(), result);
  auto log = env.root() / "studio.log";
  test::ChildProcess studio(kExecutable, {"velqor://first"}, vars, log.string());

  ASSERT_TRUE(test::wait_until([&] { return read_json(result).has_value() || !studio.running(); },
                               std::chrono::seconds(90)))
      << test::read_text(log);
  auto r = read_json(result);
  ASSERT_TRUE(r) << test::read_text(log);
  const auto& o = r->as_object();
  EXPECT_EQ(json::write(o.at("ping")), R"({"ok":true,"core":"cpp"})") << json::write(*r);
  EXPECT_EQ(json::write(o.at("event")), R"({"delivered":true})");
  EXPECT_EQ(o.at("href").as_string(), "velqor://localhost/index.html");
  EXPECT_EQ(o.at("title").as_string(), "VELQOR Studio");
  EXPECT_TRUE(o.at("app").as_bool()) << "the front end's root element is missing";
  EXPECT_TRUE(o.at("cspBlocksEval").as_bool()) << "the page policy was not applied";
  EXPECT_EQ(o.at("refused").as_string(), "Command plugin:dialog|open not allowed by ACL");
  EXPECT_EQ(o.at("notFound").as_string(), "Command Ping not found");
  // Arguments the shell cannot read are answered, not dropped.
  EXPECT_TRUE(o.at("tooDeep").as_string().starts_with("invalid args for command `ping`: ")) << json::write(*r);
  EXPECT_TRUE(stdfs::exists(env.studio_dir() / "studio.db"));

  // A second start hands its link over and ends; the page receives it.
  test::ChildProcess second(kExecutable, {"velqor-workshare://project/7"}, vars);
  EXPECT_EQ(second.wait(std::chrono::seconds(20)), 0);
  ASSERT_TRUE(test::wait_until([&] { return read_json(result.string() + ".links").has_value(); },
                               std::chrono::seconds(20)));
  EXPECT_EQ(json::write(*read_json(result.string() + ".links")), R"(["velqor-workshare://project/7"])");

  // SIGTERM takes the exit path: exit code 0, the instance socket gone.
  studio.signal(SIGTERM);
  EXPECT_EQ(studio.wait(std::chrono::seconds(30)), 0) << test::read_text(log);
  EXPECT_FALSE(stdfs::exists(platform::default_instance_dir() / "instance.sock"));
}

// The agent panel in the real web view: the page signs in against the fake
// back end, opens the agent screen, types a request and runs it; the model is
// the fake back end and the tool runs in a simulated plug-in over the
// loopback WebSocket.
TEST_F(DesktopSmoke, AgentPanelDrivesAPlugIn) {
  test::TempEnv env;
  test::FakeBackend backend;
  route_sign_in(backend);
  auto answer = [](std::string id, std::string name, json::object args) {
    return test::FakeResponse::json(200, test::tool_call_answer(std::move(id), std::move(name), std::move(args)));
  };
  backend.queue("POST", "/ai-proxy/chat",
                {answer("c1", "query-layers", {}), answer("c2", "respond", {{"reply", "A-WALL 하나입니다."}})});

  auto script = env.root() / "agent-panel.js";
  test::write_text(script, R"JS((async () => {
  const v = window.__VELQOR__;
  const report = (r) => v.invoke("plugin:event|emit", { event: "self-test:report", payload: r });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  try {
    await v.invoke("auth_login", { email: "user@example.com", password: "secret-1", remember: false });
    let connected = false;
    for (let i = 0; i < 300 && !connected; i++) {
      const s = await v.invoke("cad_get_status", {});
      connected = !!(s.autocad && s.autocad.connected);
      if (!connected) await sleep(100);
    }
    // Screens load on their first visit: wait for what the test needs.
    const until = async (what, pick) => {
      for (let i = 0; i < 200; i++) {
        const v = pick();
        if (v) return v;
        await sleep(50);
      }
      throw new Error("not shown: " + what);
    };
    Array.from(document.querySelectorAll("nav button")).find((b) => b.textContent === "에이전트").click();
    const panel = await until("agent screen", () => document.querySelector('main.content > section[data-screen="agent"]:not([hidden])'));
    const select = await until("program choice", () => panel.querySelector("select"));
    for (let i = 0; i < 100 && select.value !== "autocad"; i++) await sleep(50);
    const request = panel.querySelector("textarea");
    request.value = "레이어 목록 알려줘";
    request.dispatchEvent(new Event("input", { bubbles: true }));
    Array.from(panel.querySelectorAll("button")).find((b) => b.textContent === "실행").click();
    // The run card shows its reply only once one has come; its steps may
    // come a moment later (they are events, the reply is the answer).
    let reply = null;
    const stepsShown = () => panel.querySelectorAll(".steps li").length > 0;
    for (let i = 0; i < 300 && !(reply && reply.textContent && stepsShown()); i++) {
      await sleep(100);
      reply = panel.querySelector(".reply");
    }
    if (!reply) throw new Error("not shown: reply");
    report({ connected, platform: select.value, reply: reply.textContent,
             steps: panel.querySelectorAll(".steps li").length });
  } catch (e) {
    report({ error: String(e) });
  }
})();)JS");

  auto result = env.root() / "self-test.json";
  auto vars = studio_vars(x(), result, script);
  vars["VELQOR_API_URL"] = backend.base_url();
  auto log = env.root() / "studio.log";
  test::ChildProcess studio(kExecutable, {}, vars, log.string());

  auto bridge_file = env.studio_dir() / "bridge.json";
  ASSERT_TRUE(test::wait_until([&] { return stdfs::exists(bridge_file) || !studio.running(); },
                               std::chrono::seconds(60)))
      << test::read_text(log);
  auto plugin = test::SimCadPlugin::connect_ws(env.studio_dir(), cad::CadPlatform::autocad);
  ASSERT_TRUE(plugin->wait_authenticated()) << test::read_text(log);
  json::object caps{{"success", true},
                    {"result", json::object{{"tools", json::array{json::object{{"name", "query-layers"}}}}}}};
  plugin->script_tool("get-capabilities", test::CadToolScript{}.with_result(caps));
  plugin->script_tool("query-layers", test::CadToolScript{}.with_result(test::listing_result(
                                          json::array{json::object{{"name", "A-WALL"}, {"visible", true}}})));

  auto report_file = result.string() + ".report";
  ASSERT_TRUE(test::wait_until([&] { return read_json(report_file).has_value() || !studio.running(); },
                               std::chrono::seconds(90)))
      << test::read_text(log);
  auto r = read_json(report_file);
  ASSERT_TRUE(r) << test::read_text(log);
  const auto& o = r->as_object();
  ASSERT_FALSE(o.contains("error")) << json::write(*r);
  EXPECT_TRUE(o.at("connected").as_bool());
  EXPECT_EQ(o.at("platform").as_string(), "autocad");
  EXPECT_EQ(o.at("reply").as_string(), "A-WALL 하나입니다.") << json::write(*r);
  EXPECT_GT(o.at("steps").to_number<int>(), 0);
  // The run's discovery and its tool; the canvas panel beside it reads the
  // drawing's layers too once the plug-in's drawing is known.
  std::vector<std::string> tools;
  for (auto& e : plugin->messages("cad:execute-tool")) tools.emplace_back(e.at("payload").at("toolName").as_string());
  ASSERT_FALSE(tools.empty());
  EXPECT_EQ(tools.front(), "get-capabilities");
  EXPECT_EQ(std::count(tools.begin(), tools.end(), "get-capabilities"), 1);
  auto layer_reads = std::count(tools.begin(), tools.end(), "query-layers");
  EXPECT_TRUE(layer_reads == 1 || layer_reads == 2) << tools.size();
  EXPECT_EQ(tools.size(), 1u + static_cast<std::size_t>(layer_reads));
  EXPECT_EQ(backend.count("POST", "/ai-proxy/chat"), 2u);

  studio.signal(SIGTERM);
  EXPECT_EQ(studio.wait(std::chrono::seconds(30)), 0) << test::read_text(log);
}

// A studio run signed in against a fake back end with a workshare store.
// `run` hands the page a script body that finds its way through the screens
// with the helpers report, sleep, until, type, button and field, and answers
// the report it sent; the studio is then stopped.
class SignedInPage {
 public:
  SignedInPage() { route_sign_in(backend); }

  // `deadline` only ends a hang: the page's report is waited for.
  json::object run(const Xvfb& x, const std::string& body, std::chrono::seconds deadline = std::chrono::seconds(90)) {
    auto script = env.root() / "page.js";
    test::write_text(script, R"JS((async () => {
  const v = window.__VELQOR__;
  const report = (r) => v.invoke("plugin:event|emit", { event: "self-test:report", payload: r });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, pick) => {
    for (let i = 0; i < 400; i++) {
      const v = await pick();
      if (v) return v;
      await sleep(50);
    }
    throw new Error("not shown: " + what);
  };
  const type = (input, value) => {
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const button = (root, label) => Array.from(root.querySelectorAll("button")).find((b) => b.textContent.trim() === label);
  const field = (root, label) => Array.from(root.querySelectorAll("input, textarea, select")).find((i) => i.labels[0]?.textContent === label);
  try {
    await v.invoke("auth_login", { email: "user@example.com", password: "secret-1", remember: false });
)JS" + body + R"JS(
  } catch (e) {
    const shown = document.querySelector("main.content > section:not([hidden])");
    report({ error: String(e) + " | " + (shown ? shown.textContent : "") });
  }
})();)JS");
    auto result = env.root() / "self-test.json";
    auto vars = studio_vars(x, result, script);
    vars["VELQOR_API_URL"] = backend.base_url();
    auto log = env.root() / "studio.log";
    test::ChildProcess studio(kExecutable, {}, vars, log.string());
    pid = studio.pid();
    if (after_start) after_start(studio, log);
    auto report_file = result.string() + ".report";
    EXPECT_TRUE(test::wait_until([&] { return read_json(report_file).has_value() || !studio.running(); }, deadline))
        << test::read_text(log);
    auto r = read_json(report_file);
    if (before_stop) before_stop();
    studio.signal(SIGTERM);
    EXPECT_EQ(studio.wait(std::chrono::seconds(30)), 0) << test::read_text(log);
    if (!r || !r->is_object()) {
      ADD_FAILURE() << "no report: " << test::read_text(log);
      return json::object{{"error", "no report"}};
    }
    return r->as_object();
  }

  test::TempEnv env;
  test::FakeBackend backend;
  test::FakeWorkshare workshare{backend};
  std::atomic<pid_t> pid{0};  // the studio's, once started
  std::function<void()> before_stop;  // runs once the report is in
  // Runs once the studio is started (e.g. to connect a plug-in), with its log.
  std::function<void(test::ChildProcess&, const stdfs::path&)> after_start;
};

// Waits for the studio's bridge file, where plug-ins find it.
bool bridge_up(const test::TempEnv& env, test::ChildProcess& studio) {
  return test::wait_until([&] { return stdfs::exists(env.studio_dir() / "bridge.json") || !studio.running(); },
                          std::chrono::seconds(60)) &&
         studio.running();
}

// The agent's canvas in the real web view: the simulated plug-in reports the
// open drawing and its layers to query-layers, the panel shows them, a run
// carries them to the model (the fake back end), whose respond makes a
// component card of one of them, and the card lands on the panel.
TEST_F(DesktopSmoke, AgentCanvasCardFromARun) {
  SignedInPage page;
  json::object action{{"op", "make_component"}, {"name", "벽체"}, {"layerNames", json::array{"A-WALL"}}};
  page.backend.queue("POST", "/ai-proxy/chat",
                     {test::FakeResponse::json(200, test::tool_call_answer("c1", "respond",
                                                                           {{"reply", "A-WALL을 벽체 카드로 묶었습니다."},
                                                                            {"actions", json::array{action}}}))});
  std::unique_ptr<test::SimCadPlugin> plugin;
  page.after_start = [&](test::ChildProcess& studio, const stdfs::path& log) {
    ASSERT_TRUE(bridge_up(page.env, studio)) << test::read_text(log);
    plugin = test::SimCadPlugin::connect_ws(page.env.studio_dir(), cad::CadPlatform::autocad);
    ASSERT_TRUE(plugin->wait_authenticated()) << test::read_text(log);
    json::object caps{{"success", true},
                      {"result", json::object{{"tools", json::array{json::object{{"name", "query-layers"}}}}}}};
    plugin->script_tool("get-capabilities", test::CadToolScript{}.with_result(caps));
    plugin->script_tool("query-layers",
                        test::CadToolScript{}.with_result(test::listing_result(
                            json::array{json::object{{"name", "A-WALL"}, {"visible", true}, {"objectCount", 12}},
                                        json::object{{"name", "A-DOOR"}, {"visible", false}, {"objectCount", 3}}})));
    plugin->send("cad:status", json::object{{"documentName", "평면.dwg"}, {"documentPath", "C:\\도면\\평면.dwg"}});
  };

  auto o = page.run(x(), R"JS(
    await until("the drawing's identity", async () => (await v.invoke("cad_get_status", {})).autocad?.connections?.[0]?.documentKey);
    button(document.querySelector("nav"), "에이전트").click();
    const panel = await until("agent screen", () => document.querySelector('main.content > section[data-screen="agent"]:not([hidden])'));
    const layers = await until("the drawing's layers", () => {
      const list = panel.querySelector('[role="listbox"][aria-label="도면의 레이어"]');
      return list && list.querySelectorAll('[role="option"]').length === 2 ? list : null;
    });
    type(panel.querySelector("textarea"), "벽체 레이어만 컴포넌트로 그룹화해줘");
    await sleep(0);
    button(panel, "실행").click();
    const badge = await until("the run's canvas change", () => panel.querySelector(".agent-run-canvas .badge"));
    const cards = await until("the card", () => panel.querySelector('[role="listbox"][aria-label="컴포넌트 카드"]'));
    report({
      layers: Array.from(layers.querySelectorAll('[role="option"]')).map((o) => o.getAttribute("aria-label")),
      cards: Array.from(cards.querySelectorAll('[role="option"]')).map((o) => o.getAttribute("aria-label")),
      badge: badge.textContent,
      reply: panel.querySelector(".reply")?.textContent ?? "",
    });
)JS", std::chrono::seconds(120));
  ASSERT_FALSE(o.contains("error")) << json::write(o);
  EXPECT_EQ(json::write(o.at("layers")), R"(["A-WALL · 켜짐 · 객체 12","A-DOOR · 꺼짐 · 객체 3"])");
  EXPECT_EQ(json::write(o.at("cards")), R"(["벽체: A-WALL"])");
  EXPECT_EQ(o.at("badge").as_string(), "카드 만듦: 벽체");
  EXPECT_EQ(o.at("reply").as_string(), "A-WALL을 벽체 카드로 묶었습니다.");
  // The layers the plug-in reported went with the run to the model.
  auto chat = page.backend.requests("POST", "/ai-proxy/chat");
  ASSERT_EQ(chat.size(), 1u);
  std::string opening;
  const auto body = chat[0].json();
  for (const auto& m : body.at("messages").as_array())
    if (m.at("role").as_string() == "user") opening = std::string(m.at("content").as_string());
  EXPECT_NE(opening.find("layer | name=A-WALL | visible=true | count=12\nlayer | name=A-DOOR | visible=false | count=3"),
            std::string::npos)
      << opening;
}

// The panel against a plug-in written from the protocol's text alone (not
// the project's simulated plug-in): its layer listing, in the protocol's
// shape, shows on the panel, and a frozen layer shows as frozen and not shown.
TEST_F(DesktopSmoke, AgentCanvasReadsAPluginOfTheProtocol) {
  SignedInPage page;
  std::unique_ptr<protocol_peer::ProtocolPlugin> plugin;
  page.after_start = [&](test::ChildProcess& studio, const stdfs::path& log) {
    ASSERT_TRUE(bridge_up(page.env, studio)) << test::read_text(log);
    plugin = std::make_unique<protocol_peer::ProtocolPlugin>(page.env.studio_dir(),
                                                             protocol_peer::PeerDrawing{"평면.dwg",
                                                                                    "C:\\도면\\평면.dwg",
                                                                                    {{"A-WALL", true, std::nullopt, 12},
                                                                                     {"A-DOOR", false, false, 3},
                                                                                     {"A-FURN", true, true, 30}}});
    ASSERT_TRUE(plugin->wait_authenticated()) << plugin->failure() << test::read_text(log);
  };

  auto o = page.run(x(), R"JS(
    await until("the drawing's identity", async () => (await v.invoke("cad_get_status", {})).autocad?.connections?.[0]?.documentKey);
    button(document.querySelector("nav"), "에이전트").click();
    const panel = await until("agent screen", () => document.querySelector('main.content > section[data-screen="agent"]:not([hidden])'));
    const list = await until("the drawing's layers", () => {
      const l = panel.querySelector('[role="listbox"][aria-label="도면의 레이어"]');
      return l && l.querySelectorAll('[role="option"]').length === 3 ? l : null;
    });
    const rows = Array.from(list.querySelectorAll('[role="option"]'));
    report({
      layers: rows.map((o) => o.getAttribute("aria-label")),
      shown: rows.map((o) => !o.classList.contains("is-off")),
    });
)JS", std::chrono::seconds(120));
  ASSERT_FALSE(o.contains("error")) << json::write(o);
  EXPECT_EQ(json::write(o.at("layers")),
            R"(["A-WALL · 켜짐 · 객체 12","A-DOOR · 꺼짐 · 객체 3","A-FURN · 켜짐 · 동결 · 객체 30"])");
  EXPECT_EQ(json::write(o.at("shown")), "[true,false,false]");
  ASSERT_TRUE(plugin);
  auto asked = plugin->tools_asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "query-layers"), asked.end());
}

// The workshare screen in the real web view: the page signs in, opens
// "워크쉐어", sees the projects of the fake back end without the modeling
// library, and creates one; the list is fetched again with it.
TEST_F(DesktopSmoke, WorkshareListsAndCreatesProjects) {
  SignedInPage page;
  page.workshare.add({{"id", "p-site"}, {"name", "판교 오피스"}, {"updatedAt", "2026-01-04T08:30:00.000Z"}});
  page.workshare.add({{"id", "p-lib"}, {"name", "모델링 라이브러리"}});

  auto o = page.run(x(), R"JS(
    const names = (s) => Array.from(s.querySelectorAll(".list-title")).map((e) => e.textContent);
    Array.from(document.querySelectorAll("nav button")).find((b) => b.textContent === "워크쉐어").click();
    const s = await until("workshare screen", () => document.querySelector('main.content > section[data-screen="workshare"]:not([hidden])'));
    await until("project list", () => names(s).length > 0);
    const listed = names(s);
    type(s.querySelector("input"), "  새 설계안  ");
    button(s, "새 프로젝트").click();
    await until("created project", () => names(s).includes("새 설계안"));
    report({ listed, after: names(s), chosen: s.querySelector(".ws-detail input").value });)JS");
  ASSERT_FALSE(o.contains("error")) << json::write(o);
  EXPECT_EQ(json::write(o.at("listed")), R"(["판교 오피스"])");
  EXPECT_EQ(json::write(o.at("after")), R"(["새 설계안","판교 오피스"])");
  EXPECT_EQ(o.at("chosen").as_string(), "새 설계안");
  auto created = page.backend.requests("POST", "/send-mode/projects");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].body, R"({"name":"새 설계안","visibility":"private"})");
  EXPECT_EQ(page.backend.count("GET", "/send-mode/projects"), 2u);
}

// The byte channel: a binary answer reaches the page as an ArrayBuffer with
// every byte as the back end sent it (zero bytes, invalid UTF-8), the second
// call from the cache; a failing binary command rejects with its text.
TEST_F(DesktopSmoke, BinaryAnswersArriveAsArrayBuffers) {
  SignedInPage page;
  std::string bytes(3'000'001, '\0');
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 7919u) >> 3);
    sum = (sum * 31u + static_cast<unsigned char>(bytes[i])) & 0xFFFFFFu;
  }
  page.backend.route("GET", "/send-mode/artifacts/art-1/download",
                     test::FakeResponse::text(200, bytes, "application/octet-stream"));

  auto o = page.run(x(), R"JS(
    const digest = (buf) => {
      const a = new Uint8Array(buf);
      let s = 0;
      for (let i = 0; i < a.length; i++) s = (s * 31 + a[i]) % 16777216;
      return s;
    };
    const answers = [];
    for (let i = 0; i < 2; i++) {
      const b = await v.invoke("workshare_artifact_bytes", { artifactId: "art-1" });
      answers.push({ arrayBuffer: b instanceof ArrayBuffer, length: b.byteLength, digest: digest(b) });
    }
    const refused = await v.invoke("workshare_artifact_bytes", { artifactId: "a/b" }).then(() => "answered", (e) => e);
    report({ answers, refused });)JS");
  ASSERT_FALSE(o.contains("error")) << json::write(o);
  ASSERT_EQ(o.at("answers").as_array().size(), 2u);
  for (const auto& a : o.at("answers").as_array()) {
    EXPECT_TRUE(a.at("arrayBuffer").as_bool()) << json::write(o);
    EXPECT_EQ(a.at("length").to_number<std::uint64_t>(), bytes.size());
    EXPECT_EQ(a.at("digest").to_number<std::uint32_t>(), sum);
  }
  EXPECT_EQ(o.at("refused").as_string(), "invalid project id");
  EXPECT_EQ(page.backend.count("GET", "/send-mode/artifacts/art-1/download"), 1u);
}

// The web view's own process among the studio's children (0 when none).
pid_t web_process_of(pid_t studio) {
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string stat = test::read_text(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || !stat.starts_with(name + " (WebKitWebProces")) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == studio) return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

// Large reads through the page's invoke, as the version viewer asks for them:
// one read, then four and a viewer read at once. The page gets every byte in
// order across the pieces; the studio holds a body about once on its way to
// the page (at most 1.1x its size above where the read started), and the
// reads at once hold fewer than three bodies (two turns). A 96 MiB body shows
// both as well as 256 MiB did, in a fraction of the time. Peaks are read from
// the kernel's high-water marks, reset when a phase's first download reaches
// the back end.
TEST_F(DesktopSmoke, LargeReadsReachThePageWithinBounds) {
  SignedInPage page;
  constexpr std::size_t kBody = std::size_t{96} << 20;
  constexpr double kMiB = 1 << 20;
  std::string body(kBody, '\0');
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>((i * 2654435761u) >> 13);
    sum = (sum * 31u + static_cast<unsigned char>(body[i])) & 0xFFFFFFu;
  }
  struct Phase {
    std::size_t start = 0, studio = 0, web = 0;
  };
  std::mutex m;
  std::vector<Phase> phases;
  pid_t web = 0;
  auto close_phase = [&] {
    if (phases.empty()) return;
    phases.back().studio = test::peak_rss_bytes_of(page.pid);
    phases.back().web = web ? test::peak_rss_bytes_of(web) : 0;
  };
  page.backend.route("GET", "/send-mode/artifacts/*/download", [&](const test::RecordedRequest& r) {
    {
      std::lock_guard l(m);
      // The reads at once reach the back end in any order: the first of them opens the phase.
      const bool first_of_phase = r.path.find("/one/") != std::string::npos ||
                                  (r.path.find("/four-") != std::string::npos && phases.size() == 1);
      if (first_of_phase) {
        close_phase();
        if (!web) web = web_process_of(page.pid);
        test::reset_peak_rss_of(page.pid);
        if (web) test::reset_peak_rss_of(web);
        phases.push_back({test::current_rss_bytes_of(page.pid)});
      }
    }
    return test::FakeResponse::text(200, body, "application/octet-stream");
  });

  page.before_stop = [&] {
    std::lock_guard l(m);
    close_phase();
  };
  // Alone here it takes 20-40 s; the wait stays under CTest's 300 s limit.
  auto o = page.run(x(), R"JS(
    const digest = (buf) => {
      const a = new Uint8Array(buf);
      let s = 0;
      for (let i = 0; i < a.length; i++) s = (s * 31 + a[i]) % 16777216;
      return s;
    };
    const one = await v.invoke("workshare_artifact_bytes", { artifactId: "one" });
    const first = { length: one.byteLength, digest: digest(one) };
    // Only the lengths are kept: the page lets go of each body at once.
    const read = async (id, cmd = "workshare_artifact_bytes") => (await v.invoke(cmd, { artifactId: id })).byteLength;
    const four = await Promise.all([...["four-1", "four-2", "four-3", "four-4"].map((id) => read(id)),
                                    read("four-5", "workshare_artifact_viewer")]);
    report({ first, four });)JS",
                    std::chrono::seconds(240));
  {
    std::lock_guard l(m);
    ASSERT_EQ(phases.size(), 2u) << json::write(o);
  }
  ASSERT_FALSE(o.contains("error")) << json::write(o);
  EXPECT_EQ(o.at("first").at("length").to_number<std::uint64_t>(), kBody);
  EXPECT_EQ(o.at("first").at("digest").to_number<std::uint32_t>(), sum) << "bytes lost or out of order";
  // The viewer's answer is the bundle itself: these bytes make no envelope.
  EXPECT_EQ(json::write(o.at("four")), fmt::format("[{0},{0},{0},{0},{0}]", kBody));
  const Phase one = phases[0], four = phases[1];
  const double one_growth = (double(one.studio) - double(one.start)) / kBody;
  const double four_growth = (double(four.studio) - double(four.start)) / kBody;
  std::printf("[ figures  ] one read: studio %.0f -> %.0f MiB (%.2fx the body), web process peak %.0f MiB\n",
              one.start / kMiB, one.studio / kMiB, one_growth, one.web / kMiB);
  std::printf("[ figures  ] four reads and a viewer read at once: studio %.0f -> %.0f MiB (%.2fx the body), "
              "web process peak %.0f MiB\n",
              four.start / kMiB, four.studio / kMiB, four_growth, four.web / kMiB);
  if (!test::kResidentFiguresHold) return;
  EXPECT_LE(one_growth, 1.1);
  EXPECT_LT(four_growth, 3.0);
}

// The workshare list of 40 projects whose names the back end made a million
// characters long: each row shows its name cut to what a row shows (the
// longest name the studio gives and "…"), and the list is drawn without the
// web process laying the names out whole. The time to the drawn list, the
// page's longest stall meanwhile and the web process's peak are printed.
TEST_F(DesktopSmoke, ProjectNamesOfAMegabyteAreCutInTheirRows) {
  SignedInPage page;
  constexpr std::size_t kChars = 1'000'000;
  constexpr int kProjects = 40;
  for (int i = 0; i < kProjects; ++i) {
    std::string name(kChars, 'a');
    for (std::size_t k = 0; k < kChars; ++k) name[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    page.workshare.add({{"id", "p" + std::to_string(i)}, {"name", std::move(name)}});
  }
  struct Mark {
    std::size_t rss = 0, peak = 0;
  };
  std::mutex m;
  std::map<std::string, Mark> marks;
  page.backend.route("GET", "/send-mode/projects/*/comments", [&](const test::RecordedRequest& r) {
    const std::string what = r.path.substr(20, r.path.rfind('/') - 20);
    const pid_t web = web_process_of(page.pid);
    if (web && what == "start") test::reset_peak_rss_of(web);
    std::lock_guard l(m);
    if (web) marks[what] = {test::current_rss_bytes_of(web), test::peak_rss_bytes_of(web)};
    return test::FakeResponse::json(200, json::array{});
  });
  auto o = page.run(x(), R"JS(
    await v.invoke("workshare_comments", { projectId: "start" });
    // The longest the page went without a turn while the list came.
    let last = performance.now(), stalled = 0;
    const ticks = setInterval(() => {
      const now = performance.now();
      stalled = Math.max(stalled, now - last);
      last = now;
    }, 10);
    const started = performance.now();
    Array.from(document.querySelectorAll("nav button")).find((b) => b.textContent === "워크쉐어").click();
    const s = await until("workshare screen", () => document.querySelector('main.content > section[data-screen="workshare"]:not([hidden])'));
    const titles = await until("project list", () => {
      const t = Array.from(s.querySelectorAll(".list-title"));
      return t.length > 0 ? t : null;
    });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const ms = performance.now() - started;
    clearInterval(ticks);
    await v.invoke("workshare_comments", { projectId: "end" });
    report({ ms, stalled, shown: titles.length, lengths: titles.map((t) => t.textContent.length) });)JS",
                    std::chrono::seconds(300));
  ASSERT_FALSE(o.contains("error")) << json::write(o).substr(0, 2000);
  const auto& lengths = o.at("lengths").as_array();
  ASSERT_FALSE(lengths.empty());
  for (const auto& n : lengths) EXPECT_EQ(n.to_number<std::size_t>(), 161u) << "not cut to what a row shows";
  std::lock_guard l(m);
  const Mark start = marks["start"], end = marks["end"];
  std::printf("[ figures  ] %d projects of %zu-character names: list drawn in %.0f ms (%zu rows), the page's "
              "longest stall %.0f ms, web process %.0f -> peak %.0f MiB\n",
              kProjects, kChars, o.at("ms").to_number<double>(), lengths.size(), o.at("stalled").to_number<double>(),
              start.rss / double(1 << 20), end.peak / double(1 << 20));
}

// Text and JSON answers through the page's invoke, each as the same value as
// ever: a bundle text at its bound (256 MiB) as `workshare_artifact_json`
// (downloaded, then from the cache) and as `local_node_bundle` arrives as one
// string with every character in place, and the studio holds it about once
// on its way (at most 1.1x the body above where the read started); a Korean
// text and a large JSON answer arrive decoded and parsed. Peaks are the
// kernel's high-water marks, reset when the page marks a read's start.
TEST_F(DesktopSmoke, LargeTextAnswersReachThePageHeldOnce) {
  SignedInPage page;
  constexpr std::size_t kBody = kMaxBundleBytes;
  constexpr double kMiB = 1 << 20;
  // A JSON string literal of ASCII letters, and a Korean text a few pieces long.
  auto big = std::make_shared<std::string>(kBody, '"');
  std::uint32_t big_sum = 0;
  for (std::size_t i = 0; i < kBody; ++i) {
    if (i > 0 && i + 1 < kBody) (*big)[i] = static_cast<char>('a' + ((i * 7919u) >> 5) % 26);
    big_sum = (big_sum * 31u + static_cast<unsigned char>((*big)[i])) & 0xFFFFFFu;
  }
  const std::u16string unit16 = u"가나다 abc 한글\n";
  const std::string unit8 = "가나다 abc 한글\n";
  std::string korean;
  std::uint32_t korean_sum = 0;
  for (int k = 0; k < 20000; ++k) {
    korean += unit8;
    for (char16_t c : unit16) korean_sum = (korean_sum * 31u + c) & 0xFFFFFFu;
  }
  const std::size_t korean_units = unit16.size() * 20000;

  // Two nodes of a local workspace, written before the studio starts.
  {
    auto db = test::open_test_db();
    auto folder = workspaces::build_local_node_paths("ws-big");
    stdfs::create_directories(folder);
    test::write_text(folder / "big.bundle.json", *big);
    test::write_text(folder / "ko.bundle.json", korean);
    db->with_lock([&](Connection& c) {
      c.exec("INSERT INTO local_workspaces (id, name, created_at, updated_at) VALUES ('ws-big', 'W', "
             "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')");
      for (const char* id : {"big", "ko"})
        c.prepare("INSERT INTO local_workspace_nodes (id, workspace_id, title, platform, bundle_path, created_at) "
                  "VALUES (?1, 'ws-big', 'n', 'autocad', ?2, '2026-01-01T00:00:00.000Z')")
            .bind(1, std::string(id))
            .bind(2, (folder / (std::string(id) + ".bundle.json")).string())
            .exec();
    });
  }
  page.backend.route("GET", "/send-mode/artifacts/big/download", [big](const test::RecordedRequest&) {
    return test::FakeResponse::text(200, *big, "application/octet-stream");
  });
  json::array comments;
  for (int i = 0; i < 8000; ++i)
    comments.emplace_back(json::object{{"id", "c" + std::to_string(i)}, {"body", "코멘트 " + std::to_string(i)}});
  // The page marks a read's start and end here: the studio's resident size
  // and peak are taken then.
  struct Mark {
    std::size_t rss = 0, peak = 0;
  };
  std::mutex m;
  std::map<std::string, Mark> marks;
  page.backend.route("GET", "/send-mode/projects/*/comments", [&](const test::RecordedRequest& r) {
    const std::string project = r.path.substr(20, r.path.rfind('/') - 20);
    if (project == "big-json") return test::FakeResponse::json(200, comments);
    if (project.ends_with("-start")) test::reset_peak_rss_of(page.pid);
    std::lock_guard l(m);
    marks[project] = {test::current_rss_bytes_of(page.pid), test::peak_rss_bytes_of(page.pid)};
    return test::FakeResponse::json(200, json::array{});
  });

  auto o = page.run(x(), R"JS(
    const digest = (t) => {
      let s = 0;
      for (let i = 0; i < t.length; i++) s = (s * 31 + t.charCodeAt(i)) % 16777216;
      return s;
    };
    const mark = (name) => v.invoke("workshare_comments", { projectId: name });
    const read = async (name, cmd, args) => {
      await mark(name + "-start");
      const text = await v.invoke(cmd, args);
      await mark(name + "-end");
      return { type: typeof text, length: text.length, digest: digest(text) };
    };
    const out = {};
    out.downloaded = await read("downloaded", "workshare_artifact_json", { artifactId: "big" });
    out.cached = await read("cached", "workshare_artifact_json", { artifactId: "big" });
    out.node = await read("node", "local_node_bundle", { id: "big" });
    out.korean = await read("korean", "local_node_bundle", { id: "ko" });
    const list = await v.invoke("workshare_comments", { projectId: "big-json" });
    out.json = { array: Array.isArray(list), length: list.length, last: list[list.length - 1] };
    report(out);)JS",
                    std::chrono::seconds(600));
  ASSERT_FALSE(o.contains("error")) << json::write(o);
  for (const char* name : {"downloaded", "cached", "node"}) {
    SCOPED_TRACE(name);
    const auto& r = o.at(name);
    EXPECT_EQ(r.at("type").as_string(), "string");
    EXPECT_EQ(r.at("length").to_number<std::uint64_t>(), kBody);
    EXPECT_EQ(r.at("digest").to_number<std::uint32_t>(), big_sum) << "characters lost or out of place";
    std::lock_guard l(m);
    const Mark start = marks[std::string(name) + "-start"], end = marks[std::string(name) + "-end"];
    const double growth = (double(end.peak) - double(start.rss)) / kBody;
    std::printf("[ figures  ] %s: studio %.0f -> %.0f MiB (%.2fx the body)\n", name, start.rss / kMiB,
                end.peak / kMiB, growth);
    if (test::kResidentFiguresHold) {
      EXPECT_LE(growth, 1.1);
    }
  }
  EXPECT_EQ(o.at("korean").at("type").as_string(), "string");
  EXPECT_EQ(o.at("korean").at("length").to_number<std::uint64_t>(), korean_units);
  EXPECT_EQ(o.at("korean").at("digest").to_number<std::uint32_t>(), korean_sum);
  EXPECT_EQ(json::write(o.at("json")), R"({"array":true,"length":8000,"last":{"id":"c7999","body":"코멘트 7999"}})");
  EXPECT_EQ(page.backend.count("GET", "/send-mode/artifacts/big/download"), 1u);
}

// The UTF-16 code units of a UTF-8 text (valid, as the answers are): what a
// page's string holds.
std::u16string utf16_of(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// A text answer is the same string at every size: inline below its bound,
// through the byte channel above it, across its pieces and the page's
// decoding slices. A byte-order mark at its start is kept as the small
// answer keeps it (one at a piece's start too), and a character split by a
// piece or a slice boundary arrives whole.
TEST_F(DesktopSmoke, TextAnswersAreTheSameStringAtEverySize) {
  SignedInPage page;
  const std::string bom = "\xEF\xBB\xBF";
  const std::string han = "한";           // three bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes, two UTF-16 units
  constexpr std::size_t kPiece = shell::ByteAnswers::kPieceBytes;
  constexpr std::size_t kSlice = 262144;  // what the page decodes at a time
  // `head` at the start, `at` placed to begin `before` bytes ahead of `where`, filled with letters.
  auto text = [](std::size_t size, const std::string& head, const std::string& at = "", std::size_t where = 0,
                 std::size_t before = 0) {
    std::string t(size, 'a');
    for (std::size_t i = 0; i < size; ++i) t[i] = static_cast<char>('a' + (i * 7) % 26);
    t.replace(0, head.size(), head);
    if (!at.empty()) t.replace(where - before, at.size(), at);
    return t;
  };
  struct Case {
    const char* id;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"small-bom", bom + "{\"a\":\"한글\"}"},
      {"inline-bound-bom", text(shell::kInlineAnswerBytes, bom)},
      {"past-inline-bound-bom", text(shell::kInlineAnswerBytes + 1, bom)},
      {"two-boms", text(shell::kInlineAnswerBytes * 2, bom + bom)},
      {"across-a-slice", text(kSlice * 2, bom, han, kSlice, 1)},
      {"across-a-piece", text(kPiece + 10, bom, han, kPiece, 2)},
      {"pair-across-a-piece", text(kPiece * 2 + 10, "x", emoji, kPiece, 2)},
      {"bom-at-a-piece", text(kPiece + 10, "y", bom, kPiece, 0)},
      {"exactly-two-pieces", text(kPiece * 2, bom, emoji, kPiece * 2, 4)},
  };
  std::string ids = "[";
  for (const auto& c : cases) {
    page.backend.route("GET", std::string("/send-mode/artifacts/") + c.id + "/download",
                       test::FakeResponse::text(200, c.body, "application/octet-stream"));
    ids += std::string(ids.size() > 1 ? "," : "") + "\"" + c.id + "\"";
  }
  ids += "]";
  auto o = page.run(x(), "const ids = " + ids + R"JS(;
    const out = {};
    for (const id of ids) {
      const t = await v.invoke("workshare_artifact_json", { artifactId: id });
      let s = 0;
      for (let i = 0; i < t.length; i++) s = (s * 31 + t.charCodeAt(i)) % 16777216;
      out[id] = { length: t.length, digest: s, first: t.charCodeAt(0) };
    }
    report(out);)JS",
                    std::chrono::seconds(240));
  ASSERT_FALSE(o.contains("error")) << json::write(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto units = utf16_of(c.body);
    std::uint32_t digest = 0;
    for (char16_t u : units) digest = (digest * 31u + u) % 16777216u;
    ASSERT_TRUE(o.contains(c.id)) << json::write(o);
    const auto& got = o.at(c.id);
    EXPECT_EQ(got.at("first").to_number<std::uint32_t>(), units[0]);
    EXPECT_EQ(got.at("length").to_number<std::uint64_t>(), units.size());
    EXPECT_EQ(got.at("digest").to_number<std::uint32_t>(), digest);
  }
}

// A read the page aborts (its signal fires) while it downloads: the page's
// promise rejects with the signal's reason, the core stops the download and
// its turn goes to the next read while the other one still holds its own.
// The same for a read aborted while its answer comes to the page piece by
// piece: its bytes go, the piece on its way with them, and so does its turn.
TEST_F(DesktopSmoke, AnAbortedReadStopsInTheCore) {
  SignedInPage page;
  auto open = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<int>>(0);
  test::FakeResponse held;
  held.headers = {{"Content-Type", "application/octet-stream"}};
  held.stream = [open, stopped](test::StreamWriter& w) {
    bool sent = w.send(std::string(1 << 20, 'x'));
    while (sent && !*open && w.sleep(std::chrono::milliseconds(10))) sent = w.send("x");
    if (!sent) ++*stopped;
  };
  page.backend.route("GET", "/send-mode/artifacts/held-a/download", held);
  page.backend.route("GET", "/send-mode/artifacts/held-b/download", held);
  // Past a lane's share, sent without a length: it needs a turn, which it
  // waits for with its share read.
  constexpr std::size_t kNext = transfer::kLaneShareBytes + 1;
  test::FakeResponse next;
  next.headers = {{"Content-Type", "application/octet-stream"}};
  next.stream = [](test::StreamWriter& w) {
    const std::string piece(std::size_t{1} << 20, 'n');
    for (std::size_t at = 0; at < kNext; at += piece.size())
      if (!w.send(std::string_view(piece).substr(0, std::min(piece.size(), kNext - at)))) return;
  };
  page.backend.route("GET", "/send-mode/artifacts/next/download", next);
  test::FakeResponse large;
  large.headers = {{"Content-Type", "application/octet-stream"}};
  large.generated = 3 * shell::ByteAnswers::kPieceBytes;
  large.declared_length = large.generated;
  page.backend.route("GET", "/send-mode/artifacts/large/download", large);
  page.before_stop = [open] { *open = true; };

  auto o = page.run(x(), R"JS(
    const reads = new AbortController();
    const a = v.invoke("workshare_artifact_bytes", { artifactId: "held-a" }, { signal: reads.signal })
      .then(() => "answered", (e) => String(e && e.name));
    v.invoke("workshare_artifact_bytes", { artifactId: "held-b" });
    await sleep(500);
    const next = v.invoke("workshare_artifact_bytes", { artifactId: "next" }).then((b) => b.byteLength, String);
    await sleep(300);
    reads.abort();
    const first = { aborted: await a, next: await next };
    // held-b still holds one turn: the read after the large one gets the
    // other only once the large one's bytes are let go.
    const fetchPiece = window.fetch;
    const handOver = new AbortController();
    let pieces = 0;
    window.fetch = (...args) => fetchPiece(...args).then((r) => {
      if (++pieces === 2) handOver.abort();
      return r;
    });
    const large = await v.invoke("workshare_artifact_bytes", { artifactId: "large" }, { signal: handOver.signal })
      .then(() => "answered", (e) => String(e && e.name));
    window.fetch = fetchPiece;
    const after = await v.invoke("workshare_artifact_bytes", { artifactId: "next" }).then((b) => b.byteLength, String);
    report({ ...first, large, pieces, after });)JS");
  ASSERT_FALSE(o.contains("error")) << json::write(o);
  EXPECT_EQ(o.at("aborted").as_string(), "AbortError");
  EXPECT_EQ(o.at("next").to_number<std::size_t>(), kNext) << "the aborted read's turn was not given back";
  EXPECT_EQ(o.at("large").as_string(), "AbortError") << json::write(o);
  EXPECT_EQ(o.at("pieces").to_number<int>(), 2) << "not aborted between two pieces";
  EXPECT_EQ(o.at("after").to_number<std::size_t>(), kNext) << "the read aborted in its hand-over kept its turn";
  EXPECT_TRUE(test::wait_until([&] { return stopped->load() >= 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(stopped->load(), 1) << "the aborted download went on";
  EXPECT_EQ(page.backend.count("GET", "/send-mode/artifacts/next/download"), 1u);
}

// The page script's way to the canvas of the project p-site.
const std::string kOpenCanvas = R"JS(
    Array.from(document.querySelectorAll("nav button")).find((b) => b.textContent === "공유 캔버스").click();
    const s = await until("canvas screen", () => document.querySelector('main.content > section[data-screen="canvas"]:not([hidden])'));
    await until("project chosen", () => s.querySelector(".canvas-toolbar select")?.value === "p-site");)JS";

// The layer-session tab of the canvas in the real web view: the page signs
// in, opens the canvas of a project, makes two layer cards, saves them as a
// session and sees it listed.
TEST_F(DesktopSmoke, CanvasSavesALayerSession) {
  SignedInPage page;
  page.workshare.add({{"id", "p-site"}, {"name", "판교 오피스"}, {"updatedAt", "2026-01-04T08:30:00.000Z"}});

  auto o = page.run(x(), kOpenCanvas + R"JS(
    (await until("layer tab", () => button(s, "레이어 세션"))).click();
    const tab = await until("layer board", () => s.querySelector(".layer-tab"));
    await until("empty list", () => tab.textContent.includes("저장된 세션이 없습니다."));
    for (const [n, name, layers] of [[1, "벽체", "A-WALL\nA-WALL-FIRE"], [2, "창호", "A-GLAZ"]]) {
      button(tab, "레이어 카드").click();
      const editor = await until("card editor " + n, () => {
        const input = field(tab, "카드 이름");
        return tab.querySelectorAll(".layer-card").length === n && input?.value === "레이어 카드 " + n ? input : null;
      });
      type(editor, name);
      type(field(tab, "레이어 이름 (한 줄에 하나)"), layers);
    }
    button(tab, "새로 저장").click();
    const dialog = await until("save dialog", () => s.querySelector(".dialog"));
    type(field(dialog, "세션 이름"), " 1층 레이어 ");
    type(field(dialog, "문서 이름"), "판교 오피스_평면.dwg");
    button(dialog, "저장").click();
    await until("listed session", () => Array.from(tab.querySelectorAll(".layer-list .list-title")).some((e) => e.textContent === "1층 레이어"));
    report({ cards: tab.querySelectorAll(".layer-card").length });)JS");
  ASSERT_FALSE(o.contains("error")) << json::write(o);
  EXPECT_EQ(o.at("cards").to_number<int>(), 2);
  auto saved = page.backend.requests("POST", "/send-mode/projects/p-site/layer-sessions");
  ASSERT_EQ(saved.size(), 1u);
  auto body = saved[0].json().as_object();
  EXPECT_EQ(body.at("name").as_string(), "1층 레이어");
  EXPECT_EQ(body.at("documentName").as_string(), "판교 오피스_평면.dwg");
  const auto& groups = body.at("payload").at("groups").as_array();
  ASSERT_EQ(groups.size(), 2u) << json::write(body);
  EXPECT_EQ(json::write(groups[0].at("layerNames")), R"(["A-WALL","A-WALL-FIRE"])");
  EXPECT_EQ(groups[1].at("name").as_string(), "창호");
  EXPECT_EQ(json::write(groups[1].at("layerNames")), R"(["A-GLAZ"])");
  EXPECT_EQ(body.at("payload").at("schemaVersion").as_int64(), 2);
  EXPECT_GE(page.backend.count("GET", "/send-mode/projects/p-site/layer-sessions"), 2u);
}

// Shared notes on the canvas in the real web view: the page adds a note,
// gives it a small PNG from a file and drags it by its title. The create
// sends the whole card, the drag an update of the position alone, and the
// picture is drawn on the board.
TEST_F(DesktopSmoke, CanvasNoteWithAPictureIsAddedAndMoved) {
  SignedInPage page;
  page.workshare.add({{"id", "p-site"}, {"name", "판교 오피스"}, {"updatedAt", "2026-01-04T08:30:00.000Z"}});

  auto o = page.run(x(), kOpenCanvas + R"JS(
    await until("empty board", () => s.textContent.includes("아직 메모가 없습니다."));
    button(s, "메모 추가").click();
    const note = await until("new note", () => s.querySelector(".note-card"));
    const png = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGM4oaGhcUKDAUIBAB/uBGEdvUokAAAAAElFTkSuQmCC";
    const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
    const input = await until("picture input", () => s.querySelector('.canvas-side input[type="file"]'));
    const files = new DataTransfer();
    files.items.add(new File([bytes], "dot.png", { type: "image/png" }));
    input.files = files.files;
    input.dispatchEvent(new Event("change", { bubbles: true }));
    const img = await until("picture", () => {
      const i = note.querySelector("img.note-picture");
      return i && i.complete && i.naturalWidth ? i : null;
    });
    const handle = note.querySelector(".board-card-handle");
    const at = handle.getBoundingClientRect();
    const pointer = (type, dx, dy) => handle.dispatchEvent(new PointerEvent(type, {
      bubbles: true, cancelable: true, pointerId: 7, button: 0, isPrimary: true,
      clientX: at.left + 20 + dx, clientY: at.top + 8 + dy }));
    pointer("pointerdown", 0, 0);
    pointer("pointermove", 30, 20);
    pointer("pointermove", 60, 40);
    pointer("pointerup", 60, 40);
    // The store has the new place once the save went through.
    let stored = null;
    for (let i = 0; i < 100 && !(stored && stored.posX === 92); i++) {
      if (i) await sleep(50);
      [stored] = await v.invoke("workshare_notes_list", { projectId: "p-site" });
    }
    report({ picture: img.src.slice(0, 22), width: img.naturalWidth, left: note.style.left, top: note.style.top,
             stored: [stored.posX, stored.posY], alert: s.querySelector('[role="alert"]')?.textContent ?? "" });)JS");
  ASSERT_FALSE(o.contains("error")) << json::write(o);
  // The picked picture, until the core's still of the stored one (a JPEG of
  // this opaque dot) takes its place: either is a picture the page may draw.
  const auto drawn = std::string(o.at("picture").as_string());
  EXPECT_TRUE(drawn == "data:image/png;base64," || drawn == "data:image/jpeg;base64") << drawn;
  EXPECT_EQ(o.at("width").to_number<int>(), 2);
  EXPECT_EQ(o.at("left").as_string(), "92px");
  EXPECT_EQ(o.at("top").as_string(), "72px");
  EXPECT_EQ(json::write(o.at("stored")), "[92,72]");
  EXPECT_EQ(o.at("alert").as_string(), "");
  auto created = page.backend.requests("POST", "/send-mode/projects/p-site/notify-cards");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].body, R"({"position":{"x":32,"y":32},"widthPx":208,"heightPx":132,"text":"","color":"yellow"})");
  auto changed = page.backend.requests("PATCH", "/send-mode/projects/p-site/notify-cards/*");
  ASSERT_EQ(changed.size(), 2u);
  auto picture = changed[0].json().as_object();
  EXPECT_EQ(picture.size(), 1u) << changed[0].body;
  EXPECT_TRUE(json::get_string(picture, "imageDataUrl").value_or("").starts_with("data:image/png;base64,iVBOR"));
  EXPECT_EQ(changed[1].body, R"({"position":{"x":92,"y":72}})");
}

// xdotool on the private display: keys, typing and the windows of a process.
class Xdo {
 public:
  static bool installed() { return ::access(kProgram, X_OK) == 0; }
  explicit Xdo(std::string display) : display_(std::move(display)) {}
  test::ChildResult run(std::vector<std::string> args) const {
    std::vector<std::string> argv{"/usr/bin/env", "DISPLAY=" + display_, kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_child(argv, "");
  }
  // The process's visible windows (ids as xdotool prints them).
  std::vector<std::string> windows(pid_t pid) const {
    auto r = run({"search", "--onlyvisible", "--pid", std::to_string(pid)});
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < r.out.size()) {
      auto nl = r.out.find('\n', start);
      auto line = r.out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!line.empty()) out.push_back(line);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits for a window of the process that is not in `known`.
  std::optional<std::string> new_window(pid_t pid, const std::vector<std::string>& known) const {
    std::optional<std::string> found;
    test::wait_until(
        [&] {
          for (auto& w : windows(pid))
            if (std::find(known.begin(), known.end(), w) == known.end()) found = w;
          return found.has_value();
        },
        std::chrono::seconds(30));
    return found;
  }
  // Waits for the process's visible window with this exact title, not longer
  // than `stop` stays false.
  std::optional<std::string> titled(pid_t pid, const std::string& title, const std::function<bool()>& stop) const {
    std::optional<std::string> found;
    test::wait_until(
        [&] {
          for (auto& w : windows(pid))
            if (run({"getwindowname", w}).out == title + "\n") found = w;
          return found.has_value() || stop();
        },
        std::chrono::seconds(60));
    return found;
  }
  void focus(const std::string& window) const { run({"windowfocus", "--sync", window}); }
  void key(const std::string& keys) const { run({"key", "--clearmodifiers", keys}); }
  void type(const std::string& text) const { run({"type", "--delay", "30", text}); }

 private:
  static constexpr const char* kProgram = "/usr/bin/xdotool";
  std::string display_;
};

// notify_system through the real libnotify path, against a notification
// server stand-in on a private bus: the page hides the window and raises the
// notification; a click on it (the server's ActionInvoked) shows the window.
TEST_F(DesktopSmoke, NotificationClickShowsTheHiddenWindow) {
  test::TempEnv env;
  test::FakeNotificationServer server(env.root() / "bus");
  ASSERT_EQ(server.error(), "");

  auto script = env.root() / "notify.js";
  test::write_text(script, R"JS((async () => {
  const v = window.__VELQOR__;
  const report = (r) => v.invoke("plugin:event|emit", { event: "self-test:report", payload: r });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  try {
    await v.invoke("plugin:window|close", {});
    const hidden = !(await v.invoke("plugin:window|is_visible", {}));
    const answer = await v.invoke("notify_system", { title: "  " + "가".repeat(90) + " ", body: " <b>A & B</b> " });
    let shown = false;
    for (let i = 0; i < 600 && !shown; i++) {
      shown = await v.invoke("plugin:window|is_visible", {});
      if (!shown) await sleep(100);
    }
    report({ hidden, answer, shown });
  } catch (e) {
    report({ error: String(e) });
  }
})();)JS");

  auto result = env.root() / "self-test.json";
  auto vars = studio_vars(x(), result, script);
  vars["DBUS_SESSION_BUS_ADDRESS"] = server.bus_address();
  vars["VELQOR_MCP_AUTO_REGISTER"] = "off";
  auto log = env.root() / "studio.log";
  test::ChildProcess studio(kExecutable, {}, vars, log.string());

  ASSERT_TRUE(server.wait_for(1, std::chrono::seconds(90))) << test::read_text(log);
  auto n = server.notifications().at(0);
  std::string title;
  for (int i = 0; i < 80; ++i) title += "가";
  EXPECT_EQ(n.summary, title);
  EXPECT_EQ(n.body, "&lt;b&gt;A &amp; B&lt;/b&gt;");
  ASSERT_GE(n.actions.size(), 2u);
  EXPECT_EQ(n.actions[0], "default");
  EXPECT_EQ(test::read_text(log).find("[notify]"), std::string::npos) << test::read_text(log);

  server.invoke_action(n.id, "default");
  auto report_file = result.string() + ".report";
  ASSERT_TRUE(test::wait_until([&] { return read_json(report_file).has_value() || !studio.running(); },
                               std::chrono::seconds(90)))
      << test::read_text(log);
  auto r = read_json(report_file);
  ASSERT_TRUE(r) << test::read_text(log);
  const auto& o = r->as_object();
  ASSERT_FALSE(o.contains("error")) << json::write(*r);
  EXPECT_TRUE(o.at("hidden").as_bool()) << json::write(*r);
  EXPECT_TRUE(o.at("answer").is_null()) << json::write(*r);
  EXPECT_TRUE(o.at("shown").as_bool()) << json::write(*r);

  studio.signal(SIGTERM);
  EXPECT_EQ(studio.wait(std::chrono::seconds(30)), 0) << test::read_text(log);
}

// "원본 저장" end to end: the page clicks the button in the local workspaces
// screen, the real GTK dialog opens, xdotool types a path and presses Enter,
// the bytes land there and the screen shows the saved path. Then an existing
// name: the overwrite confirmation appears, is declined, the dialog is
// cancelled, the file stays as it was and the screen says so.
TEST_F(DesktopSmoke, NativeFileSavedThroughTheRealDialog) {
  if (!Xdo::installed()) GTEST_SKIP() << "xdotool is not installed";
  test::TempEnv env;

  // A local workspace with one node whose native file is on disk.
  const std::string native_bytes = std::string("AC1032\0\x01\xff", 9) + std::string(70000, 'd');
  {
    auto db = test::open_test_db();
    auto dir = env.studio_dir() / "local-workshare" / "ws-1";
    test::write_text(dir / "node-1.bundle.json", "{}");
    test::write_text(dir / "node-1.native.autocad.dwg", native_bytes);
    db->with_lock([&](Connection& c) {
      c.exec("INSERT INTO local_workspaces (id, name, created_at, updated_at) VALUES ('ws-1', '작업', "
             "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
      c.prepare("INSERT INTO local_workspace_nodes (id, workspace_id, title, platform, bundle_path, pos_x, pos_y, "
                "created_at, sidecar_path, sidecar_platform) VALUES ('node-1', 'ws-1', '평면도', 'autocad', ?1, 40, "
                "40, '2024-01-01T00:00:00Z', ?2, 'autocad')")
          .bind(1, (dir / "node-1.bundle.json").string())
          .bind(2, (dir / "node-1.native.autocad.dwg").string())
          .exec();
    });
  }
  auto out = env.root() / "saved";
  stdfs::create_directories(out);
  test::write_text(out / "old.dwg", "OLD");

  auto script = env.root() / "save-native.js";
  test::write_text(script, R"JS((async () => {
  const v = window.__VELQOR__;
  const report = (r) => v.invoke("plugin:event|emit", { event: "self-test:report", payload: r });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, pick, tries = 600) => {
    for (let i = 0; i < tries; i++) {
      const found = pick();
      if (found) return found;
      await sleep(100);
    }
    throw new Error("not shown: " + what);
  };
  try {
    (await until("navigation", () => document.querySelector('nav button[data-screen="workspaces"]'))).click();
    const screen = await until("workspaces screen",
      () => document.querySelector('main.content > section[data-screen="workspaces"]:not([hidden])'));
    (await until("the workspace", () => screen.querySelector(".ws-list .list-button"))).click();
    const notice = (text) => Array.from(screen.querySelectorAll(".status-line"))
      .map((p) => p.textContent).find((t) => t.startsWith(text));
    const save = async (before) => {
      const button = await until("원본 저장", () => Array.from(screen.querySelectorAll("button"))
        .find((b) => b.textContent === "원본 저장" && !b.disabled));
      button.click();
      return until("the answer", () => {
        const t = notice("저장했습니다") || notice("저장을 취소했습니다");
        return t !== before && t;
      }, 1200);
    };
    const first = await save(undefined);
    const second = await save(first);
    report({ first, second });
  } catch (e) {
    report({ error: String(e) });
  }
})();)JS");

  auto result = env.root() / "self-test.json";
  auto vars = studio_vars(x(), result, script);
  vars["GTK_USE_PORTAL"] = "0";  // GTK's own dialog, not a desktop portal's
  vars["VELQOR_MCP_AUTO_REGISTER"] = "off";
  auto log = env.root() / "studio.log";
  test::ChildProcess studio(kExecutable, {}, vars, log.string());
  ASSERT_TRUE(test::wait_until([&] { return read_json(result).has_value() || !studio.running(); },
                               std::chrono::seconds(90)))
      << test::read_text(log);
  Xdo xdo(x().display());
  const std::string title = "다른 이름으로 저장";
  auto report_file = result.string() + ".report";
  // The page reports early only when it failed; then no dialog comes.
  auto page_done = [&] { return stdfs::exists(report_file) || !studio.running(); };
  auto page_text = [&] { return test::read_text(report_file) + "\n" + test::read_text(log); };

  // 1. A new file: its whole name typed over the proposed one.
  auto dialog = xdo.titled(studio.pid(), title, page_done);
  ASSERT_TRUE(dialog) << "no save dialog appeared\n" << page_text();
  xdo.focus(*dialog);
  xdo.key("ctrl+a");
  xdo.type((out / "plan-a.dwg").string());
  xdo.key("Return");
  ASSERT_TRUE(test::wait_until([&] { return stdfs::exists(out / "plan-a.dwg"); }, std::chrono::seconds(60)))
      << test::read_text(log);

  // 2. An existing file: the dialog asks before replacing it.
  auto gone = *dialog;
  ASSERT_TRUE(test::wait_until(
      [&] {
        dialog = xdo.titled(studio.pid(), title, page_done);
        return (dialog && *dialog != gone) || page_done();
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(dialog && *dialog != gone) << "no second save dialog\n" << page_text();
  xdo.focus(*dialog);
  xdo.key("ctrl+a");
  xdo.type((out / "old.dwg").string());
  xdo.key("Return");
  auto with_dialog = xdo.windows(studio.pid());
  auto confirm = xdo.new_window(studio.pid(), with_dialog);
  ASSERT_TRUE(confirm) << "no overwrite confirmation";
  xdo.focus(*confirm);
  xdo.key("Escape");
  ASSERT_TRUE(test::wait_until([&] { return xdo.windows(studio.pid()) == with_dialog; }, std::chrono::seconds(30)));
  xdo.focus(*dialog);
  xdo.key("Escape");

  ASSERT_TRUE(test::wait_until([&] { return read_json(report_file).has_value() || !studio.running(); },
                               std::chrono::seconds(60)))
      << test::read_text(log);
  auto r = read_json(report_file);
  ASSERT_TRUE(r) << test::read_text(log);
  ASSERT_FALSE(r->as_object().contains("error")) << json::write(*r);
  EXPECT_EQ(r->at("first").as_string(), "저장했습니다: " + (out / "plan-a.dwg").string());
  EXPECT_EQ(r->at("second").as_string(), "저장을 취소했습니다.");
  EXPECT_EQ(test::read_text(out / "plan-a.dwg"), native_bytes);
  EXPECT_EQ(test::read_text(out / "old.dwg"), "OLD");

  studio.signal(SIGTERM);
  EXPECT_EQ(studio.wait(std::chrono::seconds(30)), 0) << test::read_text(log);
}

#endif

}  // namespace
}  // namespace vq
