#include <gtest/gtest.h>

#include <vector>

#include "mcp/stdio/protocol.hpp"
#include "support/child_process.hpp"
#include "support/control_api_host.hpp"
#include "support/temp_env.hpp"

namespace vq::mcp_stdio {
namespace {

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> v;
  std::size_t start = 0;
  for (std::size_t i; (i = out.find('\n', start)) != std::string::npos; start = i + 1)
    v.push_back(out.substr(start, i - start));
  if (start < out.size()) v.push_back(out.substr(start));
  return v;
}

std::string ping(const std::string& id) { return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"ping\"}"; }

// Each case is one input (possibly several lines) and the exact output lines.
TEST(McpStdioPipe, LineTable) {
  test::TempEnv env;  // no descriptor: tool calls fail as "not running"
  std::string deep(200, '[');
  // A request padded with blanks to exactly the input limit, LF included.
  std::string p = ping("1");
  std::string exact = p + std::string(kInputLineLimit - p.size() - 1, ' ');
  struct Case {
    std::string name, input;
    std::vector<std::string> expected;
  };
  const std::string not_running =
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"VELQOR Studio가 실행 중이 "
      "아닙니다. Studio를 실행하고 로그인한 뒤 다시 시도하세요.\"}],\"isError\":true}}";
  std::vector<Case> cases = {
      {"exact limit", exact + "\n", {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}"}},
      {"one byte over, next line answered",
       exact + " \n" + ping("2") + "\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"MCP request exceeded the input "
        "limit\"}}",
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}"}},
      {"not json",
       "{\"jsonrpc\":\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"invalid JSON-RPC message: "
        "incomplete JSON at line 1 column 12\"}}"}},
      {"trailing garbage",
       ping("1") + " x\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"invalid JSON-RPC message: "
        "extra data at line 1 column 42\"}}"}},
      {"number beyond the double range",
       ping("1e309") + "\n" + ping("2") + "\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"invalid JSON-RPC message: "
        "exponent overflow at line 1 column 45\"}}",
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}"}},
      {"too deep", deep + "\n", {}},
      {"batch array",
       "[" + ping("1") + "]\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"request must be an object\"}}"}},
      {"no jsonrpc",
       "{\"id\":7,\"method\":\"ping\"}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32600,\"message\":\"jsonrpc must be 2.0\"}}"}},
      {"jsonrpc number",
       "{\"jsonrpc\":2.0,\"method\":\"ping\"}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"jsonrpc must be 2.0\"}}"}},
      {"notification and method-less", "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                                        "{\"jsonrpc\":\"2.0\",\"id\":3}\n",
       {}},
      {"unknown method",
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"resources/list\"}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"error\":{\"code\":-32601,\"message\":\"method not found\"}}"}},
      {"blank lines skipped, CRLF and unterminated last line",
       "\n\r\n" + ping("null") + "\r\n" + ping("[1]"),
       {"{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}", "{\"jsonrpc\":\"2.0\",\"id\":[1],\"result\":{}}"}},
      {"tools/call without name",
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"\"}}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32602,\"message\":\"tools/call requires params.name\"}}"}},
      {"tools/call arguments null",
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"zz\",\"arguments\":null}}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"[INVALID_PARAMS] "
        "arguments must be an object\"}],\"isError\":true}}"}},
      {"tools/call unknown",
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"zz\"}}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"[UNKNOWN_TOOL] "
        "zz\"}],\"isError\":true}}"}},
      {"tools/call without desktop",
       "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":\"cad_status\"}}\n",
       {not_running}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = test::run_child({test::studio_executable(), "--mcp-stdio"}, c.input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err.rfind("[velqor-cad-mcp] ready (embedded stdio; Studio descriptor auto-discovery enabled)\n", 0),
              0u);
    auto got = lines_of(r.out);
    if (c.name == "too deep") {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_NE(got[0].find("\"code\":-32700"), std::string::npos);
      EXPECT_NE(got[0].find("invalid JSON-RPC message: "), std::string::npos);
      continue;
    }
    EXPECT_EQ(got, c.expected);
  }
}

