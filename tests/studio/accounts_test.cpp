// Two people on one machine, end to end through the dispatcher on the fake
// back end: what the core keeps of one account's data (the recent-projects
// rows and their pictures, version thumbnails, cached artifacts and viewer
// envelopes, render sessions with their images, prompt templates and
// comparison captures) is answered to that account alone, stays on disk for
// its next sign-in, and a command under way at a switch keeps nothing for the
// next.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <tuple>

#include "app/pictures.hpp"
#include "util/crypto.hpp"
#include "workshare/graph.hpp"
#include "auth/service.hpp"
#include "support/fake_workshare.hpp"
#include "support/image_fixtures.hpp"
#include "support/picture_fetch.hpp"
#include "support/test_resolver.hpp"
#include "workshare/workshare_fixture.hpp"

namespace vq {
namespace {

using test::FakeResponse;

constexpr const char* kBundleA = R"({"version":1,"curves":[{"points":[0,0,0,1,0,0]}]})";
constexpr const char* kLinkPath = "/p/a-private.png";
constexpr const char* kVersionKey = "va-rv3-0000abcd";
const char* const kArtifactCommands[] = {"workshare_artifact_bytes", "workshare_artifact_json",
                                         "workshare_artifact_viewer"};

class TwoAccounts : public test::WorkshareFixture {
 protected:
  test::FakeWorkshare store{backend};
  test::TestResolver names;
  std::atomic<int> picture_downloads{0};
  const std::string link = std::string("https://pics.velqor.studio") + kLinkPath;
  const std::string inline_picture =
      test::picture_data_url("image/png", test::png_bytes(test::Raster::gradient(12, 8)));
  const std::string version_picture =
      test::picture_data_url("image/png", test::png_bytes(test::Raster::gradient(6, 6)));

  void SetUp() override {
    pictures::picture_service(*app.app())
        .set_fetch(names.lookup(), test::loopback_picture_downloads(backend.port(), &picture_downloads));
    auto served = FakeResponse::empty(200);
    served.body = test::png_bytes(test::Raster::gradient(40, 30));
    served.headers.emplace_back("Content-Type", "image/png");
    backend.route("GET", kLinkPath, served);
    store.add_private({{"id", "pa"}, {"name", "가 설계"}, {"updatedAt", "2026-01-05T09:00:00.000Z"},
                       {"thumbnailUrl", inline_picture}},
                      "acc-ua");
    store.add_private({{"id", "pl"}, {"name", "가 배치도"}, {"updatedAt", "2026-01-04T09:00:00.000Z"},
                       {"thumbnailUrl", link}},
                      "acc-ua");
    store.add_private({{"id", "pb"}, {"name", "나 설계"}, {"updatedAt", "2026-01-03T09:00:00.000Z"}}, "acc-ub");
    store.add_artifact("art-a", kBundleA, "acc-ua");
  }

  // The recent list's entries by id.
  std::map<std::string, json::object> recent() {
    auto r = invoke("projects_list_recent");
    EXPECT_TRUE(r.ok) << r.error;
    std::map<std::string, json::object> out;
    if (r.ok)
      for (auto& e : r.value.as_array()) out[std::string(json::view(e.at("id").as_string()))] = e.as_object();
    return out;
  }
  std::set<std::string> recent_ids() {
    std::set<std::string> ids;
    for (auto& [id, e] : recent()) ids.insert(id);
    return ids;
  }
  // "ERR:" + text, "BIN:" + bytes, or the JSON answer.
  std::string read(std::string_view command, std::string artifact = "art-a") {
    auto r = invoke(command, {{"artifactId", artifact}});
    if (!r.ok) return "ERR:" + r.error;
    if (r.is_binary()) return "BIN:" + *r.bytes;
    return json::write(r.as_json());
  }
  std::string picture(const json::value& ref) {
    auto r = invoke("picture_page", {{"ref", ref}, {"width", 24}, {"height", 16}});
    return r.ok ? std::string(json::view(r.value.as_string())) : "ERR:" + r.error;
  }
  std::string thumbnail(const std::string& url) {
    auto r = invoke("projects_thumbnail", {{"url", url}});
    return r.ok ? std::string(json::view(r.value.as_string())) : "ERR:" + r.error;
  }
  std::size_t listings() { return backend.count("GET", "/send-mode/projects"); }

