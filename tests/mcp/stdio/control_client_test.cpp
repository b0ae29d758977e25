#include <gtest/gtest.h>

#include "mcp/stdio/control_client.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_env.hpp"

namespace vq::mcp_stdio {
namespace {

constexpr const char* kToken = "3f2b8c1e-9a4d-4e7f-8b21-5c6d7e8f9a0b";
using Kind = ControlFailureKind;

class ControlClientTest : public ::testing::Test {
 protected:
  test::TempEnv env;
  Runtime rt{2};

  std::filesystem::path descriptor() const { return env.studio_dir() / "mcp-control.json"; }
  void write_descriptor(const std::string& endpoint, const std::string& token = kToken,
                        const std::string& extra = "") {
    test::write_text(descriptor(), "{\"schemaVersion\":1,\"endpoint\":\"" + endpoint + "\",\"token\":\"" + token +
                                       "\"" + extra + "}");
  }
  ControlOutcome send(ControlRequest req) {
    return asio::co_spawn(rt.executor(), control_request(std::move(req)), asio::use_future).get();
  }
  ControlOutcome get_health() { return send({ControlMethod::Get, "/health", std::nullopt}); }
  static ControlFailure failure(const ControlOutcome& o) {
    EXPECT_TRUE(std::holds_alternative<ControlFailure>(o));
    if (auto* f = std::get_if<ControlFailure>(&o)) return *f;
    return {Kind::RequestFailed, "<success>"};
  }
};

const std::string kNotRunning = "VELQOR Studio가 실행 중이 아닙니다. Studio를 실행하고 로그인한 뒤 다시 시도하세요.";
const std::string kBadShape = "VELQOR Studio 제어 서술자 형식이 올바르지 않습니다.";
const std::string kNotLocal = "VELQOR Studio 제어 endpoint는 로컬 HTTP 주소여야 합니다.";

TEST_F(ControlClientTest, MissingDescriptorAndLocation) {
  auto f = failure(get_health());
  EXPECT_EQ(f.kind, Kind::Unavailable);
  EXPECT_EQ(f.message, kNotRunning);

  // An empty override falls back to the default place; a named file does not.
  test::FakeBackend server;
  server.route("GET", "/health", test::FakeResponse::text(200, "{}"));
  write_descriptor(server.base_url());
  env.set("VELQOR_MCP_CONTROL_DESCRIPTOR", "");
  EXPECT_TRUE(std::holds_alternative<json::value>(get_health()));
  env.set("VELQOR_MCP_CONTROL_DESCRIPTOR", (env.root() / "nowhere.json").string());
  EXPECT_EQ(failure(get_health()).message, kNotRunning);

  auto p = failure(send({ControlMethod::Get, "/vworld/imagery", std::nullopt}));
  EXPECT_EQ(p.kind, Kind::RequestFailed);
  EXPECT_EQ(p.message, "허용되지 않은 VELQOR Studio 제어 API 경로입니다: /vworld/imagery");
}

TEST_F(ControlClientTest, DescriptorChecksRefuseBeforeSending) {
  test::FakeBackend server;
  server.route("GET", "/health", test::FakeResponse::text(200, "{}"));
  auto port = std::to_string(server.port());
  struct Case {
    std::string text;
    std::string expected;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"{\"endpoint\":\"http://127.0.0.1:" + port + "\",\"token\":\"" + kToken + "\"}", ""},
      {"{\"schemaVersion\":2,\"endpoint\":\"http://127.0.0.1:" + port + "\",\"token\":\"" + kToken + "\"}",
       "지원하지 않는 VELQOR Studio 제어 서술자 버전입니다."},
      {"{\"schemaVersion\":\"1\",\"endpoint\":\"http://127.0.0.1:" + port + "\",\"token\":\"" + kToken + "\"}",
       kBadShape},
      {"{\"endpoint\":\"http://127.0.0.1:" + port + "\",\"endpoint\":\"x\",\"token\":\"" + kToken + "\"}", kBadShape},
      {"{\"endpoint\":\"http://127.0.0.1:" + port + "\"}", kBadShape},
      {"[1]", kBadShape},
      {"not json", kBadShape},
      {"{\"endpoint\":\"HTTP://LOCALHOST:" + port + "/\",\"token\":\"" + kToken + "\"}", ""},
      {"{\"endpoint\":\"not a url\",\"token\":\"" + std::string(kToken) + "\"}",
       "VELQOR Studio 제어 endpoint 형식이 올바르지 않습니다."},
      {"{\"endpoint\":\"https://127.0.0.1:" + port + "\",\"token\":\"" + kToken + "\"}", kNotLocal},
      {"{\"endpoint\":\"http://192.168.0.10:" + port + "\",\"token\":\"" + kToken + "\"}", kNotLocal},
      {"{\"endpoint\":\"http://127.0.0.1:" + port + "/api\",\"token\":\"" + kToken + "\"}", kNotLocal},
      {"{\"endpoint\":\"http://127.0.0.1:" + port + "/?a=1\",\"token\":\"" + kToken + "\"}", kNotLocal},
      {"{\"endpoint\":\"http://me@127.0.0.1:" + port + "\",\"token\":\"" + kToken + "\"}", kNotLocal},
      {"{\"endpoint\":\"http://127.0.0.1:" + port + "\",\"token\":\"3f2b8c1e-9a4d-1e7f-8b21-5c6d7e8f9a0b\"}",
       "VELQOR Studio 제어 토큰 형식이 올바르지 않습니다."},
      {"{\"endpoint\":\"http://127.0.0.1:" + port + "\",\"token\":\"not-a-uuid\"}",
       "VELQOR Studio 제어 토큰 형식이 올바르지 않습니다."},
  };
  std::size_t sent = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_text(descriptor(), c.text);
    auto o = get_health();
    if (c.expected.empty()) {
      EXPECT_TRUE(std::holds_alternative<json::value>(o));
      ++sent;
    } else {
      auto f = failure(o);
      EXPECT_EQ(f.kind, Kind::Unavailable);
      EXPECT_EQ(f.message, c.expected);
    }
    EXPECT_EQ(server.requests().size(), sent);
  }
}