// A tool call the reader refuses never reaches the plug-in: with a number
// beyond the double range it is answered as unreadable, while the same call
// with a readable number runs. Through the control API on the real bridge.
TEST(McpStdioPipe, ToolCallsTheReaderRefusesNeverReachThePlugin) {
  test::TempEnv env;
  test::BridgeControlHost host(env);
  auto plugin = host.authed_plugin(cad::CadPlatform::revit);
  ASSERT_TRUE(plugin);
  plugin->script_tool("get-capabilities", test::CadToolScript{}.with_result(
                                              json::object{{"success", true}, {"result", json::object{{"v", 2}}}}));
  auto call = [](int id, const std::string& x) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
           ",\"method\":\"tools/call\",\"params\":{\"name\":\"cad_execute_tool\",\"arguments\":{\"platform\":"
           "\"revit\",\"toolName\":\"get-capabilities\",\"parameters\":{\"x\":" +
           x + "}}}}\n";
  };
  auto r = test::run_child({test::studio_executable(), "--mcp-stdio"}, call(1, "1e309") + call(2, "1"));
  EXPECT_EQ(r.exit_code, 0);
  auto got = lines_of(r.out);
  ASSERT_EQ(got.size(), 2u) << r.out;
  EXPECT_EQ(got[0],
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"invalid JSON-RPC message: "
            "exponent overflow at line 1 column 172\"}}");
  auto second = json::parse(got[1]);
  EXPECT_EQ(second.at("id"), 2);
  EXPECT_EQ(second.at("result").at("isError"), false) << got[1];
  auto sent = plugin->messages("cad:execute-tool");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("payload").at("parameters"), (json::object{{"x", 1}}));
}

// The stdio mode of a build without the desktop module beside it: it
// answers, and it has mapped no GUI library, no Secret Service and none of
// the core's delay-loaded libraries by the time initialize is answered.
TEST(McpStdioPipe, LeanStartWithoutTheDesktopModule) {
  test::TempEnv env;  // no descriptor: a tool call fails as "not running"
  test::StdioChild child(test::studio_executable_alone(env.root() / "alone"), {"--mcp-stdio"});
  child.write_line(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"lean"}}})");
  std::string line;
  ASSERT_TRUE(child.read_line(line));
  EXPECT_EQ(json::parse(line).at("result").at("serverInfo").at("name").as_string(), "velqor-cad") << line;

  const std::string maps = test::read_text("/proc/" + std::to_string(child.pid()) + "/maps");
  std::vector<const char*> unmapped = {"velqor_desktop", "libgtk-3",    "libwebkit2gtk", "libayatana",
                                        "libnotify",      "libsecret",   "libglib-2.0",   "libgio-2.0"};
#ifdef VELQOR_DELAY_LOAD
  // Builds that delay-load the core's own libraries map them on first use.
  unmapped.insert(unmapped.end(), {"libcurl", "libsqlite3", "libicuuc", "libcrypto", "libz.so", "libbrotli"});
#endif
  for (const char* library : unmapped)
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;

  child.write_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"cad_status"}})");
  ASSERT_TRUE(child.read_line(line));
  auto result = json::parse(line).at("result");
  EXPECT_TRUE(result.at("isError").as_bool()) << line;
  EXPECT_NE(result.at("content").as_array().at(0).at("text").as_string().find("VELQOR Studio가 실행 중이 아닙니다"),
            std::string::npos)
      << line;
  EXPECT_EQ(child.finish().code, 0);
}

