/*
 * Checks the tool catalogue and, case by case, how a tool name and its JSON arguments become
 * either one control request or an error. `call` runs call_mcp_tool on the Runtime and blocks for
 * its outcome, while the sender it passes in records each request in `Sent` and gives a fixed
 * answer. The table test compares both the kind of outcome and the recorded requests with one
 * expected string, so a refused call must also have sent nothing.
 */
#include <gtest/gtest.h>

#include "mcp/stdio/tools.hpp"

namespace vq::mcp_stdio {
namespace {

// Filled through a reference while the coroutine runs. `call` returns only once that has finished,
// so the test can read the list afterwards without a lock.
struct Sent {
  std::vector<ControlRequest> requests;
};

// Calls a tool with a recording sender; returns the outcome.
ToolOutcome call(Runtime& rt, Sent& sent, const std::string& name, const std::optional<std::string>& args_json) {
  // The request comes in by value, so the coroutine owns it for as long as it runs. The captured
  // `sent` and the sender itself must outlive the coroutine, which the blocking get() below
  // ensures.
  ControlSender sender = [&sent](ControlRequest r) -> awaitable<ControlOutcome> {
    sent.requests.push_back(r);
    co_return json::value(json::object{{"answered", true}});
  };
  // A missing text becomes a null pointer, but the text `null` becomes a pointer to a JSON null.
  // The table relies on this: cad_status succeeds without arguments and refuses `null` because it
  // is not an object.
  std::optional<json::value> args;
  if (args_json) args = json::parse(*args_json);
  // Blocks the calling thread until the coroutine ends. An exception that escapes the coroutine
  // comes out of get() and fails the test.
  return asio::co_spawn(rt.executor(), call_mcp_tool(name, args ? &*args : nullptr, sender), asio::use_future).get();
}

TEST(McpTools, CatalogueShape) {
  auto cat = mcp_tool_catalog();
  std::vector<std::string> names;
  for (auto& t : cat) {
    auto& o = t.as_object();
    // With exactly three keys, and name and description in the first two places, inputSchema has
    // to be the third. The count also makes `begin() + 1` below a valid position.
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o.begin()->key(), "name");
    EXPECT_EQ((o.begin() + 1)->key(), "description");
    auto& schema = o.at("inputSchema").as_object();
    // The place of this key is checked along with its value, so a schema key added after it fails
    // here.
    EXPECT_EQ((schema.end() - 1)->key(), "additionalProperties");
    EXPECT_EQ(schema.at("additionalProperties"), false);
    names.emplace_back(o.at("name").as_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"cad_status", "cad_execute_tool", "cad_get_capabilities",
                                             "cad_query_model", "cad_request_data", "cad_get_selection"}));
  // Comparing the written text pins the wording and the order of the keys, which a lookup by key
  // would not notice.
  EXPECT_EQ(json::write(cat[0]),
            "{\"name\":\"cad_status\",\"description\":\"Check VELQOR Studio bridge status, login, and connected CAD "
            "hosts. Call this first.\",\"inputSchema\":{\"type\":\"object\",\"properties\":{},"
            "\"additionalProperties\":false}}");
  EXPECT_EQ(json::write(cat[1].at("inputSchema").at("required")), "[\"platform\",\"toolName\"]");
  EXPECT_EQ(json::write(cat[2].at("inputSchema").at("properties").at("platform").at("enum")),
            "[\"revit\",\"autocad\",\"rhino\",\"sketchup\",\"zwcad\",\"gstarcad\"]");
}

