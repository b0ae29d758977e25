#include <gtest/gtest.h>

#include <future>

#include "cad/requests.hpp"
#include "cad_fixture.hpp"

namespace vq::test {
namespace {

using namespace cad;
using K = CadToolScript::Kind;
using S = CadToolScript;

const std::string kNoAck =
    "OUTCOME_UNKNOWN: autocad tool did not acknowledge cancellation after the 2s timeout; it may still start or "
    "commit, so do not retry automatically";
const std::string kStartedNoResult =
    "OUTCOME_UNKNOWN: autocad tool started but did not report its final outcome within 600s; it may still commit, so "
    "do not retry automatically";
const std::string kDisconnected =
    "OUTCOME_UNKNOWN: autocad plugin disconnected before reporting the tool's final result; the operation may have "
    "started or committed, so do not retry automatically";

std::size_t pending_count(CadFixture& f, CadPlatform p) {
  return f.app.run([&]() -> awaitable<std::size_t> {
    auto h = f.bridge->hub(p);
    auto g = co_await h->lock.lock();
    co_return h->pending_data.size() + h->pending_tools.size();
  }());
}

TEST(CadRequests, ToolBehaviours) {
  // T = 2 "seconds" of `second`; then the cancel grace, or the started grace
  // once the plug-in reported the start. A plug-in's moment is never measured
  // against the bridge's clock: an answer "during the grace" comes as the
  // bridge's cancel arrives, a late answer within T or the started grace comes
  // long before either ends, and a grace meant to run out does with nothing
  // coming at all.
  struct Case {
    std::string name;
    CadToolScript script;
    std::optional<std::string> error;
    bool cancel_sent;
    std::chrono::milliseconds second = 300ms;
    std::chrono::milliseconds cancel_grace = 300ms;
    std::chrono::milliseconds started_grace = 300ms;
  };
  std::vector<Case> cases = {
      {"at-once", S::of(K::answer), {}, false},
      {"refused-by-plugin", S::of(K::answer).with_result(json::object{{"success", false}, {"error", "no"}}), {}, false},
      {"late-within-T", S::of(K::delay, 100ms), {}, false, 15s},
      {"during-grace", S::of(K::answer_on_cancel), {}, true, 300ms, 30s},
      {"never", S::of(K::never), kNoAck, true},
      // The start, sent at once, has all of T (4 s here) to reach the bridge:
      // a loaded run once saw one 850 ms late.
      {"started-then-late", S::of(K::start_then_answer, 4500ms), {}, false, 2s, 300ms, 30s},
      {"started-never-finishes", S::of(K::start_then_hold), kStartedNoResult, false, 2s},
      {"plugin-error", S::of(K::error).with_error("boom\nline"), {}, false},
      {"disconnects", S::of(K::disconnect), kDisconnected, false},
  };
  for (auto& c : cases) {
    CadTimings t = cad_test_timings();
    t.tool_second = c.second;
    t.cancel_grace = c.cancel_grace;
    t.started_grace = c.started_grace;
    CadFixture f(t);
    auto p = f.authed();
    p->script_tool("tool-x", c.script);
    auto r = f.app.run(execute_cad_tool(f.bridge, "autocad", std::nullopt, "tool-x", json::object{{"a", 1}}, 2));
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      auto& v = r->as_object();
      if (c.script.kind == K::error) {
        EXPECT_EQ(json::write(v), R"({"requestId":")" + std::string(v.at("requestId").as_string()) +
                                      R"(","toolName":"unknown","success":false,"error":"boomline","executionTimeMs":0})");
      } else {
        EXPECT_EQ(v.at("toolName"), "tool-x") << c.name;
        EXPECT_EQ(v.at("success"), c.script.result.at("success")) << c.name;
      }
    }
    // A cancel the bridge sent went before its answer; one it did not send
    // is not on its way either.
    EXPECT_EQ(p->wait_message("cad:cancel-tool", 1, c.cancel_sent ? 30s : 100ms).has_value(), c.cancel_sent) << c.name;
    auto sent = p->wait_message("cad:execute-tool");
    ASSERT_TRUE(sent);
    auto& sp = sent->at("payload").as_object();
    EXPECT_EQ(json::write(sp), R"({"toolName":"tool-x","parameters":{"a":1},"requestId":")" +
                                   std::string(sp.at("requestId").as_string()) + "\"}");
    if (c.cancel_sent) {
      EXPECT_EQ(p->messages("cad:cancel-tool")[0]["payload"].as_object()["requestId"], sp.at("requestId"));
    }
    EXPECT_EQ(pending_count(f, CadPlatform::autocad), 0u) << c.name;
  }
}

