// A start on a plane: the back end cannot be reached, and the last account
// signed in here (remembered) is the studio's, offline. Everything this
// machine keeps of it is there, back-end work says it needs the network, and
// when the back end answers again the session is that account's normal one;
// a refusal then signs out as it always did.
#include <gtest/gtest.h>

#include <set>

#include "app/pictures.hpp"
#include "auth/service.hpp"
#include "auth/state.hpp"
#include "studio/setup.hpp"
#include "support/fake_workshare.hpp"
#include "support/image_fixtures.hpp"
#include "workshare/workshare_fixture.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

class OfflineStart : public test::WorkshareFixture {
 protected:
  test::FakeWorkshare projects{backend};

  // The studio started again on this machine: the same data folder,
  // database and credential store, its own sign-in service.
  struct Next {
    test::AppFixture app;
    std::shared_ptr<auth::AuthService> auth;
    std::string call(std::string_view command, json::object args = {}) {
      auto r = app.invoke(command_table(), command, std::move(args));
      return r.ok ? json::write(r.value) : "ERR:" + r.error;
    }
  };
  std::unique_ptr<Next> start_again() {
    auto next = std::make_unique<Next>();
    next->auth = std::make_shared<auth::AuthService>(next->app.runtime().executor(), api, "com.velqor.studio", store);
    next->auth->set_reconnect_delays_for_tests({std::chrono::hours(1), std::chrono::hours(1)});
    next->app.app()->manage(api);
    next->app.app()->manage(next->auth);
    next->app.app()->manage(db);
    pictures::picture_service(*next->app.app());
    auth::tie_pictures_to_account(next->auth, next->app.app()->try_state<pictures::PictureService>());
    next->app.run(auth::restore_auth_session(next->auth, next->app.app()));
    return next;
  }
  void back_end_unreachable() {
    auto dropped = FakeResponse::empty(200);
    dropped.drop = true;
    backend.route("POST", "/auth/refresh", dropped);
  }
};

std::set<std::string> ids_of(const std::string& answer) {
  std::set<std::string> ids;
  auto v = json::try_parse(answer);
  if (v && v->is_array())
    for (auto& e : v->as_array())
      if (e.is_object() && e.as_object().contains("id")) ids.insert(std::string(json::view(e.at("id").as_string())));
  return ids;
}

std::string id_of(const std::string& answer) {
  auto v = json::try_parse(answer);
  return v && v->is_object() && v->as_object().contains("id") ? std::string(json::view(v->at("id").as_string()))
                                                              : "<" + answer + ">";
}

TEST_F(OfflineStart, TheLastAccountsWorkIsThereAndTheSessionComesBack) {
  projects.add({{"id", "p1"}, {"name", "판교 오피스"}, {"updatedAt", "2026-01-05T09:00:00.000Z"}});
  backend.route("GET", "/community-prompts",
                FakeResponse::json(200, json::object{{"items", json::array{json::object{{"id", "q1"}}}}}));
  sign_in("acc-1", "ref-1", true);
  const std::string upload = test::picture_data_url("image/png", test::png_bytes(test::Raster::gradient(16, 10)));
  const std::string session = id_of(call("rendering_session_create", {{"title", "야경 세션"}}));
  const std::string node = id_of(call("rendering_source_create",
                                      {{"image", upload}, {"origin", "upload"}, {"sessionId", session}, {"title", "원본"}}));
  ASSERT_FALSE(id_of(call("prompt_template_save", {{"name", "따뜻한 조명"}, {"prompt", "warm light"}})).starts_with("<"));
  ASSERT_FALSE(call("workshare_projects").starts_with("ERR:"));
  const std::string page = call("community_prompts_list");
  ASSERT_FALSE(page.starts_with("ERR:")) << page;
  // What the account has here, as it read it signed in.
  const std::vector<std::pair<std::string, json::object>> readings = {
      {"rendering_sessions", {}},
      {"rendering_history", {{"sessionId", session}}},
      {"prompt_templates_list", {}},
      {"community_prompts_list", {{"cachedOnly", true}}},
  };
  std::vector<std::string> seen;
  for (const auto& [command, args] : readings) seen.push_back(call(command, args));
  const std::set<std::string> recent{"render:" + node, "workshare:p1"};
  ASSERT_EQ(ids_of(call("projects_list_recent")), recent);

  back_end_unreachable();
  auto next = start_again();
  ASSERT_TRUE(next->app.wait_for_event("auth:state-changed"));
  auto state = json::parse(next->call("auth_state"));
  EXPECT_EQ(json::view(state.at("id").as_string()), "u1");
  EXPECT_TRUE(state.at("offline").as_bool());
  for (std::size_t i = 0; i < readings.size(); ++i)
    EXPECT_EQ(next->call(readings[i].first, readings[i].second), seen[i]) << readings[i].first;
  EXPECT_EQ(ids_of(next->call("projects_list_recent")), recent);
  EXPECT_TRUE(next->call("rendering_image", {{"id", node}}).starts_with("\"data:image/")) << "its pictures too";
  // Work of the back end says what it needs.
  EXPECT_EQ(next->call("workshare_projects"), "ERR:오프라인 상태입니다. 네트워크에 연결된 뒤 다시 시도해 주세요.");

  // The network returns: the same account's session, all of it still there.
  backend.route("POST", "/auth/refresh", FakeResponse::json(200, test::tokens_json("acc-2", "ref-2", 3600)));
  backend.route("GET", "/auth/me", FakeResponse::json(200, test::user_json()));
  ASSERT_TRUE(next->call("auth_reconnect").find("\"offline\"") == std::string::npos);
  ASSERT_TRUE(next->app.wait_for_event("auth:state-changed", [](const json::value& v) {
    return v.at("loggedIn").as_bool() && !v.as_object().contains("offline");
  }));
  for (std::size_t i = 0; i < readings.size(); ++i)
    EXPECT_EQ(next->call(readings[i].first, readings[i].second), seen[i]) << readings[i].first;
  EXPECT_FALSE(next->call("workshare_projects").starts_with("ERR:"));
  EXPECT_EQ(ids_of(next->call("projects_list_recent")), recent);
  next.reset();

  // Once more offline, and this time the back end refuses the token: signed
  // out, and the account's work is nobody's on screen.
  back_end_unreachable();
  next = start_again();
  ASSERT_EQ(next->call("rendering_sessions"), seen[0]);
  backend.route("POST", "/auth/refresh", FakeResponse::empty(401));
  auto refused = next->call("auth_reconnect");
  EXPECT_TRUE(refused.find("\"loggedIn\":false") != std::string::npos) << refused;
  EXPECT_EQ(next->call("rendering_sessions"), "ERR:로그인이 필요합니다");
  EXPECT_FALSE(store->get(service()));
  EXPECT_FALSE(store->get(service(), "last-account"));
}

}  // namespace
}  // namespace vq
