// What a user already has: a data folder as the last release before
// per-account data wrote it (tests/fixtures/last-release: the generator, built
// against that release, and what it wrote), opened by today's build. All of
// it becomes the account kept as signed in on the machine once its user is
// known, or else the first account that signs in; that account is told once
// and finds every item, pictures included; the next account finds none.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "auth/auth_fixture.hpp"
#include "auth/state.hpp"
#include "studio/setup.hpp"
#include "support/studio_db.hpp"
#include "support/temp_env.hpp"

namespace vq {
namespace {

namespace stdfs = std::filesystem;
using test::FakeResponse;

const std::string kDrawing = "autocad-path-" + std::string(64, 'd');
constexpr const char* kSouthVersion = "v-south-rv3-1a2b3c4d";

// With the parameter, the user was signed in when the upgrade came (its
// refresh token kept); without it, nobody was.
class Upgrade : public test::AuthFixture, public ::testing::WithParamInterface<bool> {
 protected:
  test::TempEnv env;
  std::shared_ptr<StudioDb> db;

  Upgrade() {
    stdfs::create_directories(env.studio_dir());
    stdfs::copy(stdfs::path(VELQOR_SOURCE_DIR) / "tests" / "fixtures" / "last-release" / "studio", env.studio_dir(),
                stdfs::copy_options::recursive);
    // Git keeps no such modes: the release made its folders 0700 and its
    // files 0600, studio.db aside (0644, as SQLite made it).
    for (const auto& e : stdfs::recursive_directory_iterator(env.studio_dir()))
      stdfs::permissions(e.path(), e.is_directory() ? stdfs::perms::owner_all
                                                    : stdfs::perms::owner_read | stdfs::perms::owner_write);
    stdfs::permissions(env.studio_dir() / "studio.db", stdfs::perms::owner_read | stdfs::perms::owner_write |
                                                           stdfs::perms::group_read | stdfs::perms::others_read);
    db = test::open_test_db();
    app.app()->manage(db);
    manage_adoption(app.app(), db);
  }

  std::string call(std::string_view command, json::object args = {}) {
    auto r = invoke(command, std::move(args));
    return r.ok ? json::write(r.as_json()) : "ERR:" + r.error;
  }
  json::value value(std::string_view command, json::object args = {}) {
    auto answer = call(command, std::move(args));
    auto v = json::try_parse(answer);
    EXPECT_TRUE(v) << command << " " << answer;
    return v ? *v : json::value(nullptr);
  }
  static bool picture(const std::string& answer) { return answer.starts_with("\"data:image/"); }
  std::string picture_of(const json::value& ref) {
    return call("picture_page", {{"ref", ref}, {"width", 32}, {"height", 32}});
  }

  // The user signed in on this machine before the upgrade, its refresh token kept.
  void restore_kept_sign_in(const std::string& user) {
    store->write(service(), std::string(auth::kCredentialUser), "ref-" + user);
    backend.route("POST", "/auth/refresh", FakeResponse::json(200, test::tokens_json("acc-" + user, "ref-" + user)));
    backend.route("GET", "/auth/me", FakeResponse::json(200, test::user_json(user, user + "@example.com")));
    app.run(auth::restore_auth_session(auth, app.app()));
    ASSERT_TRUE(auth->account().known());
  }