TEST(CadRequests, ComputedResults) {
  // The plug-in writes where each call asks and answers from the call itself;
  // the one that started but never reports has still written its file.
  CadTimings t = cad_test_timings();
  t.tool_second = 1s;
  t.started_grace = 200ms;
  CadFixture f(t);
  auto p = f.authed();
  auto write_asked = [](const json::object& params) {
    auto path = std::string(params.at("path").as_string());
    write_text(path, std::string(params.at("content").as_string()));
    return json::object{{"success", true}, {"result", json::object{{"written", path}}}};
  };
  p->script_tool("export", S::computed_by(write_asked, 20ms));
  for (std::string name : {"a.txt", "b.txt"}) {
    auto path = (f.env.root() / name).string();
    auto r = f.app.run(execute_cad_tool(f.bridge, "autocad", std::nullopt, "export",
                                        json::object{{"path", path}, {"content", "content of " + name}}, 2));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->at("result").at("written"), json::value(path));
    EXPECT_EQ(r->at("toolName"), "export");
    EXPECT_EQ(read_text(path), "content of " + name);
  }
  p->script_tool("export", S::of(K::start_then_answer, 5000ms).with_compute(write_asked));
  auto path = (f.env.root() / "late.txt").string();
  auto r = f.app.run(execute_cad_tool(f.bridge, "autocad", std::nullopt, "export",
                                      json::object{{"path", path}, {"content", "late"}}, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("OUTCOME_UNKNOWN: autocad tool started but did not report")) << r.error().text;
  EXPECT_EQ(read_text(path), "late");
}

TEST(CadRequests, DataBehaviours) {
  // The request's time runs out only where nothing comes: where the plug-in
  // answers, it has ample time on a loaded machine.
  struct Case {
    CadDataScript script;
    std::optional<std::string> error;
    std::chrono::milliseconds timeout = 30s;
  };
  std::vector<Case> cases = {
      {CadDataScript::answer(json::object{{"layers", 3}}), {}},
      {CadDataScript::failing("no selection\tnow"), "no selectionnow"},
      {CadDataScript::silent(), "autocad data request timed out", 300ms},
  };
  for (auto& c : cases) {
    CadTimings t = cad_test_timings();
    t.data_timeout = c.timeout;
    CadFixture f(t);
    auto p = f.authed();
    p->script_data(c.script);
    auto r = f.app.run(request_cad_data(f.bridge, "autocad", std::string("  "), "selection"));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, c.script.data);
    }
    auto sent = p->wait_message("cad:request-data");
    EXPECT_EQ(json::write(sent->at("payload").as_object().at("scope")), "\"selection\"");
    EXPECT_EQ(pending_count(f, CadPlatform::autocad), 0u);
  }
}

TEST(CadRequests, ClientChoice) {
  // Answers come at once; the wide time-out only keeps a loaded machine from failing them.
  CadTimings t = cad_test_timings();
  t.tool_second = 1s;
  CadFixture f(t);
  auto run_tool = [&](std::string platform, std::optional<std::string> client) {
    return f.app.run(execute_cad_tool(f.bridge, platform, client, "t", json::object{}, 2));
  };
  EXPECT_EQ(run_tool("revit", std::nullopt).error().text, "revit plugin is not connected");
  EXPECT_EQ(run_tool("Revit", std::nullopt).error().text, "unknown platform: Revit");
  auto a = f.authed();
  auto a_id = *a->wait_authenticated();
  EXPECT_TRUE(run_tool("autocad", std::string(" ")));
  auto b = f.authed();
  EXPECT_EQ(run_tool("autocad", std::nullopt).error().text,
            "autocad has multiple connected plugin instances; pass clientId");
  EXPECT_EQ(b->messages("cad:execute-tool").size(), 0u);
  EXPECT_TRUE(run_tool("autocad", " " + a_id + " "));
  EXPECT_EQ(a->messages("cad:execute-tool").size(), 2u);
  EXPECT_EQ(run_tool("autocad", std::string(" nope ")).error().text, "autocad client is not connected: nope");
  // A script refusal comes first, before the platform is even looked at.
  auto refused = f.app.run(execute_cad_tool(f.bridge, "nowhere", std::nullopt, "t", json::object{{"code", "x"}}, 2));
  EXPECT_EQ(refused.error().text, "생성 코드 언어가 플랫폼과 맞지 않습니다: platform=nowhere, language=unsupported");
}

