/*
 * Checks how the program writes its own server entry into the Claude Code JSON and Codex TOML
 * settings, and how it judges the entries already there. The TOML edit is tested on plain strings;
 * the rest works on real files under a temporary home, either through the command table or by
 * calling the inspect and register functions directly. Hooks around the config read and the check
 * before writing let a test throw an error or change the file at that exact moment. They are
 * process-wide state, so each test that sets one clears it through a local guard.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <new>
#include <stdexcept>

#include <toml++/toml.h>

#include "mcp/clients/registration.hpp"
#include "mcp/clients/toml_edit.hpp"
#include "mcp/control/script_gate.hpp"
#include "studio/setup.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_env.hpp"
#include "util/log.hpp"

namespace vq::mcp_clients {
namespace {

// The test binary itself, since the launcher the program resolves is the running executable.
// Expected commands are built from this path, not from a fixed name.
std::string launcher() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Both parse, and they differ only in mcp_servers.velqor-cad.
void expect_only_entry_changed(const std::string& before, const std::string& after) {
  auto a = toml::parse(before);
  auto b = toml::parse(after);
  auto* entry = b.at_path("mcp_servers.velqor-cad").as_table();
  ASSERT_TRUE(entry) << after;
  EXPECT_EQ(**entry->get_as<std::string>("command"), launcher());
  EXPECT_EQ(entry->get_as<toml::array>("args")->size(), 1u);
  EXPECT_EQ(**entry->get_as<std::int64_t>("startup_timeout_sec"), 20);
  EXPECT_EQ(**entry->get_as<std::int64_t>("tool_timeout_sec"), 800);
  // Takes the entry out of both documents before comparing them. A servers table left empty goes
  // too, because the original may never have had one: for empty input the new text must shrink
  // back to an empty document. Parsed values carry no comments or layout, so the caller checks
  // those with its kept texts.
  for (auto* t : {&a, &b}) {
    if (auto* s = (*t)["mcp_servers"].as_table()) {
      s->erase("velqor-cad");
      if (s->empty()) t->erase("mcp_servers");
    }
  }
  EXPECT_EQ(a, b) << after;
}

TEST(CodexTomlEdit, OnlyTheEntryChanges) {
  CodexEntry e;
  e.command = launcher();
  struct Case {
    std::string name, original;
    std::vector<std::string> kept;  // texts that must survive byte for byte
  };
  // Each case spells the entry, or its surroundings, in another way TOML allows. The multi-line
  // string holds a line that looks like the entry's header, which a plain text search would
  // mistake for the real table.
  std::vector<Case> cases = {
      {"empty", "", {}},
      {"no servers, comments and no final newline",
       "# my settings\nmodel = \"o3\"  # inline comment\n[profiles.fast]\nmodel = 'mini'",
       {"# my settings\nmodel = \"o3\"  # inline comment\n[profiles.fast]\nmodel = 'mini'"}},
      {"sub-tables and other servers",
       "[mcp_servers.other]\ncommand = \"x\"\n\n[mcp_servers.velqor-cad]\ncommand = \"old\"\n# old note\n"
       "args = [\n  \"a\",\n  \"b\",\n]\n\n[mcp_servers.velqor-cad.env]\nK = \"v\"\n\n# next table\n[tui]\nx = 1\n",
       {"[mcp_servers.other]\ncommand = \"x\"\n\n", "# next table\n[tui]\nx = 1\n"}},
      {"crlf", "a = 1\r\n[mcp_servers.velqor-cad]\r\ncommand = \"old\"\r\n[z]\r\nb = 2\r\n", {"a = 1\r\n", "[z]\r\nb = 2\r\n"}},
      {"inline entry under the servers table",
       "[mcp_servers]\n\"velqor-cad\" = { command = \"old\", args = [] }\nother = { command = \"o\" }\n",
       {"[mcp_servers]\n", "other = { command = \"o\" }\n"}},
      {"dotted keys", "[mcp_servers]\nvelqor-cad.command = \"old\"\nvelqor-cad.args = [\"x\"]\nkeep.command = \"k\"\n",
       {"keep.command = \"k\"\n"}},
      {"top-level dotted keys", "mcp_servers.velqor-cad.command = 'old'\nmcp_servers.other.command = \"o\"\n[x]\ny = 1\n",
       {"mcp_servers.other.command = \"o\"\n[x]\ny = 1\n"}},
      {"servers as an inline table", "title = \"t\"\nmcp_servers = { other = { command = \"o\" }, velqor-cad = { command = \"old\" } }\n",
       {"title = \"t\"\n", "other = { command = \"o\" }"}},
      {"multi-line strings", "note = \"\"\"\n[mcp_servers.velqor-cad]\n\"\"\"\n[mcp_servers.velqor-cad]\ncommand = '''x'''\n",
       {"note = \"\"\"\n[mcp_servers.velqor-cad]\n\"\"\"\n"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = replace_codex_entry(c.original, e);
    // Index 0 is the edited text and index 1 the error, which is printed when the edit is refused.
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    auto& out = std::get<0>(r);
    expect_only_entry_changed(c.original, out);
    for (auto& k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << k << "\n---\n" << out;
    // The first newline must still follow a carriage return. In this case the first line is five
    // characters long, so the pair is found at 5 and the newline at 6.
    if (c.name == "crlf") { EXPECT_EQ(out.find("\n", 0), out.find("\r\n") + 1); }
  }
}

// Gives each test its own home and a PATH naming just one folder under the temporary root, so
// clients installed on the machine running the tests cannot change the result.
class Registration : public ::testing::Test {
 protected:
  test::TempEnv env;
  std::filesystem::path claude() const { return env.home() / ".claude.json"; }
  std::filesystem::path codex() const { return env.home() / ".codex" / "config.toml"; }
  void SetUp() override { env.set("PATH", (env.root() / "bin").string()); }
};

TEST_F(Registration, NothingInstalled) {
  test::AppFixture fx;
  fx.app()->manage(std::make_shared<mcp_control::McpLiveClients>());
  // The client name is accepted with spaces around it. Asking for all of them passes over clients
  // that are not installed and still succeeds, so no settings file may appear.
  auto all = fx.invoke(command_table(), "mcp_client_register", {{"client", " all "}});
  ASSERT_TRUE(all.ok) << all.error;
  EXPECT_EQ(all.value.at("claudeCode").at("installed"), false);
  EXPECT_EQ(all.value.at("codex").at("installed"), false);
  EXPECT_FALSE(std::filesystem::exists(claude()));
  EXPECT_EQ(all.value.at("launcherPath").as_string(), launcher());
  EXPECT_TRUE(all.value.at("codex").at("lastSeenMs").is_null());

  // A client asked for by name is registered even though it was not found installed, and its file
  // is created. No backup is expected, as there was no earlier content to keep.
  auto one = fx.invoke(command_table(), "mcp_client_register", {{"client", "claude-code"}});
  ASSERT_TRUE(one.ok) << one.error;
  EXPECT_EQ(test::read_text(claude()),
            "{\n  \"mcpServers\": {\n    \"velqor-cad\": {\n      \"type\": \"stdio\",\n      \"command\": \"" +
                launcher() + "\",\n      \"args\": [\n        \"--mcp-stdio\"\n      ]\n    }\n  }\n}");
  EXPECT_FALSE(std::filesystem::exists(claude().string() + ".velqor-backup"));
  EXPECT_EQ(one.value.at("claudeCode").at("registered"), true);
  // Client names are compared with letter case, unlike the padding, which is forgiven.
  EXPECT_EQ(fx.invoke(command_table(), "mcp_client_register", {{"client", "Codex"}}).error,
            "지원하지 않는 MCP 클라이언트입니다.");

  // The time shown in the status comes from the live-client record managed by the app, not from
  // the settings file.
  fx.app()->try_state<mcp_control::McpLiveClients>()->record_at("codex", 77);
  auto st = fx.invoke(command_table(), "mcp_clients_status");
  EXPECT_EQ(st.value.at("codex").at("lastSeenMs"), 77);
}

// The work of a command breaking off in itself (memory, a library's own
// exception) is told apart from its refusals, which pass as they are.
TEST_F(Registration, WorkThatBreaksOffIsNamed) {
  test::AppFixture fx;
  fx.app()->manage(std::make_shared<mcp_control::McpLiveClients>());
  // Clears the hook however the test ends. Its lambda refers to local variables, so it must not
  // outlive this scope.
  struct Reset {
    ~Reset() { set_config_read_hook(nullptr); }
  } reset;
  // The file makes Claude Code count as installed, so that the calls for all clients and for the
  // status reach the config read where the fault is thrown.
  test::write_text(claude(), "{}");
  struct Case {
    const char* command;
    json::object args;
    std::function<void()> fault;
    std::string expected;
  } cases[] = {
      {"mcp_client_register", {{"client", "claude-code"}}, [] { throw std::bad_alloc(); },
       "MCP 등록 작업 실패: std::bad_alloc"},
      {"mcp_client_register", {{"client", "all"}}, [] { throw std::length_error("basic_string::_M_create"); },
       "MCP 등록 작업 실패: basic_string::_M_create"},
      {"mcp_clients_status", {}, [] { throw std::bad_alloc(); }, "MCP 상태 조회 작업 실패: std::bad_alloc"},
      {"mcp_clients_status", {}, [] { throw Error("설정 읽기 거절"); }, "설정 읽기 거절"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Replaced on every pass, so each command meets its own fault. The last case throws the
    // program's own Error, whose text must arrive without the prefix given to foreign exceptions.
    set_config_read_hook([&](const std::filesystem::path&) { c.fault(); });
    EXPECT_EQ(fx.invoke(command_table(), c.command, c.args).error, c.expected);
  }
  EXPECT_EQ(test::read_text(claude()), "{}");
}

TEST_F(Registration, ClaudeEntriesJudgedAndRewritten) {
  auto ctx = resolve_mcp_launcher();
  struct Case {
    std::string entry;
    bool registered, legacy;
  };
  std::string l = launcher();
  std::string upper = l;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // In each case exactly one flag is expected: an entry that matches the launcher is registered,
  // and one that is present but differs is legacy, even when it is null. A missing type and a
  // trailing slash on the command still match; an extra argument does not.
  std::vector<Case> cases = {
      {"{\"command\":\"" + l + "\",\"args\":[\"--mcp-stdio\"]}", true, false},
      {"{\"type\":\"stdio\",\"command\":\"" + l + "/\",\"args\":[\"--mcp-stdio\"]}", true, false},
      // Linux file names care about letter case.
      {"{\"type\":\"stdio\",\"command\":\"" + upper + "\",\"args\":[\"--mcp-stdio\"]}", false, true},
      {"{\"type\":\"sse\",\"command\":\"" + l + "\",\"args\":[\"--mcp-stdio\"]}", false, true},
      {"{\"command\":\"" + l + "\",\"args\":[\"--mcp-stdio\",\"x\"]}", false, true},
      {"{\"command\":\"/other\",\"args\":[\"--mcp-stdio\"]}", false, true},
      {"null", false, true},
  };
  for (auto& c : cases) {
    test::write_text(claude(), "{\"numStartups\":3,\"mcpServers\":{\"a\":1,\"velqor-cad\":" + c.entry + ",\"z\":2}}");
    auto st = inspect_claude_code_registration(ctx);
    EXPECT_EQ(st.registered, c.registered) << c.entry;
    EXPECT_EQ(st.legacy_registration, c.legacy) << c.entry;
    EXPECT_TRUE(st.installed);
  }
  ::chmod(claude().c_str(), 0640);
  // Starts from the null entry the last case left behind. The new entry must take its place
  // between a and z, and both the rewritten file and the backup must keep the mode 0640 set just
  // above.
  register_claude_code(ctx);
  auto doc = json::parse(test::read_text(claude()));
  EXPECT_EQ(json::write(doc.at("mcpServers")),
            "{\"a\":1,\"velqor-cad\":{\"type\":\"stdio\",\"command\":\"" + l + "\",\"args\":[\"--mcp-stdio\"]},\"z\":2}");
  EXPECT_EQ(doc.at("numStartups"), 3);
  struct stat st {};
  ::stat(claude().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ::stat((claude().string() + ".velqor-backup").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(test::read_text(claude().string() + ".velqor-backup").find("\"velqor-cad\":null"), std::string::npos);
  // A second registration backs up what the first wrote.
  auto first = test::read_text(claude());
  register_claude_code(ctx);
  EXPECT_EQ(test::read_text(claude().string() + ".velqor-backup"), first);

  // A root that is not an object is reported as holding no entry when inspected, but registering
  // refuses it and leaves the text as it was.
  test::write_text(claude(), "[1,2]");
  auto arr = inspect_claude_code_registration(ctx);
  EXPECT_FALSE(arr.registered || arr.legacy_registration);
  EXPECT_THROW(register_claude_code(ctx), Error);
  EXPECT_EQ(test::read_text(claude()), "[1,2]");
  test::write_text(claude(), "{\"mcpServers\":[]}");
  try {
    register_claude_code(ctx);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Claude Code mcpServers가 JSON 객체가 아닙니다.");
  }
  test::write_text(claude(), "{oops");
  try {
    inspect_claude_code_registration(ctx);
    FAIL();
  } catch (const Error& e) {
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the parser's own message open.
    EXPECT_EQ(std::string(e.what()).rfind(claude().string() + " JSON 파싱 실패: ", 0), 0u);
  }
}

TEST_F(Registration, InstalledMeansAPlainExecutable) {
  // Points Codex at a folder that does not exist, since a settings file there would make it count
  // as installed by itself, and leaves the decision to PATH.
  env.set("CODEX_HOME", (env.root() / "no-codex").string());
  auto ctx = resolve_mcp_launcher();
  auto bin = env.root() / "bin";
  struct Case {
    std::string file;
    unsigned mode;
    bool installed;
  };
  // Only the exact lower-case name with an execute bit counts. The folder is emptied on each pass
  // so that a file from an earlier case cannot answer for the current one.
  for (auto& c : {Case{"codex.exe", 0755, false}, Case{"codex.cmd", 0755, false}, Case{"Codex", 0755, false},
                  Case{"codex", 0644, false}, Case{"codex", 0755, true}}) {
    std::filesystem::remove_all(bin);
    test::write_text(bin / c.file, "#!/bin/sh\n");
    ::chmod((bin / c.file).c_str(), c.mode);
    EXPECT_EQ(inspect_codex_registration(ctx).installed, c.installed) << c.file << " " << std::oct << c.mode;
  }
  std::filesystem::remove_all(bin);
  EXPECT_FALSE(inspect_claude_code_registration(ctx).installed);
  // The same rule holds for the Claude program in the home folder: the Windows file name is
  // ignored even when executable.
  test::write_text(env.home() / ".local/bin/claude.exe", "");
  ::chmod((env.home() / ".local/bin/claude.exe").c_str(), 0755);
  EXPECT_FALSE(inspect_claude_code_registration(ctx).installed);
  test::write_text(env.home() / ".local/bin/claude", "");
  ::chmod((env.home() / ".local/bin/claude").c_str(), 0755);
  EXPECT_TRUE(inspect_claude_code_registration(ctx).installed);
}

// The client writes its file between our read and our rename: the write is
// kept and the registration is made again on top of it; a file that keeps
// changing is left to that program.
TEST_F(Registration, ConcurrentWriteIsNeverLost) {
  auto ctx = resolve_mcp_launcher();
  struct Reset {
    ~Reset() { set_config_check_hook(nullptr); }
  } reset;
  test::write_text(claude(), "{\"numStartups\":1}");
  int writes = 0;
  // The counter rises only for the Claude file, because the path is compared first. The first
  // check finds a foreign write and the second finds none, so the registration settles with writes
  // at 2.
  set_config_check_hook([&](const std::filesystem::path& p) {
    if (p != claude() || writes++ > 0) return;
    // Same size, new content and time: only the digest or the time tells.
    test::write_text(claude(), "{\"numStartups\":2}");
  });
  register_claude_code(ctx);
  EXPECT_EQ(writes, 2) << "the second attempt found the file as read";
  auto doc = json::parse(test::read_text(claude()));
  EXPECT_EQ(doc.at("numStartups"), 2);
  EXPECT_TRUE(inspect_claude_code_registration(ctx).registered);

  // Codex, whose file keeps changing: it is left with that program's last write.
  env.set("CODEX_HOME", "");
  test::write_text(codex(), "# theirs\n");
  int n = 0;
  // Every check meets a new text here, so the attempts run out. The third write is the last: n
  // ends at 3 and the file must hold that very text, without the entry.
  set_config_check_hook([&](const std::filesystem::path& p) {
    if (p == codex()) test::write_text(codex(), "# theirs " + std::to_string(++n) + "\n");
  });
  log::Capture cap;
  try {
    register_codex(ctx);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), codex().string() + " 파일이 등록 중에 계속 바뀌어 그대로 두었습니다.");
  }
  EXPECT_EQ(n, 3);
  EXPECT_EQ(test::read_text(codex()), "# theirs 3\n");
  EXPECT_TRUE(cap.contains("[mcp-integration] " + codex().string() + " kept changing while being registered"));
  // Giving up must leave no temporary file beside the settings; only a backup may remain.
  for (auto& e : std::filesystem::directory_iterator(codex().parent_path()))
    EXPECT_TRUE(e.path() == codex() || e.path().string() == codex().string() + ".velqor-backup") << e.path();

  // A file that appears after a missing one was read counts as a change too.
  std::filesystem::remove(claude());
  bool created = false;
  // The flag is set before the file is written, so only the first check creates it and the second
  // attempt can succeed on top of the foreign content.
  set_config_check_hook([&](const std::filesystem::path& p) {
    if (p == claude() && !created) {
      created = true;
      test::write_text(claude(), "{\"theirs\":true}");
    }
  });
  register_claude_code(ctx);
  doc = json::parse(test::read_text(claude()));
  EXPECT_EQ(doc.at("theirs"), true);
  EXPECT_TRUE(inspect_claude_code_registration(ctx).registered);
}

TEST_F(Registration, CodexStatusAndAutoRegistration) {
  // An empty value counts as not set, so the folder under the home is used.
  env.set("CODEX_HOME", "");
  auto ctx = resolve_mcp_launcher();
  EXPECT_EQ(inspect_codex_registration(ctx).config_path, codex().string());
  // An entry with the right command and arguments counts as registered whatever its timeouts.
  // Registering still rewrites it, which is how the missing tool timeout gets its 800.
  test::write_text(codex(), "[mcp_servers.velqor-cad]\ncommand = \"" + launcher() +
                                "\"\nargs = [\"--mcp-stdio\"]\nstartup_timeout_sec = 5\n");
  auto st = inspect_codex_registration(ctx);
  EXPECT_TRUE(st.installed && st.registered);
  register_codex(ctx);
  EXPECT_NE(test::read_text(codex()).find("tool_timeout_sec = 800"), std::string::npos);

  test::write_text(codex(), "[broken\n");
  try {
    inspect_codex_registration(ctx);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(codex().string() + " TOML 파싱 실패: ", 0), 0u);
  }

  // Automatic registration: off switch, then an out-of-date entry is replaced.
  std::string old = "# keep me\n[mcp_servers.velqor-cad]\ncommand = \"/moved/velqor-studio\"\nargs = [\"--mcp-stdio\"]\n";
  test::write_text(codex(), old);
  // The switch is read without regard to spaces or letter case. With the variable removed below,
  // automatic registration runs again.
  env.set("VELQOR_MCP_AUTO_REGISTER", " Off ");
  auto_register_mcp_clients();
  EXPECT_EQ(test::read_text(codex()), old);
  env.set("VELQOR_MCP_AUTO_REGISTER", std::nullopt);
  log::Capture cap;
  auto_register_mcp_clients();
  EXPECT_TRUE(inspect_codex_registration(ctx).registered);
  EXPECT_EQ(test::read_text(codex()).rfind("# keep me\n", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(claude()));  // Claude Code is not installed
  EXPECT_EQ(cap.joined(), "");

  test::write_text(codex(), "[broken\n");
  // A settings file that cannot be parsed makes a direct call throw, but the automatic run has to
  // carry on, so the failure goes to the log instead.
  auto_register_mcp_clients();
  EXPECT_TRUE(cap.contains("[mcp-integration] codex auto registration failed: "));
}

}  // namespace
}  // namespace vq::mcp_clients
