// Two people on one machine, end to end through the dispatcher on the fake
// back end: what the core keeps of one account's data (the recent-projects
// rows and their pictures, version thumbnails, cached artifacts and viewer
// envelopes) is answered to that account alone, stays on disk for its next
// sign-in, and a command under way at a switch keeps nothing for the next.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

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
      "'2026-02-01T00:00:00.000Z')");
  EXPECT_EQ(recent_ids(), std::set<std::string>{});
  for (const char* user : {"ua", "ub"}) {
    sign_in_as(user, std::string(user) + "@example.com");
    EXPECT_EQ(recent_ids(), std::set<std::string>{}) << user;
    EXPECT_EQ(call("projects_open", {{"id", "workshare:old"}}), "ERR:최근 파일을 찾을 수 없습니다") << user;
  }
}

}  // namespace
}  // namespace vq