TEST(CadRequests, CapacityDuplicatesAndAgentCancel) {
  CadTimings t = cad_test_timings();
  t.tool_second = 1s;
  CadFixture f(t);
  auto a = f.authed();
  auto b = f.authed();
  auto a_id = *a->wait_authenticated();
  auto b_id = *b->wait_authenticated();
  for (auto* p : {a.get(), b.get()}) p->script_tool("slow", S::of(K::never));
  std::vector<std::future<CadResult<json::value>>> waiting;
  auto launch = [&](const std::string& client, const std::string& id) {
    waiting.push_back(asio::co_spawn(f.app.runtime().executor(),
                                     execute_cad_tool_with_request_id(f.bridge, "autocad", client, "slow", json::object{}, id, 300),
                                     asio::use_future));
  };
  for (int i = 0; i < 32; ++i) launch(a_id, "a" + std::to_string(i));
  ASSERT_TRUE(f.eventually([&] { return pending_count(f, CadPlatform::autocad) == 32; }));
  auto over = f.app.run(execute_cad_tool(f.bridge, "autocad", a_id, "slow", json::object{}, 300));
  EXPECT_EQ(over.error().text, "CAD request capacity reached (32 per client)");
  auto dup = f.app.run(execute_cad_tool_with_request_id(f.bridge, "autocad", b_id, "slow", json::object{}, "a3", 300));
  EXPECT_EQ(dup.error().text, "duplicate CAD request id");
  for (int i = 0; i < 32; ++i) launch(b_id, "b" + std::to_string(i));
  ASSERT_TRUE(f.eventually([&] { return pending_count(f, CadPlatform::autocad) == 64; }));
  auto full = f.app.run(request_cad_data(f.bridge, "autocad", b_id, "all"));
  EXPECT_EQ(full.error().text, "CAD request capacity reached (64 per platform)");

  // The agent's cancel: unknown id, unstarted (withdrawn), started (refused).
  EXPECT_EQ(f.app.run(cancel_pending_cad_tool(f.bridge, "autocad", "zzz")).error().text,
            "실행 중인 CAD 도구 요청을 찾지 못했습니다");
  EXPECT_EQ(f.app.run(cancel_pending_cad_tool(f.bridge, "autocad", "a5")).value(), CadToolWithdrawal::cancel_sent);
  ASSERT_TRUE(a->wait_message("cad:cancel-tool"));
  EXPECT_EQ(a->messages("cad:cancel-tool")[0]["payload"].as_object()["requestId"], "a5");
  a->send("cad:tool-started", json::object{{"requestId", "a6"}, {"toolName", "slow"}});
  EXPECT_TRUE(f.eventually([&] {
    auto r = f.app.run(cancel_pending_cad_tool(f.bridge, "autocad", "a6"));
    return !r && r.error().text == "TOOL_ALREADY_RUNNING: CAD 작업이 이미 시작되어 안전하게 취소할 수 없습니다";
  }));

  // Another plug-in cannot answer a's request; a's own answer can.
  b->send("cad:tool-result", json::object{{"requestId", "a7"}, {"success", true}});
  a->send("cad:tool-result", json::object{{"requestId", "a8"}, {"success", true}, {"by", "a"}});
  ASSERT_EQ(waiting[8].wait_for(30s), std::future_status::ready);
  EXPECT_EQ(json::write(*waiting[8].get()), R"({"requestId":"a8","success":true,"by":"a"})");
  EXPECT_NE(waiting[7].wait_for(100ms), std::future_status::ready);

  // Disconnecting fails each of that plug-in's waiters at once, and only those.
  a->close();
  for (int i = 0; i < 32; ++i)
    if (i != 8) {
      ASSERT_EQ(waiting[i].wait_for(30s), std::future_status::ready);
      EXPECT_TRUE(waiting[i].get().error().text.starts_with("OUTCOME_UNKNOWN: autocad plugin disconnected"));
    }
  EXPECT_EQ(pending_count(f, CadPlatform::autocad), 32u);
  b->close();
  for (int i = 32; i < 64; ++i) ASSERT_EQ(waiting[i].wait_for(30s), std::future_status::ready);
}

