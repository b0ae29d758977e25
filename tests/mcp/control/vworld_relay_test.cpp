#include <gtest/gtest.h>

#include "api/http.hpp"
#include "mcp/control/routes.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_env.hpp"
#include "util/log.hpp"

namespace vq::mcp_control {
namespace {

using namespace std::chrono_literals;

class Relay : public ::testing::Test {
 protected:
  test::TempEnv env;
  test::FakeBackend relay;
  Runtime rt{4};
  std::atomic<bool> signed_in{true};
  std::string endpoint, token;

  void SetUp() override {
    env.set("VELQOR_MCP_CONTROL", std::nullopt);
    env.set("VELQOR_VWORLD_RELAY_URL", relay.base_url() + "/");
    ControlServices s;
    s.access_token = [this]() -> awaitable<std::optional<std::string>> {
      if (signed_in) co_return std::string("user-token");
      co_return std::nullopt;
    };
    spawn_control_api_server(rt.executor(), "0.1.39", std::move(s), McpScriptGate::load(),
                             std::make_shared<McpLiveClients>());
    auto path = env.studio_dir() / "mcp-control.json";
    for (int i = 0; i < 6000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
    auto d = json::parse(test::read_text(path));
    endpoint = std::string(d.at("endpoint").as_string());
    token = std::string(d.at("token").as_string());
  }

  std::pair<long, std::string> post(const std::string& path, const std::string& body, bool with_token = true) {
    api::HttpRequest r;
    r.method = "POST";
    r.url = endpoint + path;
    r.no_proxy = true;
    r.body = body;
    if (with_token) r.bearer = token;
    auto client = api::HttpClient::make(false);
    auto res = asio::co_spawn(rt.executor(), client->send(std::move(r)), asio::use_future).get();
    return {res.response.status, res.response.body};
  }
};

TEST_F(Relay, BodyChecksComeFirstAndInOrder) {
  struct Case {
    std::string path, body;
    long status;
    std::string answer;
  };
  std::string korean200, korean201;
  for (int i = 0; i < 200; ++i) korean200 += "가";
  korean201 = korean200 + "가";
  relay.route("POST", "/v1/imagery", test::FakeResponse::json(200, json::object{{"ok", 1}}));
  std::vector<Case> cases = {
      {"/vworld/imagery", "{\"address\":\" a \"}", 400, "{\"error\":\"invalid address\"}"},
      {"/vworld/imagery", "{\"address\":\"" + korean201 + "\"}", 400, "{\"error\":\"invalid address\"}"},
      {"/vworld/imagery", "{\"address\":\"x\",\"radius\":0,\"style\":\"PHOTO\"}", 400, "{\"error\":\"invalid address\"}"},
      {"/vworld/imagery", "{\"address\":\"서울\",\"radius\":-1,\"style\":\"PHOTO\"}", 400, "{\"error\":\"invalid radius\"}"},
      {"/vworld/imagery", "{\"address\":\"서울\",\"style\":\" photo\"}", 400, "{\"error\":\"invalid style\"}"},
      {"/vworld/imagery", "{\"address\":\"서울\",\"pixels\":255}", 400, "{\"error\":\"invalid pixels\"}"},
      {"/vworld/cadastral", "{\"address\":\"서울\",\"radius\":0}", 400, "{\"error\":\"invalid radius\"}"},
  };
  for (auto& c : cases) {
    auto [status, body] = post(c.path, c.body, false);  // no token: the field check answers first
    EXPECT_EQ(status, c.status) << c.body;
    EXPECT_EQ(body, c.answer) << c.body;
  }
  EXPECT_EQ(post("/vworld/imagery", "{\"address\":\"서울\",\"pixels\":-1}", false).first, 422);
  EXPECT_EQ(post("/vworld/imagery", "{\"address\":\"서울\",\"pixels\":2.5}", false).first, 422);
  EXPECT_EQ(post("/vworld/imagery", "{\"address\":\"서울\"}", false).first, 401);
  EXPECT_EQ(post("/vworld/imagery", "{\"address\":\"" + korean200 + "\",\"pixels\":256}").first, 200);
  EXPECT_EQ(relay.count("POST", "/v1/imagery"), 1u);
}

TEST_F(Relay, ForwardsAndMapsAnswers) {
  relay.route("POST", "/v1/imagery", test::FakeResponse::json(201, json::array{1, 2}));
  auto [s1, b1] = post("/vworld/imagery", "{\"address\":\"  서울 중구  \"}");
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(b1, "[1,2]");
  auto sent = relay.requests("POST", "/v1/imagery").at(0);
  EXPECT_EQ(sent.body, "{\"address\":\"서울 중구\",\"radius\":500.0,\"style\":\"photo\",\"pixels\":2048}");
  EXPECT_EQ(sent.header("authorization"), "Bearer user-token");
  EXPECT_EQ(sent.header("content-type"), "application/json");

  struct Case {
    test::FakeResponse answer;
    long status;
    std::string body;
  };
  std::vector<Case> cases = {
      {test::FakeResponse::json(404, json::object{{"detail", "no parcel"}}), 404, "{\"error\":\"no parcel\"}"},
      {test::FakeResponse::json(404, json::object{{"detail", 5}}), 404, "{\"error\":\"relay_error\"}"},
      {test::FakeResponse::json(404, json::array{}), 404, "{\"error\":\"relay_error\"}"},
      {test::FakeResponse::text(500, "<html>down</html>", "text/html"), 502, "{\"error\":\"relay_bad_response\"}"},
      {test::FakeResponse::empty(200), 502, "{\"error\":\"relay_bad_response\"}"},
      {test::FakeResponse::redirect(302, "http://127.0.0.1:1/elsewhere"), 502, "{\"error\":\"relay_bad_response\"}"},
  };
  for (auto& c : cases) {
    relay.route("POST", "/v1/cadastral", c.answer);
    auto [status, body] = post("/vworld/cadastral", "{\"address\":\"서울\",\"radius\":1e9}");
    EXPECT_EQ(status, c.status) << c.body;
    EXPECT_EQ(body, c.body);
  }
  EXPECT_EQ(relay.requests("POST", "/v1/cadastral").at(0).body, "{\"address\":\"서울\",\"radius\":1000000000.0}");

  signed_in = false;
  EXPECT_EQ(post("/vworld/cadastral", "{\"address\":\"서울\"}").second, "{\"error\":\"login_required\"}");
}

TEST_F(Relay, UnreachableAndRefusedOrigins) {
  unsigned short dead;
  {
    test::FakeBackend gone;
    dead = gone.port();
  }
  env.set("VELQOR_VWORLD_RELAY_URL", "http://localhost:" + std::to_string(dead));
  EXPECT_EQ(post("/vworld/cadastral", "{\"address\":\"서울\"}").second, "{\"error\":\"relay_unreachable\"}");

}

TEST(RelayOrigin, AcceptsOnlyTheMakersDomainAndLoopback) {
  test::TempEnv env;
  const std::string builtin = "https://vworld-relay.velqor.studio";
  struct Case {
    std::optional<std::string> value;
    std::string origin;
    bool logged;
  };
  std::vector<Case> cases = {
      {std::nullopt, builtin, false},
      {"  /// ", builtin, false},
      {"http://localhost:8787/", "http://localhost:8787", false},
      {"http://localhost:8787/relay", "http://localhost:8787/relay", false},
      {"https://relay.velqor.studio", "https://relay.velqor.studio", false},
      {"https://velqor.studio/", "https://velqor.studio", false},
      {"http://127.0.0.2", builtin, true},
      {"https://localhost", builtin, true},
      {"https://evil.example", builtin, true},
      {"https://evilvelqor.studio", builtin, true},
      {"ftp://relay.velqor.studio", builtin, true},
      {"https://user:secret@relay.example", builtin, true},
  };
  for (auto& c : cases) {
    env.set("VELQOR_VWORLD_RELAY_URL", c.value);
    log::Capture cap;
    EXPECT_EQ(vworld_relay_origin(), c.origin) << c.value.value_or("<unset>");
    EXPECT_EQ(cap.contains("[mcp-control] VELQOR_VWORLD_RELAY_URL 거부(허용: https://*.velqor.studio 또는 "
                           "http://127.0.0.1 loopback): "),
              c.logged);
    EXPECT_FALSE(cap.contains("secret"));
  }
}

}  // namespace
}  // namespace vq::mcp_control