  // A: lists its projects, draws their pictures, reads its artifact and
  // stores a version's picture.
  void a_works() {
    sign_in_as("ua", "a@example.com");
    ASSERT_FALSE(call("workshare_projects").starts_with("ERR:"));
    auto cards = recent();
    ASSERT_TRUE(cards.count("workshare:pa") && cards.count("workshare:pl"));
    EXPECT_TRUE(picture(cards["workshare:pa"].at("thumbnailUrl")).starts_with("data:image/"));
    EXPECT_EQ(json::view(cards["workshare:pl"].at("thumbnailUrl").as_string()), link);
    EXPECT_TRUE(thumbnail(link).starts_with("data:image/jpeg"));
    EXPECT_FALSE(call("projects_open", {{"id", "workshare:pa"}}).starts_with("ERR:"));
    for (const char* command : kArtifactCommands) EXPECT_FALSE(read(command).starts_with("ERR:")) << command;
    EXPECT_EQ(call("workshare_thumb_put", {{"versionId", kVersionKey}, {"dataUrl", version_picture}}), "null");
    EXPECT_EQ(store.artifact_downloads("art-a"), 1);
    EXPECT_EQ(picture_downloads, 1);
  }
};

TEST_F(TwoAccounts, NeitherSeesTheOthersWorkAndEachFindsItsOwnAgain) {
  a_works();
  sign_out();
  EXPECT_EQ(recent_ids(), std::set<std::string>{}) << "signed out, no one's rows";

  sign_in_as("ub", "b@example.com");
  EXPECT_EQ(recent_ids(), std::set<std::string>{}) << "none of A's cards";
  EXPECT_EQ(call("projects_open", {{"id", "workshare:pa"}}), "ERR:최근 파일을 찾을 수 없습니다");
  EXPECT_EQ(call("workshare_thumb_get", {{"versionId", kVersionKey}}), "null");
  // The artifact is asked of the back end, which refuses this account.
  for (const char* command : kArtifactCommands)
    EXPECT_EQ(read(command), "ERR:아티팩트 다운로드 실패 (HTTP 403)") << command;
  EXPECT_EQ(store.artifact_refusals("art-a"), 3);
  // A's link, should this account come by it, is fetched for it anew.
  EXPECT_TRUE(thumbnail(link).starts_with("data:image/jpeg"));
  EXPECT_EQ(picture_downloads, 2);
  // B's own list: its rows alone.
  ASSERT_FALSE(call("workshare_projects").starts_with("ERR:"));
  EXPECT_EQ(recent_ids(), std::set<std::string>{"workshare:pb"});
  sign_out();

  // A again: its rows, pictures, artifact and version picture, from this
  // machine, without asking the back end.
  sign_in_as("ua", "a@example.com");
  const auto before = listings();
  auto cards = recent();
  EXPECT_EQ(recent_ids(), (std::set<std::string>{"workshare:pa", "workshare:pl"}));
  EXPECT_EQ(listings(), before);
  ASSERT_TRUE(cards.count("workshare:pa"));
  EXPECT_TRUE(picture(cards["workshare:pa"].at("thumbnailUrl")).starts_with("data:image/"));
  EXPECT_TRUE(thumbnail(link).starts_with("data:image/jpeg"));
  EXPECT_EQ(picture_downloads, 2) << "from A's cache";
  EXPECT_FALSE(call("projects_open", {{"id", "workshare:pl"}}).starts_with("ERR:"));
  EXPECT_EQ(read("workshare_artifact_bytes"), std::string("BIN:") + kBundleA);
  EXPECT_EQ(read("workshare_artifact_json"), json::write(json::value(kBundleA)));
  EXPECT_FALSE(read("workshare_artifact_viewer").starts_with("ERR:"));
  EXPECT_EQ(store.artifact_downloads("art-a"), 1);
  EXPECT_EQ(call("workshare_thumb_get", {{"versionId", kVersionKey}}), json::write(json::value(version_picture)));
}

// Both accounts list one shared project: each has its row, and the second
// listing leaves the first account's row as it was.
TEST_F(TwoAccounts, AProjectOfBothIsARowOfEach) {
  store.add({{"id", "shared"}, {"name", "함께"}, {"updatedAt", "2026-01-06T09:00:00.000Z"}});
  sign_in_as("ua", "a@example.com");
  ASSERT_FALSE(call("workshare_projects").starts_with("ERR:"));
  sign_in_as("ub", "b@example.com");
  ASSERT_FALSE(call("workshare_projects").starts_with("ERR:"));
  EXPECT_EQ(recent_ids(), (std::set<std::string>{"workshare:pb", "workshare:shared"}));
  ASSERT_FALSE(call("workshare_project_leave", {{"projectId", "shared"}}).starts_with("ERR:"));
  EXPECT_EQ(recent_ids(), std::set<std::string>{"workshare:pb"});
  sign_in_as("ua", "a@example.com");
  EXPECT_EQ(recent_ids(), (std::set<std::string>{"workshare:pa", "workshare:pl", "workshare:shared"}));
}

// A command under way at a switch: its answer keeps nothing, for either
// account, and goes to no one.
TEST_F(TwoAccounts, ALateAnswerKeepsNothingForTheNextAccount) {
  // The back end answers A's list and artifact only once B has signed in.
  std::promise<void> switched;
  std::shared_future<void> gate = switched.get_future().share();
  const json::value a_list = json::object{
      {"items", json::array{json::object{{"id", "pa"}, {"name", "가 설계"}, {"thumbnailUrl", inline_picture}}}}};
  backend.route("GET", "/send-mode/projects", [gate, a_list](const test::RecordedRequest&) {
    gate.wait_for(std::chrono::seconds(30));
    return FakeResponse::json(200, a_list);
  });
  backend.route("GET", "/send-mode/artifacts/art-a/download", [gate](const test::RecordedRequest&) {
    gate.wait_for(std::chrono::seconds(30));
    return FakeResponse::text(200, kBundleA, "application/octet-stream");
  });
  sign_in_as("ua", "a@example.com");
  auto listing = ask("workshare_projects");
  auto reading = ask("workshare_artifact_bytes", {{"artifactId", "art-a"}});
  ASSERT_TRUE(backend.wait_for_request("GET", "/send-mode/projects"));
  ASSERT_TRUE(backend.wait_for_request("GET", "/send-mode/artifacts/art-a/download"));

  sign_in_as("ub", "b@example.com");
  switched.set_value();
  within(listing);
  EXPECT_EQ(within(reading).error, auth::kAccountChanged);
  EXPECT_EQ(recent_ids(), std::set<std::string>{});
  backend.route("GET", "/send-mode/artifacts/art-a/download", FakeResponse::text(403, "forbidden"));
  EXPECT_EQ(read("workshare_artifact_bytes"), "ERR:아티팩트 다운로드 실패 (HTTP 403)");

  sign_in_as("ua", "a@example.com");
  EXPECT_EQ(recent_ids(), std::set<std::string>{}) << "the late list was not kept for A either";
}

// What an earlier version kept for no account (rows and files) becomes the
// first account's that signs in, told once; the next account sees none of it.
TEST_F(TwoAccounts, WhatAnEarlierVersionKeptIsTheFirstAccountsOwn) {
  const std::string drawing = "autocad-path-" + std::string(64, 'b');
  sql("INSERT INTO workshare_recent_projects (id, name, updated_at) VALUES ('old', '예전', "
      "'2026-02-01T00:00:00.000Z');"
      "INSERT INTO render_sessions (id, title, created_at, updated_at) VALUES ('rs', '예전 세션', 'c', 'u');"
      "INSERT INTO render_history (id, session_id, prompt, image_path, created_at) VALUES ('rn', 'rs', '예전 렌더', "
      "'/rn.png', '2026-02-02T00:00:00.000Z');"
      "INSERT INTO prompt_templates (id, name, prompt, created_at, updated_at) VALUES ('rt', '예전 템플릿', 'p', "
      "'c', 'u');"
      "INSERT INTO software_documents (id, platform, identity_kind, identity_hash, display_name, created_at, "
      "updated_at, last_opened_at) VALUES ('" + drawing + "', 'autocad', 'path', '" + std::string(64, 'b') +
      "', '평면도.dwg', 'c', 'u', 'u');"
      "INSERT INTO software_sessions (id, document_id, kind, name, schema_version, payload_json, revision, "
      "created_at, updated_at, last_opened_at) VALUES ('ss', '" + drawing + "', 'named', '예전 대화', 1, "
      "'{\"request\":\"창문\"}', 1, 'c', 'u', 'u')");
  // The files of an earlier version: the node's picture, a capture named by
  // its id alone and a version's picture named by its derived key alone.
  const auto images = env.studio_dir() / "rendering-images";
  const auto captures = env.studio_dir() / "critic-captures";
  const auto thumbs = env.studio_dir() / "workshare-thumbs";
  test::write_text(images / "rn.png", test::png_bytes(test::Raster::gradient(6, 4)));
  test::write_text(captures / "cmp-old.png", "old capture");
  test::write_text(thumbs / (workshare::derive_thumb_key(kVersionKey) + ".txt"), version_picture);
  EXPECT_EQ(recent_ids(), std::set<std::string>{}) << "signed out, no one's";
  EXPECT_EQ(call("rendering_sessions"), "ERR:로그인이 필요합니다");

  sign_in_as("ua", "a@example.com");
  const std::string a = account_key();
  // The sign-in's state tells it, as the page hears it.
  json::value told;
  for (const auto& e : app.events())
    if (e.event == auth::kStateChangedEvent && e.payload.as_object().contains("notice")) told = e.payload.at("notice");
  EXPECT_EQ(told, json::value("이전 버전의 작업 5개를 이 계정으로 옮겼습니다."));
  EXPECT_FALSE(json::parse(call("auth_state")).as_object().contains("notice")) << "told once";
  // Every item shown to it, pictures included.
  const std::vector<std::pair<std::string, json::object>> readings = {
      {"rendering_sessions", {}},
      {"rendering_history", {{"sessionId", "rs"}}},
      {"rendering_image", {{"id", "rn"}}},
      {"prompt_templates_list", {}},
      {"critic_capture_read", {{"id", "cmp-old"}}},
      {"workshare_thumb_get", {{"versionId", kVersionKey}}},
      {"software_sessions_recent", {}},
      {"software_sessions_load_named", {{"documentId", drawing}, {"sessionId", "ss"}}},
  };
  for (const auto& [command, args] : readings) {
    auto answer = call(command, args);
    EXPECT_FALSE(answer.starts_with("ERR:") || answer == "[]" || answer == "null") << command << " " << answer;
  }
  EXPECT_EQ(recent_ids(), (std::set<std::string>{"workshare:old", "render:rn"}));
  EXPECT_EQ(call("critic_capture_read", {{"id", "cmp-old"}}),
            json::write(json::value("data:image/png;base64," + base64::encode("old capture"))));
  EXPECT_EQ(call("workshare_thumb_get", {{"versionId", kVersionKey}}), json::write(json::value(version_picture)));
  // The files are moved to the account's names, none left behind.
  EXPECT_FALSE(std::filesystem::exists(captures / "cmp-old.png"));
  EXPECT_EQ(test::read_text(captures / (a + ".cmp-old.png")), "old capture");
  EXPECT_FALSE(std::filesystem::exists(thumbs / (workshare::derive_thumb_key(kVersionKey) + ".txt")));

  sign_in_as("ub", "b@example.com");
  EXPECT_FALSE(json::parse(call("auth_state")).as_object().contains("notice"));
  EXPECT_EQ(recent_ids(), std::set<std::string>{});
  for (const auto& [command, args] : readings) {
    auto answer = call(command, args);
    EXPECT_TRUE(answer.starts_with("ERR:") || answer == "[]" || answer == "null") << command << " " << answer;
  }
  sign_in_as("ua", "a@example.com");
  EXPECT_EQ(recent_ids(), (std::set<std::string>{"workshare:old", "render:rn"}));
  EXPECT_EQ(json::parse(call("prompt_templates_list")).as_array().size(), 1u);
}

// A conversation with the agent is the person's: named sessions, the draft
// and the recent list are the account's own, on the machine's drawing. A
// sign-out leaves them for the account's next sign-in.
TEST_F(TwoAccounts, AgentSessionsAreTheAccountsOwn) {
  const std::string drawing = "autocad-path-" + std::string(64, 'c');
  const json::object scope{{"documentId", drawing}, {"platform", "autocad"}, {"displayName", "평면도.dwg"}};
  auto save = [&](const char* command, const char* name, const char* request) {
    json::object payload{{"request", request},
                         {"runs", json::array{json::object{{"reply", "창문 2개를 그렸습니다"}}}},
                         {"canvas", json::object{{"cards", json::array{json::object{{"id", "card-1"}}}}}}};
    return call(command, {{"input", json::object{{"documentId", drawing}, {"name", name}, {"payload", payload}}}});
  };
  // What a reading shows of the sessions: ids, names and payloads.
  auto shown = [](const std::string& answer) {
    auto v = json::try_parse(answer);
    if (!v) return answer;
    json::array out;
    auto keep = [&](const json::value& s) {
      if (!s.is_object()) return;
      json::object o;
      for (const char* key : {"id", "name", "payload"})
        if (s.as_object().contains(key)) o[key] = s.at(key);
      out.push_back(o);
    };
    if (v->is_array()) {
      for (auto& s : v->as_array()) keep(s);
    } else if (v->is_object() && v->as_object().contains("sessions")) {
      keep(v->at("draft"));
      for (auto& s : v->at("sessions").as_array()) keep(s);
    } else {
      keep(*v);
    }
    return json::write(out);
  };

  sign_in_as("ua", "a@example.com");
  ASSERT_FALSE(call("software_sessions_open_scope", scope).starts_with("ERR:"));
  auto named = json::parse(save("software_sessions_save_named", "가 세션", "창문 그려줘"));
  ASSERT_TRUE(named.is_object()) << json::write(named);
  ASSERT_FALSE(save("software_sessions_save_draft", "draft", "문 그려줘").starts_with("ERR:"));
  const std::vector<std::pair<std::string, json::object>> readings = {
      {"software_sessions_recent", {}},
      {"software_sessions_load_named", {{"documentId", drawing}, {"sessionId", named.at("id")}}},
      {"software_sessions_open_scope", scope},
  };
  std::vector<std::string> seen_by_a;
  for (const auto& [command, args] : readings) seen_by_a.push_back(shown(call(command, args)));
  EXPECT_NE(seen_by_a[0], "[]");
  sign_out();

  for (const auto& [command, args] : readings)
    EXPECT_EQ(call(command, args), "ERR:로그인이 필요합니다") << command;

  sign_in_as("ub", "b@example.com");
  EXPECT_EQ(call("software_sessions_recent"), "[]");
  EXPECT_EQ(call("software_sessions_load_named", readings[1].second), "ERR:NOT_FOUND: software session");
  auto b_scope = json::parse(call("software_sessions_open_scope", scope));
  EXPECT_EQ(b_scope.at("draft"), json::value(nullptr));
  EXPECT_EQ(b_scope.at("sessions"), json::array{});
  // B's own draft of the same drawing is B's, beside A's.
  EXPECT_FALSE(save("software_sessions_save_draft", "draft", "계단 그려줘").starts_with("ERR:"));
  sign_out();

  sign_in_as("ua", "a@example.com");
  for (std::size_t i = 0; i < readings.size(); ++i)
    EXPECT_EQ(shown(call(readings[i].first, readings[i].second)), seen_by_a[i]) << readings[i].first;
}

// An answer begun for one account never reaches the next one's page: the
// back end answers what the first asked only once the second signed in.
TEST_F(TwoAccounts, ALateAnswerOfTheLastAccountReachesNoOne) {
  struct Case {
    const char* command;
    json::object args;
    const char* path;
    json::value answer;
  };
  const Case cases[] = {
      {"workshare_projects", {}, "/send-mode/projects",
       json::object{{"items", json::array{json::object{{"id", "late"}, {"name", "U1-LATE-PROJECT"}}}}}},
      {"account_profile", {}, "/users/me", test::user_json("ua", "a@example.com")},
      {"community_post_get", {{"postId", "post-a"}}, "/community/posts/post-a",
       json::object{{"id", "post-a"}, {"title", "가의 글"}}},
      {"community_prompts_list", {}, "/community-prompts", json::object{{"items", json::array{}}, {"total", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::promise<void> switched;
    std::shared_future<void> gate = switched.get_future().share();
    backend.route("GET", c.path, [gate, answer = c.answer](const test::RecordedRequest&) {
      gate.wait_for(std::chrono::seconds(30));
      return FakeResponse::json(200, answer);
    });
    sign_in_as("ua", "a@example.com");
    const auto asked = backend.count("GET", c.path);
    auto late = ask(c.command, c.args);
    ASSERT_TRUE(backend.wait_for_request("GET", c.path, std::chrono::seconds(30), asked + 1));
    sign_in_as("ub", "b@example.com");
    switched.set_value();
    EXPECT_EQ(within(late).error, auth::kAccountChanged);
  }
  EXPECT_EQ(recent_ids(), std::set<std::string>{});
}

// A's render work: a session holding an uploaded picture with its CAD view,
// a prompt template and a comparison capture. After a sign-out, B can list,
// open, read and change none of it, and what B makes under A's ids is B's
// own; A signs in again and finds all of it as it was.
TEST_F(TwoAccounts, RenderWorkIsTheAccountsOwn) {
  const std::string upload = test::picture_data_url("image/png", test::png_bytes(test::Raster::gradient(16, 10)));
  const std::string capture = test::picture_data_url("image/png", test::png_bytes(test::Raster::gradient(5, 5)));
  auto text = [](const std::string& answer, const char* key) {
    auto v = json::try_parse(answer);
    return v && v->is_object() && v->as_object().contains(key) ? std::string(json::view(v->at(key).as_string()))
                                                                 : "<" + answer + ">";
  };

  sign_in_as("ua", "a@example.com");
  const std::string session = text(call("rendering_session_create", {{"title", "가 세션"}}), "id");
  const std::string node = text(call("rendering_source_create", {{"image", upload},
                                                                 {"origin", "capture"},
                                                                 {"sessionId", session},
                                                                 {"title", "가 원본"},
                                                                 {"viewState", json::object{{"viewName", "3D"}}}}),
                                "id");
  const std::string tmpl = text(call("prompt_template_save", {{"name", "가 템플릿"}, {"prompt", "warm light"}}), "id");
  ASSERT_EQ(call("critic_capture_write", {{"id", "cmp-a"}, {"image", capture}}), "null");
  ASSERT_EQ(recent_ids(), std::set<std::string>{"render:" + node});
  // Every reading of A's work, as A gets it.
  const std::vector<std::pair<std::string, json::object>> readings = {
      {"rendering_sessions", {}},
      {"rendering_history", {{"sessionId", session}}},
      {"rendering_session_for_item", {{"id", node}}},
      {"rendering_image", {{"id", node}}},
      {"rendering_source_image", {{"id", node}}},
      {"rendering_view_state", {{"id", node}}},
      {"rendering_thumbnail", {{"id", node}}},
      {"prompt_templates_list", {}},
      {"critic_capture_read", {{"id", "cmp-a"}}},
      {"projects_open", {{"id", "render:" + node}}},
  };
  std::vector<std::string> seen_by_a;
  for (const auto& [command, args] : readings) {
    seen_by_a.push_back(call(command, args));
    EXPECT_FALSE(seen_by_a.back().starts_with("ERR:")) << command << " " << seen_by_a.back();
  }
  sign_out();

  // Signed out, the work is nobody's.
  EXPECT_EQ(recent_ids(), std::set<std::string>{});
  for (const auto& [command, args] : readings) {
    if (command == "projects_open") continue;
    EXPECT_EQ(call(command, args), "ERR:로그인이 필요합니다") << command;
  }

  sign_in_as("ub", "b@example.com");
  // Listed nowhere, opened and read by no command.
  EXPECT_EQ(recent_ids(), std::set<std::string>{});
  const std::map<std::string, std::string> b_reads = {
      {"rendering_sessions", "[]"},
      {"rendering_history", "[]"},
      {"rendering_session_for_item", "null"},
      {"rendering_image", "ERR:렌더 히스토리를 찾을 수 없습니다"},
      {"rendering_source_image", "ERR:렌더 히스토리를 찾을 수 없습니다"},
      {"rendering_view_state", "ERR:렌더 히스토리를 찾을 수 없습니다"},
      {"rendering_thumbnail", "ERR:렌더 히스토리를 찾을 수 없습니다"},
      {"prompt_templates_list", "[]"},
      {"critic_capture_read", "null"},
      {"projects_open", "ERR:최근 파일을 찾을 수 없습니다"},
  };
  for (const auto& [command, args] : readings) EXPECT_EQ(call(command, args), b_reads.at(command)) << command;
  // Changed by none: refused, or answered with nothing done.
  const std::vector<std::tuple<std::string, json::object, std::string>> changes = {
      {"rendering_session_rename", {{"id", session}, {"title", "나"}}, "ERR:렌더 세션을 찾을 수 없습니다"},
      {"rendering_rename", {{"id", node}, {"prompt", "나"}}, "ERR:렌더 히스토리를 찾을 수 없습니다"},
      {"rendering_update_parent", {{"id", node}, {"parentId", nullptr}}, "ERR:렌더 노드를 찾을 수 없습니다"},
      {"rendering_update_position", {{"id", node}, {"x", 9.0}, {"y", 9.0}}, "null"},
      {"prompt_template_use", {{"id", tmpl}}, "null"},
      {"prompt_template_delete", {{"id", tmpl}}, "null"},
      {"critic_capture_prune", {{"keep", json::array{}}}, "0"},
      {"rendering_delete", {{"id", node}}, "null"},
      {"rendering_session_delete", {{"id", session}}, "null"},
  };
  for (const auto& [command, args, answer] : changes) EXPECT_EQ(call(command, args), answer) << command;
  // What B makes under A's ids is B's own.
  EXPECT_FALSE(call("rendering_source_create", {{"image", capture}, {"origin", "upload"}, {"sessionId", session}})
                   .starts_with("ERR:"));
  EXPECT_FALSE(call("prompt_template_save", {{"id", tmpl}, {"name", "나 템플릿"}, {"prompt", "cold light"}})
                   .starts_with("ERR:"));
  EXPECT_EQ(call("critic_capture_write", {{"id", "cmp-a"}, {"image", upload}}), "null");
  EXPECT_EQ(call("critic_capture_read", {{"id", "cmp-a"}}), json::write(json::value(upload)));
  EXPECT_EQ(json::parse(call("rendering_history", {{"sessionId", session}})).as_array().size(), 1u);
  sign_out();

  // A again: all of it, as it was.
  sign_in_as("ua", "a@example.com");
  EXPECT_EQ(recent_ids(), std::set<std::string>{"render:" + node});
  for (std::size_t i = 0; i < readings.size(); ++i)
    EXPECT_EQ(call(readings[i].first, readings[i].second), seen_by_a[i]) << readings[i].first;
}

// A render under way at a switch is kept for the account that asked and paid
// for it, and its picture answered to no one else.
TEST_F(TwoAccounts, ARenderUnderWayAtASwitchStaysTheAskersOwn) {
  std::promise<void> switched;
  std::shared_future<void> gate = switched.get_future().share();
  const std::string rendered = test::picture_data_url("image/png", test::png_bytes(test::Raster::gradient(8, 6)));
  backend.route("POST", "/ai-proxy/render", [gate, rendered](const test::RecordedRequest&) {
    gate.wait_for(std::chrono::seconds(30));
    return FakeResponse::json(200, json::object{{"renderedImage", rendered}});
  });
  sign_in_as("ua", "a@example.com");
  auto rendering = ask("rendering_generate", {{"prompt", "야경"}, {"image", inline_picture}, {"sessionId", "night"}});
  ASSERT_TRUE(backend.wait_for_request("POST", "/ai-proxy/render"));

  sign_in_as("ub", "b@example.com");
  switched.set_value();
  EXPECT_EQ(within(rendering).error, auth::kAccountChanged);
  EXPECT_EQ(call("rendering_sessions"), "[]");
  EXPECT_EQ(call("rendering_history", {{"sessionId", "night"}}), "[]");

  sign_in_as("ua", "a@example.com");
  auto history = json::parse(call("rendering_history", {{"sessionId", "night"}}));
  ASSERT_EQ(history.as_array().size(), 1u);
  EXPECT_EQ(history.at(0).at("prompt"), json::value("야경"));
  EXPECT_FALSE(call("rendering_image", {{"id", history.at(0).at("id")}}).starts_with("ERR:"));
}

}  // namespace
}  // namespace vq