// A connection whose writer has stopped, whose queue is full (the bridge then
// closes it) or that is already gone takes its pending tool with it: the
// cancel reports the withdrawal, never a refusal.
TEST(CadRequests, AgentCancelOfAToolWhoseConnectionIsClosing) {
  enum class Link { writer_stopped, queue_full, gone };
  struct Case {
    std::string name;
    Link link;
  } cases[] = {{"writer stopped", Link::writer_stopped}, {"queue full", Link::queue_full}, {"gone", Link::gone}};
  CadFixture f;
  auto hub = f.bridge->hub(CadPlatform::autocad);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = f.app.runtime().executor();
    auto [out_tx, out_rx] = make_queue<CadOutItem>(ex, kCadOutgoingCapacity);
    std::optional<CadOutReceiver> receiver(std::move(out_rx));
    auto close = std::make_shared<CancelSignal>(ex);
    auto [reply, waiter] = CadReply::make(ex);
    f.app.run([&]() -> awaitable<void> {
      auto g = co_await hub->lock.lock();
      hub->clients.insert_or_assign("c1", CadClientEntry{"c1", out_tx, close, 0});
      hub->pending_tools.insert_or_assign("r1", CadPendingRequest{"c1", std::move(reply), "tok", false});
      if (c.link == Link::writer_stopped) receiver.reset();
      if (c.link == Link::queue_full) {
        while (out_tx.try_push(make_cad_message("ping", json::object{})) == PushResult::ok) {
        }
      }
      if (c.link == Link::gone) hub->clients.erase("c1");
    }());
    auto r = f.app.run(cancel_pending_cad_tool(f.bridge, "autocad", "r1"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, CadToolWithdrawal::connection_closing);
    EXPECT_EQ(close->cancelled(), c.link == Link::queue_full);
    // The request's waiter is told at once; nothing waits for an answer that cannot come.
    EXPECT_EQ(f.app.run(waiter.wait_for(1s)).outcome, CadReply::Outcome::closed);
    EXPECT_EQ(pending_count(f, CadPlatform::autocad), 0u);
    f.app.run([&]() -> awaitable<void> {
      auto g = co_await hub->lock.lock();
      hub->clients.clear();
      hub->pending_tools.clear();
    }());
  }
}

TEST(CadRequests, ParameterAndScopeChecks) {
  json::object exact;
  exact["k"] = std::string(kCadMaxToolParameterBytes - 8, 'x');  // {"k":"..."} is 8 bytes of syntax
  EXPECT_TRUE(validate_cad_tool_parameters(exact));
  exact["k"] = std::string(kCadMaxToolParameterBytes - 7, 'x');
  EXPECT_EQ(validate_cad_tool_parameters(exact).error().text, "tool parameters are too large");
  for (auto v : {json::value(json::array{}), json::value("x"), json::value(nullptr)})
    EXPECT_EQ(validate_cad_tool_parameters(v).error().text, "tool parameters must be a JSON object");
  EXPECT_TRUE(parse_request_scope("currentView"));
  for (auto s : {"currentview", " all", "Selection"})
    EXPECT_EQ(parse_request_scope(s).error().text, "request scope must be currentView, selection, or all");
}

}  // namespace
}  // namespace vq::test