TEST_F(ControlClientTest, AnswersSortedIntoOutcomes) {
  struct Case {
    int status;
    std::string body;
    std::optional<Kind> kind;  // nothing: success
    std::string expected;      // message, or the success value as JSON
  };
  std::vector<Case> cases = {
      {200, "{\"ok\":true}", std::nullopt, "{\"ok\":true}"},
      {200, "", std::nullopt, "{}"},
      {200, "ok", std::nullopt, "{\"raw\":\"ok\"}"},
      {201, "[1,2]", std::nullopt, "[1,2]"},
      {401, "{\"error\":\"login_required\"}", Kind::LoginRequired,
       "VELQOR Studio에 로그인이 필요합니다. Studio에서 로그인한 뒤 다시 시도하세요."},
      {401, "{\"error\":\"invalid_token\"}", Kind::RequestFailed, "VELQOR Studio 제어 API 오류 401: invalid_token"},
      {429, "{\"error\":\"too_many_requests\"}", Kind::RequestFailed,
       "VELQOR Studio 제어 API 오류 429: too_many_requests"},
      {409, "{\"code\":\"OUTCOME_UNKNOWN\",\"retryable\":false,\"error\":\"OUTCOME_UNKNOWN: lost\"}",
       Kind::OutcomeUnknown, "OUTCOME_UNKNOWN: lost"},
      {409, "{\"retryable\":false}", Kind::OutcomeUnknown, "CAD 도구의 최종 결과를 확인할 수 없습니다."},
      {409, "{\"error\":\"busy\"}", Kind::RequestFailed, "VELQOR Studio 제어 API 오류 409: busy"},
      {500, "<html>oops</html>", Kind::RequestFailed, "VELQOR Studio 제어 API 오류 500: 알 수 없는 제어 API 오류"},
      {502, "{\"code\":\"CAD_BRIDGE_ERROR\",\"error\":\"no plugin\"}", Kind::RequestFailed,
       "VELQOR Studio 제어 API 오류 502: no plugin"},
  };
  std::size_t i = 0;
  test::FakeBackend server;
  server.route("POST", "/cad/execute-tool", [&](const test::RecordedRequest&) {
    return test::FakeResponse::text(cases[i].status, cases[i].body, "application/json");
  });
  write_descriptor(server.base_url());
  for (; i < cases.size(); ++i) {
    auto& c = cases[i];
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    auto o = send({ControlMethod::Post, "/cad/execute-tool", json::object{{"platform", "revit"}}});
    if (!c.kind) {
      ASSERT_TRUE(std::holds_alternative<json::value>(o));
      EXPECT_EQ(json::write(std::get<json::value>(o)), c.expected);
    } else {
      auto f = failure(o);
      EXPECT_EQ(f.kind, *c.kind);
      EXPECT_EQ(f.message, c.expected);
    }
  }
}