TEST(McpStdioPipe, InitializeEchoesWellFormedVersion) {
  test::TempEnv env;
  struct Case {
    std::string params, version;
  };
  std::vector<Case> cases = {
      {"{\"protocolVersion\":\"2024-11-05\"}", "2024-11-05"},
      {"{\"protocolVersion\":\" v1 \"}", " v1 "},
      {"{\"protocolVersion\":\"" + std::string(64, 'v') + "\"}", std::string(64, 'v')},
      {"{\"protocolVersion\":\"" + std::string(65, 'v') + "\"}", kDefaultProtocolVersion},
      {"{\"protocolVersion\":\"   \"}", kDefaultProtocolVersion},
      {"{\"protocolVersion\":20250618}", kDefaultProtocolVersion},
      {"null", kDefaultProtocolVersion},
  };
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i)
    input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"initialize\",\"params\":" +
             cases[i].params + "}\n";
  auto r = test::run_child({test::studio_executable(), "--mcp-stdio"}, input);
  auto got = lines_of(r.out);
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto v = json::parse(got[i]);
    EXPECT_EQ(v.at("result").at("protocolVersion").as_string(), cases[i].version) << cases[i].params;
  }
  auto first = json::parse(got[0]).at("result");
  EXPECT_EQ(json::write(first.at("serverInfo")),
            "{\"name\":\"velqor-cad\",\"title\":\"VELQOR CAD\",\"version\":\"0.1.39\"}");
  EXPECT_EQ(json::write(first.at("capabilities")), "{\"tools\":{\"listChanged\":false}}");
}

TEST(McpToolResult, ShapesAndSizes) {
  auto text_of = [](const json::value& r) { return std::string(r.at("content").at(0).at("text").as_string()); };
  auto has_structured = [](const json::value& r) { return r.as_object().contains("structuredContent"); };

  auto ok = tool_result(ToolSuccess{json::object{{"a", 1}}});
  EXPECT_EQ(json::write(ok),
            "{\"content\":[{\"type\":\"text\",\"text\":\"{\\\"a\\\":1}\"}],\"isError\":false,"
            "\"structuredContent\":{\"a\":1}}");
  // Only objects are structured content: clients refuse arrays and scalars there.
  auto arr = tool_result(ToolSuccess{json::array{1, 2}});
  EXPECT_FALSE(has_structured(arr));
  EXPECT_EQ(text_of(arr), "[1,2]");

  std::string pad = "{\"k\":\"\"}";
  auto big = [&](std::size_t total) {
    return json::value(json::object{{"k", std::string(total - pad.size(), 'x')}});
  };
  EXPECT_TRUE(has_structured(tool_result(ToolSuccess{big(kStructuredLimit)})));
  auto over = tool_result(ToolSuccess{big(kStructuredLimit + 1)});
  EXPECT_FALSE(has_structured(over));
  EXPECT_EQ(text_of(over).size(), kStructuredLimit + 1);

  auto unknown = tool_result(ControlFailure{ControlFailureKind::OutcomeUnknown, "OUTCOME_UNKNOWN: x"});
  EXPECT_EQ(json::write(unknown),
            "{\"content\":[{\"type\":\"text\",\"text\":\"{\\\"code\\\":\\\"OUTCOME_UNKNOWN\\\",\\\"retryable\\\":false,"
            "\\\"error\\\":\\\"OUTCOME_UNKNOWN: x\\\"}\"}],\"isError\":true,\"structuredContent\":{\"code\":"
            "\"OUTCOME_UNKNOWN\",\"retryable\":false,\"error\":\"OUTCOME_UNKNOWN: x\"}}");
  auto login = tool_result(ControlFailure{ControlFailureKind::LoginRequired, "login"});
  EXPECT_EQ(json::write(login), "{\"content\":[{\"type\":\"text\",\"text\":\"login\"}],\"isError\":true}");
  EXPECT_EQ(text_of(tool_result(ToolArgumentError{"m"})), "[INVALID_PARAMS] m");
  EXPECT_EQ(text_of(tool_result(ToolUnknown{"n"})), "[UNKNOWN_TOOL] n");
}

TEST(McpToolResult, OversizedResponseIsReplaced) {
  auto response_of = [](std::size_t total) {
    // {"jsonrpc":"2.0","id":9,"result":"xxx"}
    std::string shell = "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":\"\"}";
    return jsonrpc_result(9, json::string(std::string(total - shell.size(), 'x')));
  };
  EXPECT_EQ(response_text(response_of(kOutputLineLimit)).size(), kOutputLineLimit);
  EXPECT_EQ(response_text(response_of(kOutputLineLimit + 1)),
            "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"[RESPONSE_TOO_LARGE] "
            "The tool response exceeded the stdio output limit. Narrow the request scope or use the plugin's "
            "file-based transfer tools.\"}],\"isError\":true}}");
}

}  // namespace
}  // namespace vq::mcp_stdio
