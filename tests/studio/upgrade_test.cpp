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
#include "app/pictures.hpp"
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

  // The studio started again on this machine: the same data folder and
  // credential store, its own app, sign-in service and database connection.
  struct Start {
    test::AppFixture app;
    std::shared_ptr<auth::AuthService> auth;
  };
  std::unique_ptr<Start> later;
  test::AppFixture& studio() { return later ? later->app : app; }
  const std::shared_ptr<auth::AuthService>& signer() { return later ? later->auth : auth; }
  void start_again() {
    auto next = std::make_unique<Start>();
    next->auth = std::make_shared<auth::AuthService>(next->app.runtime().executor(), api, "com.velqor.studio", store);
    next->app.app()->manage(api);
    next->app.app()->manage(next->auth);
    pictures::picture_service(*next->app.app());
    auth::tie_pictures_to_account(next->auth, next->app.app()->try_state<pictures::PictureService>());
    auto reopened = test::open_test_db();
    next->app.app()->manage(reopened);
    manage_adoption(next->app.app(), reopened);
    later = std::move(next);
  }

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
    auto r = studio().invoke(command_table(), command, std::move(args));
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
    studio().run(auth::restore_auth_session(signer(), studio().app()));
    ASSERT_TRUE(signer()->account().known());
  }
  // Signs in on the studio started last, as the page does; the state it answers.
  json::value sign_in(const std::string& user) {
    backend.route("POST", "/auth/login",
                  FakeResponse::json(200, json::object{{"user", test::user_json(user, user + "@example.com")},
                                                       {"tokens", test::tokens_json("acc-" + user, "ref-" + user)}}));
    return value("auth_login", {{"email", user + "@example.com"}, {"password", "pw"}, {"remember", false}});
  }
  void sql(const std::string& statements) {
    db->with_lock([&](Connection& c) { c.exec(statements); });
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
  // Told with the sign-in state the page is given: the answer of its sign-in
  // (and the event before it), or its first reading after a kept sign-in.
  json::value told;
  if (GetParam()) {
    restore_kept_sign_in("ua");
    told = value("auth_state");
  } else {
    told = sign_in("ua");
  }
  EXPECT_EQ(told.at("notice"), json::value("이전 버전의 작업 7개를 이 계정으로 옮겼습니다."));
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

// Adopted once, at the first start that knew an account: what stays of no
// account then (a work whose key that account already had) and what is
// written of no account later (by a fault) is adopted by no one after, not
// by another person signing in first at a later start, nor by the same
// account again.
TEST_P(Upgrade, AnotherAccountAtALaterStartAdoptsNothing) {
  const std::string ua = account_key(api->base_url, "ua");
  // The account already has the earlier version's template under its id.
  sql("INSERT INTO prompt_templates (id, name, prompt, description, tags, thumbnail_url, created_at, updated_at, "
      "usage_count, account) SELECT id, name, prompt, description, tags, thumbnail_url, created_at, updated_at, "
      "usage_count, '" + ua + "' FROM prompt_templates WHERE account = ''");
  if (GetParam()) restore_kept_sign_in("ua");
  else sign_in("ua");
  finds_everything();
  // Written with no account after the adoption.
  sql("INSERT INTO render_sessions (id, title, created_at, updated_at) VALUES ('stray', '떠돌이 세션', "
      "'2026-03-01T00:00:00.000Z', '2026-03-01T00:00:00.000Z');"
      "INSERT INTO render_history (id, session_id, prompt, image_path, created_at) VALUES ('stray-1', 'stray', "
      "'p', '/stray-1.png', '2026-03-01T00:00:00.000Z')");

  start_again();
  EXPECT_FALSE(sign_in("ub").as_object().contains("notice"));
  EXPECT_FALSE(value("auth_state").as_object().contains("notice"));
  finds_nothing();
  sign_in("ua");
  EXPECT_FALSE(value("auth_state").as_object().contains("notice"));
  finds_everything();
}

// The kept sign-in adopts as the studio starts; the studio quits before its
// page asked for the sign-in state. The notice waits in the data folder for
// that account's page: not told to another account signing in first at the
// next start, told to the account when it signs in, and then no more.
class KeptSignInNotice : public Upgrade {};

TEST_F(KeptSignInNotice, WaitsForTheAccountsPageAcrossStarts) {
  const std::string notice = "이전 버전의 작업 7개를 이 계정으로 옮겼습니다.";
  restore_kept_sign_in("ua");
  ASSERT_TRUE(studio().wait_for_event(std::string(auth::kStateChangedEvent), [](const json::value& v) {
    return v.is_object() && v.as_object().contains("notice");
  })) << "the adoption ended";

  start_again();
  auto b = sign_in("ub");
  EXPECT_FALSE(b.as_object().contains("notice"));
  EXPECT_FALSE(value("auth_state").as_object().contains("notice"));
  for (const auto& e : studio().events())
    EXPECT_FALSE(e.payload.is_object() && e.payload.as_object().contains("notice")) << json::write(e.payload);
  // Its sign-in tells it: the answer and the event the page listens to.
  EXPECT_EQ(sign_in("ua").at("notice"), json::value(notice));
  EXPECT_TRUE(studio().wait_for_event(std::string(auth::kStateChangedEvent), [&](const json::value& v) {
    return v.is_object() && v.as_object().contains("notice") && v.at("notice") == json::value(notice);
  }));
  EXPECT_FALSE(value("auth_state").as_object().contains("notice")) << "told once";

  start_again();
  restore_kept_sign_in("ua");
  EXPECT_FALSE(value("auth_state").as_object().contains("notice")) << "not again at a later start";
  finds_everything();
}

INSTANTIATE_TEST_SUITE_P(KeptOrFirstSignIn, Upgrade, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "KeptSignIn" : "FirstSignIn"; });

}  // namespace
}  // namespace vq