TEST_F(ControlClientTest, HeadersBodyLimitAndStaleEndpoint) {
  test::FakeBackend server;
  for (auto path : {"/health", "/cad/request-data", "/cad/execute-tool"})
    server.route(path == std::string("/health") ? "GET" : "POST", path, test::FakeResponse::text(200, "{}"));
  write_descriptor(server.base_url());
  get_health();
  mcp_client_identity("Claude Desktop");
  mcp_client_identity("codex");  // the first name stays
  send({ControlMethod::Post, "/cad/request-data", json::object{{"platform", "rhino"}, {"scope", "all"}}});
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/health");
  EXPECT_EQ(reqs[0].header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_FALSE(reqs[0].has_header("x-velqor-mcp-client"));
  EXPECT_FALSE(reqs[0].has_header("content-type"));
  EXPECT_EQ(reqs[1].target, "/cad/request-data");
  EXPECT_EQ(reqs[1].header("x-velqor-mcp-client"), "claude-code");
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].body, "{\"platform\":\"rhino\",\"scope\":\"all\"}");

  // A body of exactly the limit goes out; one byte more never does.
  auto body_of = [](std::size_t total) {
    std::string fill(total - std::string("{\"p\":\"\"}").size(), 'a');
    return json::value(json::object{{"p", fill}});
  };
  EXPECT_TRUE(std::holds_alternative<json::value>(send({ControlMethod::Post, "/cad/execute-tool", body_of(2097152)})));
  auto f = failure(send({ControlMethod::Post, "/cad/execute-tool", body_of(2097153)}));
  EXPECT_EQ(f.kind, Kind::RequestFailed);
  EXPECT_EQ(f.message, "VELQOR Studio 제어 API 요청이 2097152 bytes 제한을 초과했습니다.");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 3u) << "every request on a connection of its own";

  // Desktop gone, descriptor left behind: nobody listens on the port.
  unsigned short dead;
  {
    test::FakeBackend gone;
    dead = gone.port();
  }
  write_descriptor("http://127.0.0.1:" + std::to_string(dead));
  auto u = failure(send({ControlMethod::Post, "/cad/execute-tool", json::object{}}));
  EXPECT_EQ(u.kind, Kind::Unavailable);
  EXPECT_EQ(u.message, "VELQOR Studio 제어 API에 연결하지 못했습니다. Studio 실행·로그인 상태를 확인하세요.");
}

TEST_F(ControlClientTest, AnswerSizeLimit) {
  // The limit is the same on every path. The tool path's long time-out keeps
  // two 32 MiB answers clear of it on a loaded machine, where loopback may
  // carry only a few MB/s (the 15 s of /health ran out there).
  std::size_t size = 0;
  test::FakeBackend server;
  server.route("POST", "/cad/execute-tool", [&](const test::RecordedRequest&) {
    return test::FakeResponse::text(200, "\"" + std::string(size - 2, 'x') + "\"", "application/json");
  });
  write_descriptor(server.base_url());
  auto call = [&] { return send({ControlMethod::Post, "/cad/execute-tool", json::object{}}); };
  size = kControlResponseLimit;
  auto whole = call();
  ASSERT_TRUE(std::holds_alternative<json::value>(whole));
  EXPECT_EQ(std::get<json::value>(whole).as_string().size(), kControlResponseLimit - 2);
  size = kControlResponseLimit + 1;
  auto f = failure(call());
  EXPECT_EQ(f.kind, Kind::ResponseTooLarge);
  EXPECT_EQ(f.message, "VELQOR Studio 제어 API 응답이 33554432 bytes 제한을 초과했습니다.");
}

TEST(McpClientName, Derivation) {
  struct Case {
    std::string in, out;
  };
  for (auto& c : std::vector<Case>{{"Claude Code", "claude-code"},
                                   {"  my Codex client ", "codex"},
                                   {"Zed_Editor.v2!", "zededitorv2"},
                                   {"!!!", "unknown"},
                                   {"", "unknown"},
                                   {std::string(40, 'A'), std::string(32, 'a')},
                                   {"cursor-vscode", "cursor-vscode"}}) {
    EXPECT_EQ(derive_mcp_client_name(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace vq::mcp_stdio