  // Every item the last release kept, as its account reads it.
  void finds_everything() {
    auto sessions = value("rendering_sessions");
    ASSERT_EQ(sessions.as_array().size(), 2u) << json::write(sessions);
    std::set<std::string> nodes;
    for (const auto& s : sessions.as_array()) {
      auto history = value("rendering_history", {{"sessionId", s.at("id")}});
      ASSERT_EQ(history.as_array().size(), 1u) << json::write(s);
      nodes.insert(std::string(json::view(history.at(0).at("id").as_string())));
    }
    std::set<std::string> views;
    for (const auto& id : nodes) {
      SCOPED_TRACE(id);
      EXPECT_TRUE(picture(call("rendering_image", {{"id", id}})));
      EXPECT_TRUE(picture(call("rendering_thumbnail", {{"id", id}})));
      // Uploads and captures have no rendered source, then as now.
      EXPECT_EQ(call("rendering_source_image", {{"id", id}}), "null");
      views.insert(call("rendering_view_state", {{"id", id}}));
      EXPECT_FALSE(call("projects_open", {{"id", "render:" + id}}).starts_with("ERR:"));
    }
    EXPECT_EQ(views, (std::set<std::string>{"null", "{\"viewName\":\"남측\",\"zoom\":1.5}"}));
    auto templates = value("prompt_templates_list");
    ASSERT_EQ(templates.as_array().size(), 1u);
    EXPECT_EQ(templates.at(0).at("name"), json::value("따뜻한 저녁빛"));
    EXPECT_TRUE(json::view(templates.at(0).at("thumbnailUrl").as_string()).starts_with("data:image/jpeg"));
    EXPECT_TRUE(picture(call("critic_capture_read", {{"id", "cmp-1"}})));
    // The project with its own picture and its version's picture.
    std::map<std::string, json::value> cards;
    const auto recent_cards = value("projects_list_recent");
    for (const auto& card : recent_cards.as_array())
      cards[std::string(json::view(card.at("id").as_string()))] = card;
    EXPECT_EQ(cards.size(), 3u);
    ASSERT_TRUE(cards.contains("workshare:proj-pangyo"));
    EXPECT_TRUE(picture(picture_of(cards["workshare:proj-pangyo"].at("thumbnailUrl"))));
    EXPECT_TRUE(picture(call("workshare_thumb_get", {{"versionId", kSouthVersion}})));
    // The conversation on the drawing: the named session and the draft.
    auto recent = value("software_sessions_recent");
    ASSERT_EQ(recent.as_array().size(), 1u);
    EXPECT_EQ(recent.at(0).at("name"), json::value("창문 검토"));
    auto scope = value("software_sessions_open_scope", {{"documentId", kDrawing}, {"platform", "autocad"}});
    EXPECT_EQ(scope.at("draft").at("payload").at("request"), json::value("계단 위치 확인"));
    ASSERT_EQ(scope.at("sessions").as_array().size(), 1u);
    auto named = value("software_sessions_load_named", {{"documentId", kDrawing}, {"sessionId", recent.at(0).at("id")}});
    EXPECT_EQ(named.at("payload").at("runs").at(0).at("reply"), json::value("창문 4개의 폭을 1.2m로 바꿨습니다"));
  }

  // Another account finds nothing of it.
  void finds_nothing() {
    EXPECT_EQ(call("rendering_sessions"), "[]");
    EXPECT_EQ(call("prompt_templates_list"), "[]");
    EXPECT_EQ(call("critic_capture_read", {{"id", "cmp-1"}}), "null");
    EXPECT_EQ(call("projects_list_recent"), "[]");
    EXPECT_EQ(call("workshare_thumb_get", {{"versionId", kSouthVersion}}), "null");
    EXPECT_EQ(call("software_sessions_recent"), "[]");
    EXPECT_EQ(call("community_prompts_list", {{"cachedOnly", true}}), "null");
  }
  // The prompt page kept for use without network is public: the machine's,
  // shown signed out, adopted by no account.
  void finds_the_machines_prompt_page() {
    EXPECT_EQ(value("community_prompts_list", {{"cachedOnly", true}}).at("total"), json::value(1));
  }
};

TEST_P(Upgrade, TheKeptSignInOrTheFirstSignInAdoptsEverything) {
  if (!GetParam()) finds_the_machines_prompt_page();
  if (GetParam()) restore_kept_sign_in("ua");
  else sign_in_as("ua", "a@example.com");
  EXPECT_EQ(value("auth_state").at("notice"), json::value("이전 버전의 작업 7개를 이 계정으로 옮겼습니다."));
  EXPECT_FALSE(value("auth_state").as_object().contains("notice")) << "told once";
  finds_everything();
  // The files are the account's now, under its names; none left as they
  // were. All of it is the user's alone.
  EXPECT_FALSE(stdfs::exists(env.studio_dir() / "critic-captures" / "cmp-1.png"));
  for (const auto& e : stdfs::recursive_directory_iterator(env.studio_dir())) {
    const auto mode = e.status().permissions() & stdfs::perms::all;
    EXPECT_EQ(mode, e.is_directory() ? stdfs::perms::owner_all : stdfs::perms::owner_read | stdfs::perms::owner_write)
        << e.path();
  }
  sign_in_as("ub", "b@example.com");
  EXPECT_FALSE(value("auth_state").as_object().contains("notice"));
  finds_nothing();
  sign_in_as("ua", "a@example.com");
  finds_everything();
  sign_out();
  finds_the_machines_prompt_page();
}

INSTANTIATE_TEST_SUITE_P(KeptOrFirstSignIn, Upgrade, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "KeptSignIn" : "FirstSignIn"; });

}  // namespace
}  // namespace vq
