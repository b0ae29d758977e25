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

// Rows written before rows had accounts show to no one: signed out, or
// signed in as anyone.
TEST_F(TwoAccounts, ARowOfNoAccountShowsToNoOne) {
  sql("INSERT INTO workshare_recent_projects (id, name, updated_at) VALUES ('old', '예전', "
      "'2026-02-01T00:00:00.000Z');"
      "INSERT INTO render_sessions (id, title, created_at, updated_at) VALUES ('rs', '예전 세션', 'c', 'u');"
      "INSERT INTO render_history (id, session_id, prompt, image_path, created_at) VALUES ('rn', 'rs', '예전 렌더', "
      "'/rn.png', '2026-02-02T00:00:00.000Z');"
      "INSERT INTO prompt_templates (id, name, prompt, created_at, updated_at) VALUES ('rt', '예전 템플릿', 'p', "
      "'c', 'u')");
  // The files of an earlier start: the node's picture and a capture named by its id alone.
  const auto images = env.studio_dir() / "rendering-images";
  const auto captures = env.studio_dir() / "critic-captures";
  test::write_text(images / "rn.png", test::png_bytes(test::Raster::gradient(6, 4)));
  test::write_text(captures / "cmp-old.png", "old capture");
  EXPECT_EQ(recent_ids(), std::set<std::string>{});
  for (const char* user : {"ua", "ub"}) {
    SCOPED_TRACE(user);
    sign_in_as(user, std::string(user) + "@example.com");
    EXPECT_EQ(recent_ids(), std::set<std::string>{});
    EXPECT_EQ(call("projects_open", {{"id", "workshare:old"}}), "ERR:최근 파일을 찾을 수 없습니다");
    EXPECT_EQ(call("projects_open", {{"id", "render:rn"}}), "ERR:최근 파일을 찾을 수 없습니다");
    EXPECT_EQ(call("rendering_sessions"), "[]");
    EXPECT_EQ(call("rendering_history", {{"sessionId", "rs"}}), "[]");
    EXPECT_EQ(call("prompt_templates_list"), "[]");
    EXPECT_EQ(call("rendering_image", {{"id", "rn"}}), "ERR:렌더 히스토리를 찾을 수 없습니다");
    EXPECT_EQ(call("critic_capture_read", {{"id", "cmp-old"}}), "null");
    // An account's prune and delete leave them on disk.
    EXPECT_EQ(call("critic_capture_prune", {{"keep", json::array{}}}), "0");
    EXPECT_EQ(call("rendering_delete", {{"id", "rn"}}), "null");
  }
  EXPECT_EQ(test::read_text(captures / "cmp-old.png"), "old capture");
  EXPECT_TRUE(std::filesystem::exists(images / "rn.png"));
  auto count = [this](const std::string& table) {
    auto read = [table](Connection& conn) {
      auto st = conn.prepare("SELECT count(*) FROM " + table + " WHERE account = ''");
      st.step();
      return st.int64(0);
    };
    return app.run(db->run(read));
  };
  for (const char* table : {"render_sessions", "render_history", "prompt_templates"}) EXPECT_EQ(count(table), 1) << table;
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