TEST(McpTools, ArgumentsAndRequests) {
  const std::string plat = "platform must be one of: revit, autocad, rhino, sketchup, zwcad, gstarcad";
  // The wrapper {"k":""} takes 8 bytes, so `big` has 2097152 - 8 = 2097144 letters and the written
  // parameters are exactly 2097152 bytes. That size is accepted; the case with one more letter is
  // refused as too large.
  std::string big(2097152 - std::string("{\"k\":\"\"}").size(), 'a');
  struct Case {
    std::string tool;
    std::optional<std::string> args;
    std::string expect;  // "E:msg" argument error, "U:name" unknown, else "METHOD path body"
  };
  // Several cases fix the order of the checks. An unknown tool with a text argument reports the
  // argument, so the object check comes before the name lookup. For cad_query_model, "cad" gets
  // the general platform message and "autocad" the tool's own, so the general check comes first.
  // Names and platforms must match exactly, while toolName, clientId and level names are trimmed.
  // An unused key such as "other" is left out of the request.
  std::vector<Case> cases = {
      {"cad_status", std::nullopt, "GET /health"},
      {"cad_status", "{}", "GET /health"},
      {"cad_status", "{\"platform\":\"revit\"}", "E:cad_status does not accept arguments"},
      {"cad_status", "null", "E:arguments must be an object"},
      {"nope", "\"text\"", "E:arguments must be an object"},
      {"nope", "{}", "U:nope"},
      {"CAD_STATUS", std::nullopt, "U:CAD_STATUS"},
      {"cad_status ", std::nullopt, "U:cad_status "},
      {"cad_execute_tool", "{\"platform\":\"Revit\",\"toolName\":\"x\"}", "E:" + plat},
      {"cad_execute_tool", "{\"platform\":\" revit\",\"toolName\":\"x\"}", "E:" + plat},
      {"cad_execute_tool", "{\"platform\":\"revit\"}", "E:toolName must be a string"},
      {"cad_execute_tool", "{\"platform\":\"revit\",\"toolName\":\"\"}", "E:toolName is invalid"},
      {"cad_execute_tool", "{\"platform\":\"revit\",\"toolName\":\"a b\"}", "E:toolName is invalid"},
      {"cad_execute_tool", "{\"platform\":\"revit\",\"toolName\":\"  query-model  \"}",
       "POST /cad/execute-tool {\"platform\":\"revit\",\"toolName\":\"query-model\",\"parameters\":{}}"},
      {"cad_execute_tool", "{\"platform\":\"rhino\",\"toolName\":\"x\",\"parameters\":null}",
       "E:parameters must be an object"},
      {"cad_execute_tool", "{\"platform\":\"rhino\",\"toolName\":\"x\",\"parameters\":[]}",
       "E:parameters must be an object"},
      {"cad_execute_tool", "{\"platform\":\"rhino\",\"toolName\":\"x\",\"parameters\":{\"k\":\"" + big + "\"}}",
       "POST /cad/execute-tool {\"platform\":\"rhino\",\"toolName\":\"x\",\"parameters\":{\"k\":\"" + big + "\"}}"},
      {"cad_execute_tool", "{\"platform\":\"rhino\",\"toolName\":\"x\",\"parameters\":{\"k\":\"" + big + "a\"}}",
       "E:parameters are too large"},
      {"cad_execute_tool", "{\"platform\":\"rhino\",\"toolName\":\"x\",\"clientId\":null}",
       "E:clientId must be a string"},
      {"cad_execute_tool", "{\"platform\":\"rhino\",\"toolName\":\"x\",\"clientId\":\"" + std::string(129, 'c') + "\"}",
       "E:clientId is invalid"},
      {"cad_execute_tool", "{\"clientId\":\" abc \",\"toolName\":\"x\",\"platform\":\"zwcad\"}",
       "POST /cad/execute-tool {\"platform\":\"zwcad\",\"toolName\":\"x\",\"parameters\":{},\"clientId\":\"abc\"}"},
      {"cad_get_capabilities", "{\"platform\":\"sketchup\",\"other\":1}",
       "POST /cad/execute-tool {\"platform\":\"sketchup\",\"toolName\":\"get-capabilities\",\"parameters\":{}}"},
      {"cad_query_model", "{\"platform\":\"autocad\"}", "E:cad_query_model platform must be one of: revit"},
      {"cad_query_model", "{\"platform\":\"cad\"}", "E:" + plat},
      {"cad_query_model", "{\"platform\":\"revit\"}",
       "POST /cad/execute-tool {\"platform\":\"revit\",\"toolName\":\"query-model\",\"parameters\":{}}"},
      {"cad_query_model", "{\"platform\":\"revit\",\"levelNames\":[\" L1 \"],\"targetCategories\":[]}",
       "POST /cad/execute-tool {\"platform\":\"revit\",\"toolName\":\"query-model\",\"parameters\":"
       "{\"targetCategories\":[],\"levelNames\":[\"L1\"]}}"},
      {"cad_query_model", "{\"platform\":\"revit\",\"levelNames\":[1]}", "E:levelNames items must be strings"},
      {"cad_query_model", "{\"platform\":\"revit\",\"levelNames\":[\" \"]}", "E:levelNames contains an invalid item"},
      {"cad_query_model", "{\"platform\":\"revit\",\"levelNames\":null}",
       "E:levelNames must be an array with at most 256 items"},
      {"cad_request_data", "{\"platform\":\"revit\",\"scope\":\"Selection\"}",
       "E:scope must be currentView, selection, or all"},
      {"cad_request_data", "{\"platform\":\"revit\",\"scope\":\"all\",\"clientId\":\"c1\"}",
       "POST /cad/request-data {\"platform\":\"revit\",\"scope\":\"all\",\"clientId\":\"c1\"}"},
      {"cad_get_selection", "{\"platform\":\"gstarcad\",\"toolName\":\"ignored\"}",
       "POST /cad/request-data {\"platform\":\"gstarcad\",\"scope\":\"selection\"}"},
  };
  json::array many;
  // One item more than the 256 allowed, each valid by itself, so only the length can cause the
  // error.
  for (int i = 0; i < 257; ++i) many.emplace_back("x");
  cases.push_back({"cad_query_model", "{\"platform\":\"revit\",\"levelNames\":" + json::write(many) + "}",
                   "E:levelNames must be an array with at most 256 items"});

  Runtime rt{2};
  for (auto& c : cases) {
    // Cut to 200 characters because the arguments of the size cases run to about 2 MiB and would
    // swamp a failure message.
    SCOPED_TRACE(c.tool + " " + c.args.value_or("<none>").substr(0, 200));
    Sent sent;
    auto out = call(rt, sent, c.tool, c.args);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (c.expect.rfind("E:", 0) == 0) {
      ASSERT_TRUE(std::holds_alternative<ToolArgumentError>(out));
      EXPECT_EQ(std::get<ToolArgumentError>(out).message, c.expect.substr(2));
      EXPECT_TRUE(sent.requests.empty());
    } else if (c.expect.rfind("U:", 0) == 0) {
      ASSERT_TRUE(std::holds_alternative<ToolUnknown>(out));
      EXPECT_EQ(std::get<ToolUnknown>(out).name, c.expect.substr(2));
      EXPECT_TRUE(sent.requests.empty());
    } else {
      ASSERT_TRUE(std::holds_alternative<ToolSuccess>(out));
      // Has to stop the case on failure, because the next line takes the first element.
      ASSERT_EQ(sent.requests.size(), 1u);
      auto& r = sent.requests[0];
      std::string got = std::string(r.method == ControlMethod::Get ? "GET " : "POST ") + r.path;
      // The body is compared as text, so the order of its keys counts. The case that passes
      // clientId, toolName, platform still expects platform, toolName, parameters, clientId: the
      // request has its own order, not the caller's.
      if (r.body) got += " " + json::write(*r.body);
      EXPECT_EQ(got, c.expect);
    }
  }
}

}  // namespace
}  // namespace vq::mcp_stdio
