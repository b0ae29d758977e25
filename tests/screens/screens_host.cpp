// Takes one screenshot of every screen of the real studio: a private X
// server, temporary data folders, the fake back end (the page signs in
// against it), a simulated AutoCAD plug-in on the loopback WebSocket and fake
// Program Files folders holding a few CAD programs and plug-ins.
// The page script (screens.js) opens each screen and reports when it is
// drawn; this program saves the window as <screen>-<width>x<height>.png once
// the window shows that frame and presses F8 for the next, walking every
// size in one studio. It starts as the last account of the machine while the
// back end cannot be reached (a scene of its own at every size, on F9; it
// needs the session's Secret Service, scripts/with-session.sh), then the back
// end answers. Exits 1 when a screen reports a problem.
// Usage: screens_host <velqor-studio> <screens.js> <out-dir> [<width>x<height>]
// With a size it takes only the screenshots of that size.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_program_files.hpp"
#include "support/fake_reg.hpp"
#include "support/fake_workshare.hpp"
#include "support/image_fixtures.hpp"
#include "support/model_answers.hpp"
#include "support/sim_cad_plugin.hpp"
#include "support/temp_env.hpp"
#include "support/xvfb.hpp"
#include "support/zip_builder.hpp"
#include "x_client.hpp"
#include "api/client.hpp"
#include "app/account.hpp"
#include "app/shell/config.hpp"
#include "auth/service.hpp"
#include "platform/credential_store.hpp"
#include "util/crypto.hpp"
#include "util/gzip.hpp"
#include "util/json.hpp"
#include "workshare/graph.hpp"

using namespace vq;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Both the list of sizes the run walks, in this order, and the list of sizes the optional argument
// may name. Each size repeats the whole walk over the page's steps, so an extra entry costs a full
// round.
const std::pair<int, int> kSizes[] = {{1280, 800}, {1600, 1000}};

// An absent file is an ordinary result here, not an error: wait_report polls through this function
// from before the page script has written its first report. The existence check comes first so
// that no read is tried on a path that is not there yet.
std::optional<json::value> read_json(const stdfs::path& p) {
  if (!stdfs::exists(p)) return std::nullopt;
  return json::try_parse(test::read_text(p));
}

// Answers of the back end that wait while the page's step of that name is
// under way, so that its screenshot shows them on their way whatever the
// machine's speed; let go when the screenshot is taken.
class Holds {
 public:
  // Blocks the calling handler for as long as `step` is the current step and the run is not over.
  // With "community-upload" current, the video upload waits here until end() clears the name; the
  // same request made during another step goes straight through.
  void pass(const std::string& step) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return current_ != step || over_; });
  }
  // A snapshot that does not block. The step may change as soon as the lock is released, so a
  // caller should decide once per call and keep to that decision, as the query-layers handler
  // does.
  bool during(const std::string& step) {
    std::lock_guard l(m_);
    return current_ == step;
  }
  // Wakes nobody, because a new name gives no waiter a reason to go on: waiters are let go by
  // end() or finish(). It has to run before the key press that starts the step, or the step's
  // first requests would find the old name and slip through.
  void begin(std::string step) {
    std::lock_guard l(m_);
    current_ = std::move(step);
  }
  // The name is cleared under the lock before the wake-up, so each waiter that tests its condition
  // again finds it true. All are woken because several requests can be held by the same step.
  void end() {
    std::lock_guard l(m_);
    current_.clear();
    cv_.notify_all();
  }
  // The run is over: nothing waits any longer.
  void finish() {
    // The flag is not set back anywhere, so after this call pass() returns at once even if begin()
    // names the same step again.
    std::lock_guard l(m_);
    over_ = true;
    cv_.notify_all();
  }

 private:
  // Guards both the step name and the over flag; the run's thread writes them while back end and
  // plug-in handlers read them.
  std::mutex m_;
  std::condition_variable cv_;
  // Empty between steps. The names come from the page script, so the literals given to pass() and
  // during() have to match that script's spelling exactly.
  std::string current_;
  bool over_ = false;
};

// Handlers that wait keep their own share of `holds`, so it lives at least as long as they do.
// Most replies are built once, here; a lambda is used where the reply depends on the request or
// has to wait.
void route_backend(test::FakeBackend& backend, const std::shared_ptr<Holds>& holds) {
  backend.route("POST", "/analytics/events/batch", test::FakeResponse::empty(204));
  json::object user{{"id", "u1"}, {"email", "user@example.com"}, {"name", "김설계"}};
  // The same pair as the refresh route of keep_offline_account hands out, so the two ways into a
  // session end with equal tokens.
  json::object tokens{{"accessToken", "acc-1"}, {"refreshToken", "ref-1"}, {"expiresIn", 3600}};
  // admin@example.com signs in with the administrator role.
  backend.route("POST", "/auth/login", [user, tokens](const test::RecordedRequest& r) {
    // The captured user is const inside this lambda, so the administrator's fields go onto a copy
    // made for this request. The next sign-in starts from the plain user again.
    auto who = user;
    auto body = r.json();
    // A null pointer when the body has no such field; that case, and an e-mail that is not a
    // string, falls through to the plain user. The password is not looked at.
    auto* email = body.as_object().if_contains("email");
    if (email && email->is_string() && email->get_string() == "admin@example.com") {
      who["email"] = "admin@example.com";
      who["name"] = "운영 관리자";
      who["role"] = "admin";
    }
    return test::FakeResponse::json(200, json::object{{"user", who}, {"tokens", tokens}});
  });
  backend.route("POST", "/auth/logout", test::FakeResponse::empty(204));
  // The community board: one page of posts, one post with a drawing and an
  // attachment, and its English translation.
  json::array posts;
  // Columns: id, board, title, likes, comments. The first row is also the base of the single-post
  // reply below, so reordering the rows changes which post that reply describes.
  const std::vector<std::tuple<const char*, const char*, const char*, int, int>> rows = {
      {"p1", "autocad", "도면 레이어 정리 스크립트 공유합니다", 24, 6},
      {"p2", "revit", "Revit 패밀리 파라미터가 사라지는 문제", 11, 9},
      {"p3", "free", "이번 주 공모전 마감 일정 정리", 8, 2},
      {"p4", "rhino", "Grasshopper로 파사드 패널 나누기", 31, 12},
      {"p5", "jobs", "[채용] 인테리어 설계 보조 (경력 1년 이상)", 3, 0},
      {"p6", "sketchup", "SketchUp 재질이 렌더링에서 깨질 때", 5, 4},
  };
  for (const auto& [id, board, title, likes, comments] : rows)
    posts.push_back(json::object{{"id", id},
                                 {"boardId", board},
                                 {"title", title},
                                 {"author", json::object{{"nickname", "도면왕"}}},
                                 {"createdAt", "2026-12-10T09:30:00Z"},
                                 {"likeCount", likes},
                                 {"commentCount", comments}});
  // The total is written out by hand and equals the six rows above; a row added there needs a new
  // number here.
  backend.route("GET", "/community/posts", test::FakeResponse::json(200, json::object{{"items", posts}, {"total", 6}}));
  // A copy of the first list entry, so id, title and counts agree between the list and the opened
  // post. The list was handed to its route above, so the fields added here stay out of it.
  json::object post = posts[0].as_object();
  // The signed-in user's own post, so the view offers "수정".
  post["author"] = json::object{{"id", "u1"}, {"nickname", "도면왕"}};
  post["tags"] = json::array{"AutoLISP", "레이어"};
  post["cadCategory"] = "autocad";
  post["body"] =
      "레이어 이름을 사무소 표준으로 바꾸는 스크립트입니다.\n\n1. 도면을 열고 스크립트를 실행합니다.\n"
      "2. 바뀐 레이어 목록이 명령 창에 나옵니다.\n\n잘못 바뀐 이름이 있으면 댓글로 알려 주세요.";
  // A picture the core can size: an SVG one would be dropped by the picture rule.
  post["imageUrl"] = "data:image/png;base64," + base64::encode(test::png_bytes(test::Raster::gradient(360, 200)));
  post["attachments"] = json::array{
      json::object{{"type", "file"}, {"url", "/files/layer-rename.lsp"}, {"label", "layer-rename.lsp"}}};
  backend.route("GET", "/community/posts/p1", test::FakeResponse::json(200, post));
  backend.route("POST", "/community/posts/p1/translations",
                test::FakeResponse::json(200, json::object{{"title", "Sharing a script that tidies drawing layers"},
                                                           {"body", "This script renames layers to the office "
                                                                    "standard.\n\nReport wrong names in the comments."}}));
  // Uploads from the post editor: the picture is answered at once, the video
  // once the editor is seen while it is still on its way.
  backend.route("POST", "/community/uploads/images",
                test::FakeResponse::json(201, json::object{{"id", "m1"}, {"url", "/uploads/community/night-view.jpg"}}));
  // Answered from a lambda rather than a fixed reply because it may have to block: during
  // "community-upload" the response is built after the screenshot, at other times at once.
  backend.route("POST", "/community/uploads/videos", [holds](const test::RecordedRequest&) {
    holds->pass("community-upload");
    return test::FakeResponse::json(201, json::object{{"id", "m2"}, {"url", "/uploads/community/walkthrough.mp4"}});
  });
  // The signed-in account: profile, settings, benefit notices, friends,
  // usage, subscription, top-up packages, and the feedback endpoint.
  backend.route("GET", "/users/me",
                test::FakeResponse::json(200, json::object{{"id", "u1"},
                                                           {"email", "user@example.com"},
                                                           {"name", "김설계"},
                                                           {"role", "user"},
                                                           {"createdAt", "2026-03-02T10:00:00Z"}}));
  backend.route("GET", "/users/me/settings",
                test::FakeResponse::json(200, json::object{{"notificationsEnabled", true},
                                                           {"communityEmailEnabled", false}}));
  // Merges the patch into fresh defaults and keeps nothing. A patch that turns
  // communityEmailEnabled on is answered with both settings true, yet a later GET reports that one
  // as false again.
  backend.route("PATCH", "/users/me/settings", [](const test::RecordedRequest& r) {
    json::object settings{{"notificationsEnabled", true}, {"communityEmailEnabled", false}};
    auto patch = r.json();
    // Keys of the patch replace defaults of the same name, and unknown keys are added, so the
    // reply echoes whatever was sent.
    for (const auto& [k, v] : patch.as_object()) settings[k] = v;
    return test::FakeResponse::json(200, settings);
  });
  json::array notices{
      json::object{{"id", "6f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"},
                   {"title", "가입 축하 크레딧 200이 지급되었습니다"},
                   {"body", "렌더링과 에이전트 작업에 사용할 수 있습니다."},
                   {"createdAt", "2026-12-11T08:00:00Z"},
                   {"read", false}},
      json::object{{"id", "7a2c3d4e-6f70-4b8c-9dae-1f2a3b4c5d6e"},
                   {"title", "연말 구독 20% 할인"},
                   {"body", "12월 31일까지 스튜디오 요금제를 할인된 가격으로 시작하세요."},
                   {"createdAt", "2026-12-08T09:00:00Z"},
                   {"read", true}}};
  backend.route("GET", "/users/me/notifications", test::FakeResponse::json(200, json::object{{"items", notices}}));
  backend.route("PATCH", "/users/me/notifications/*/read", test::FakeResponse::empty(204));
  // Does not collide with the pattern above: that one needs a segment between "notifications" and
  // a final "read", while this path goes straight on to "read-all".
  backend.route("PATCH", "/users/me/notifications/read-all", test::FakeResponse::empty(204));
  backend.route("GET", "/users/me/friends",
                test::FakeResponse::json(200, json::object{{"items", json::array{
                    json::object{{"id", "f1"}, {"name", "이도면"}, {"email", "lee@example.com"}},
                    json::object{{"id", "f2"}, {"name", "박투시"}, {"email", "park@example.com"}}}}}));
  // The reply repeats the number of days asked for, taken from behind the first '=' of the query:
  // "days=30" has it at index 4, so the text from index 5 gives 30. The first parameter must
  // therefore be numeric. The totals are the sums of the two daily rows: 5 + 7 = 12 renders and 80
  // + 104 = 184 credits.
  backend.route("GET", "/usage/me", [](const test::RecordedRequest& r) {
    return test::FakeResponse::json(
        200, json::object{{"days", std::stoi(r.query.substr(r.query.find('=') + 1))},
                          {"totalCredits", 184},
                          {"renders", 12},
                          {"requests", 37},
                          {"daily", json::array{json::object{{"date", "2026-12-11"}, {"renders", 5}, {"credits", 80}},
                                                json::object{{"date", "2026-12-12"}, {"renders", 7}, {"credits", 104}}}}});
  });
  backend.route("GET", "/subscriptions/me",
                test::FakeResponse::json(200, json::object{{"tier", "studio"},
                                                           {"status", "active"},
                                                           {"billingCycle", "monthly"},
                                                           {"currentPeriodEnd", "2027-01-02T00:00:00Z"},
                                                           {"cancelAtPeriodEnd", false}}));
  backend.route("GET", "/credits/topups/packages",
                test::FakeResponse::json(200, json::object{{"items", json::array{
                    json::object{{"id", "render-credits-500"}, {"name", "렌더 크레딧 500"}, {"credits", 500}, {"price", 9900}, {"currency", "KRW"}},
                    json::object{{"id", "render-credits-2000"}, {"name", "렌더 크레딧 2000"}, {"credits", 2000}, {"price", 34900}, {"currency", "KRW"}},
                    json::object{{"id", "render-credits-6000"}, {"name", "렌더 크레딧 6000"}, {"credits", 6000}, {"price", 89900}, {"currency", "KRW"}}}}}));
  // The unified total is the sum of its three parts, 1000 + 200 + 50 = 1250, so a changed part
  // needs a changed total.
  backend.route("GET", "/credits/balance",
                test::FakeResponse::json(200, json::object{{"unified", json::object{{"total", 1250},
                                                                                    {"subscription", 1000},
                                                                                    {"purchased", 200},
                                                                                    {"contribution", 50}}},
                                                           {"balance", 0}}));
  backend.route("POST", "/feedback", test::FakeResponse::json(201, json::object{{"id", "fb-1"}}));
  // The plug-in packages on offer at 1.4.1: AutoCAD 2024 and 2025, and a
  // Revit package that serves 2025 only (2024's install fails on it).
  const auto revit_package = test::build_zip(
      {test::ZipEntry::file("revit-2025/Velqor.Revit.addin", "<AddIn>\n  <Assembly>VELQOR\\Velqor.Revit.dll</Assembly>\n</AddIn>\n"),
       test::ZipEntry::file("revit-2025/VELQOR/Velqor.Revit.dll", "dll")});
  // Makes one manifest entry. The platform serves both as plug-in id and as the host of its single
  // target, so it is copied, while the arguments used once are moved.
  const auto package = [](std::string platform, std::string artifact, std::string checksum, json::array versions) {
    return json::object{{"pluginId", platform},
                        {"pluginVersion", "1.4.1"},
                        {"artifactId", std::move(artifact)},
                        {"checksumSha256", std::move(checksum)},
                        {"supportedCadTargets",
                         json::array{json::object{{"host", platform}, {"versions", std::move(versions)}}}}};
  };
  // The second entry's checksum is computed from the very bytes the artifact route below serves,
  // so the two keep agreeing when the contents of the package change.
  backend.route("GET", "/plugins/manifest",
                test::FakeResponse::json(
                    200, json::object{{"items", json::array{package("autocad", "autocad-1.4.1", std::string(64, '0'),
                                                                    json::array{"2024", "2025"}),
                                                            package("revit", "revit-1.4.1", crypto::sha256_hex(revit_package),
                                                                    json::array{"2025"})}}}));
  backend.route("GET", "/plugins/artifacts/revit-1.4.1",
                test::FakeResponse::text(200, revit_package, "application/zip"));
  // Skills on offer: one for both clients, one for Codex only.
  const auto skill = [](std::string id, std::string version, json::array clients) {
    // The id also gives the install folder and, with "-a" behind it, the artifact id, so it is
    // copied each time instead of moved.
    return json::object{{"skillId", id},          {"skillVersion", std::move(version)},
                        {"artifactId", id + "-a"}, {"checksumSha256", std::string(64, '0')},
                        {"signature", ""},         {"targetClients", std::move(clients)},
                        {"installDirName", id},    {"minDesktopVersion", nullptr}};
  };
  // The first skill is offered at 1.2.0, while add_cad_programs leaves a marker of 1.1.0 for it in
  // the home folder, so an installed skill older than the offer exists. Both places have to move
  // together to keep that state.
  backend.route("GET", "/skills/manifest",
                test::FakeResponse::json(
                    200, json::object{{"items", json::array{skill("velqor-cad", "1.2.0", json::array{"claude-code", "codex"}),
                                                            skill("velqor-render", "0.9.1", json::array{"codex"})}}}));
  // The critic chat of the rendering screen: a streamed answer in a few
  // parts, or the quick review whole. Each agent run: one tool call, then the reply.
  auto turn = std::make_shared<std::atomic<int>>(0);
  // The order of the tests matters: critic chats first, then the classify request, then the two
  // alternating agent answers. The first two return before the turn counter is touched, so they
  // cannot upset the alternation.
  backend.route("POST", "/ai-proxy/chat", [turn](const test::RecordedRequest& r) {
    auto body = r.json();
    // The object test has to come first, since the feature is read from the body as an object. A
    // missing feature reads as an empty string and so is not a critic chat.
    if (body.is_object() && json::get_string(body.as_object(), "feature").value_or("") == "critic") {
      const std::vector<std::string> parts = {
          "두 이미지 중 첫 번째가 더 자연스럽습니다. ",
          "창 너머 빛이 바닥에 길게 떨어져 오후의 분위기가 살아 있고, ",
          "재질의 반사도 과하지 않습니다.\n\n두 번째 이미지는 창틀 디테일이 선명하지만 ",
          "하늘이 밝아 실내가 어둡게 보입니다. 노출을 한 단계 올려 보세요."};
      // Wraps a piece of text in the nested reply shape; the streamed chunks and the whole answer
      // share it, so the page meets one format either way.
      auto part = [](const std::string& text) {
        return json::object{{"candidates", json::array{json::object{
                                               {"content", json::object{{"parts", json::array{json::object{{"text", text}}}}}}}}}};
      };
      // A stream needs the field to be the boolean true; any other value, or no field, gets the
      // whole answer. The presence test guards `at`, which throws on a missing key.
      if (body.as_object().contains("stream") && body.at("stream") == json::value(true))
        return test::FakeResponse::sse([parts, part](test::StreamWriter& w) {
          // Each part is an event of its own, closed by the blank line that server-sent events
          // need, with a 150 ms pause after it, so four parts take about 0.6 s. When a send or a
          // pause reports false the stream stops without its closing event.
          for (const auto& p : parts) {
            if (!w.send("data: " + json::write(part(p)) + "\n\n") || !w.sleep(std::chrono::milliseconds(150))) return;
          }
          w.send("data: [DONE]\n\n");
        });
      return test::FakeResponse::json(200, part("첫 번째 이미지가 가장 완성도가 높습니다. 빛과 재질이 자연스럽습니다."));
    }
    // A request to classify the drawing: the canvas action at once.
    if (json::write(body).find("도면 전체를 자동 분류해줘") != std::string::npos)
      return test::FakeResponse::json(
          200, test::tool_call_answer("c3", "respond",
                                      {{"reply", "레이어 이름의 건축 용어로 도면을 카드 3개로 나눴습니다."},
                                       {"actions", json::array{json::object{{"op", "classify"}, {"maxGroups", 3}}}}}));
    // Even turns ask for a tool and odd ones reply: count 0 gives query-layers, 1 the reply, 2
    // query-layers again. This counts on two requests for each agent run; a run that stopped after
    // one would make the next begin with the reply. The counter is atomic because handlers may
    // overlap.
    bool tool = (*turn)++ % 2 == 0;
    auto answer = tool ? test::tool_call_answer("c1", "query-layers", {})
                       : test::tool_call_answer("c2", "respond", {{"reply", "도면에 레이어가 2개 있습니다: A-WALL, A-DOOR."}});
    return test::FakeResponse::json(200, answer);
  });
}

// Builds one node of the version graph. The order of `parents` matters: the first becomes
// parentVersionId and the others go into the metadata. For {"v2", "v3"} the parent is v2 and
// parentNodeIds holds just v3.
json::object version(std::string id, std::string title, std::string at, std::vector<std::string> meshes,
                     std::vector<std::string> parents = {}, bool merge = false) {
  json::array artifacts;
  for (auto& m : meshes) artifacts.emplace_back(json::object{{"kind", "mesh_bundle"}, {"id", m}});
  json::array more;
  // Starts at 1 because the first parent has a field of its own. With no parents the condition 1 <
  // 0 fails at once, and the metadata still gets an empty array.
  for (std::size_t i = 1; i < parents.size(); ++i) more.emplace_back(parents[i]);
  json::object v{{"id", id}, {"title", title}, {"createdAt", at}, {"artifacts", std::move(artifacts)}};
  // A root version leaves the field out altogether instead of sending null or an empty id.
  if (!parents.empty()) v["parentVersionId"] = parents[0];
  v["metadata"] = json::object{{"nodeKind", merge ? "merge" : "received"}, {"parentNodeIds", std::move(more)}};
  return v;
}

// Cloud projects of the signed-in user; one carries an inline picture and a
// version graph with a merge, one of whose versions has a stored picture.
// `account`: the key the signed-in user's pictures are kept under.
void add_projects(test::FakeWorkshare& workshare, const stdfs::path& studio_dir, const std::string& account) {
  auto picture = test::png_bytes(test::Raster::gradient(96, 72));
  workshare.add({{"id", "proj-site"},
                 {"name", "판교 오피스 신축"},
                 {"updatedAt", "2026-01-04T08:30:00.000Z"},
                 {"thumbnailUrl", "data:image/png;base64," + base64::encode(picture)}});
  workshare.add({{"id", "proj-facade"}, {"name", "입면 스터디 B안"}, {"updatedAt", "2026-01-02T14:10:00.000Z"}});
  workshare.add({{"id", "proj-lib"}, {"name", "모델링 라이브러리"}, {"updatedAt", "2026-01-01T00:00:00.000Z"}});
  // A diamond: v1 is the root, v2 and v3 both come from it, and v4 merges them. The merge carries
  // no mesh of its own. The mesh ids m2 and m3 are the ones add_artifacts serves for download.
  json::array versions{version("v1", "기본 매스", "2026-01-01T09:00:00.000Z", {"m1"}),
                       version("v2", "코어 수정", "2026-01-02T09:00:00.000Z", {"m2"}, {"v1"}),
                       version("v3", "입면 패턴", "2026-01-02T11:00:00.000Z", {"m3"}, {"v1"}),
                       version("v4", "통합", "2026-01-03T09:00:00.000Z", {}, {"v2", "v3"}, true)};
  // The third version also carries its native file.
  versions[2].as_object()["artifacts"].as_array().emplace_back(
      json::object{{"kind", "native_sidecar"}, {"id", "n3"}, {"platform", "autocad"}, {"fileName", "입면 패턴.dwg"}});
  workshare.set_graph("proj-site",
                      json::object{{"models", json::array{json::object{{"id", "model-main"}, {"versions", versions}}}}});
  workshare.add_record("proj-site", "phase-lanes",
                       {{"name", "기본 설계"}, {"order", 1}, {"color", "#e0f2fe"}, {"x", 0}, {"y", 292},
                        {"width", 1150}, {"height", 310}});
  workshare.add_record("proj-site", "canvas-shapes",
                       {{"kind", "text"}, {"x", 600}, {"y", 330}, {"width", 200}, {"height", 80},
                        {"body", "구조 검토 필요"}, {"color", "#b45309"}});
  workshare.add_record("proj-site", "canvas-shapes",
                       {{"kind", "arrow"}, {"x", 560}, {"y", 400}, {"x2", 640}, {"y2", 460}, {"color", "#ef4444"}});
  // Members are named by record id, so the ids here must match those of the notify-cards added
  // below. The second group is left without members and without a comment, which gives the screen
  // an empty group to draw.
  workshare.add_record("proj-site", "canvas-groups",
                       {{"id", "grp-core"}, {"projectId", "proj-site"}, {"name", "A동 코어 검토"}, {"color", "teal"},
                        {"memberIds", json::array{"note-1", "note-2", "note-3"}},
                        {"comment", "계단실과 EV 위치 확정 전까지 함께 움직입니다.\n구조팀 확인 필요"},
                        {"author", "김철수"}, {"updatedAt", "2026-01-04T09:30:00.000Z"}});
  workshare.add_record("proj-site", "canvas-groups",
                       {{"id", "grp-facade"}, {"projectId", "proj-site"}, {"name", "남측 입면 패턴"},
                        {"color", "orange"}, {"memberIds", json::array{}}, {"comment", ""},
                        {"author", "이영희"}, {"updatedAt", "2026-01-03T15:10:00.000Z"}});
  // Shared notes: three in the core group (one with a picture, one whose
  // stored picture cannot be fetched) and one on its own.
  auto sketch = test::png_bytes(test::Raster::gradient(160, 90));
  workshare.add_record("proj-site", "notify-cards",
                       {{"id", "note-1"}, {"projectId", "proj-site"}, {"text", "계단실 폭 1.4 m 확보\n피난 동선 확인"},
                        {"position", json::object{{"x", 40}, {"y", 70}}}, {"widthPx", 240}, {"heightPx", 190},
                        {"color", "yellow"}, {"imageDataUrl", "data:image/png;base64," + base64::encode(sketch)},
                        {"author", "김철수"}, {"updatedAt", "2026-01-05T09:10:00.000Z"}});
  workshare.add_record("proj-site", "notify-cards",
                       {{"id", "note-2"}, {"projectId", "proj-site"}, {"text", "EV 위치 변경 검토\n구조팀 회신 대기"},
                        {"position", json::object{{"x", 310}, {"y", 70}}}, {"widthPx", 208}, {"heightPx", 132},
                        {"color", "pink"}, {"author", "이영희"}, {"updatedAt", "2026-01-05T10:40:00.000Z"}});
  workshare.add_record("proj-site", "notify-cards",
                       {{"id", "note-3"}, {"projectId", "proj-site"}, {"text", "코어 벽 두께 현장 사진"},
                        {"position", json::object{{"x", 310}, {"y", 230}}}, {"widthPx", 208}, {"heightPx", 150},
                        {"color", "green"}, {"images", json::array{json::object{{"artifactId", "img-missing"}}}},
                        {"author", "박민수"}, {"updatedAt", "2026-01-04T17:00:00.000Z"}});
  workshare.add_record("proj-site", "notify-cards",
                       {{"id", "note-4"}, {"projectId", "proj-site"}, {"text", "남측 입면 루버 간격 600 → 750"},
                        {"position", json::object{{"x", 600}, {"y", 90}}}, {"widthPx", 220}, {"heightPx", 132},
                        {"color", "blue"}, {"author", "김철수"}, {"updatedAt", "2026-01-03T08:00:00.000Z"}});
  // A picture whose header reads but whose data does not: the core refuses it.
  auto broken = test::png_bytes(test::Raster::gradient(160, 90));
  // Keeps the first 60 bytes and the last 20. A PNG's signature and header chunk take 33 bytes and
  // its end chunk 12, so both survive and the damage falls in between. The picture has to be
  // longer than 80 bytes for the range to be valid.
  std::fill(broken.begin() + 60, broken.end() - 20, '\x5a');
  workshare.add_record("proj-site", "notify-cards",
                       {{"id", "note-5"}, {"projectId", "proj-site"}, {"text", "외벽 마감 샘플 사진"},
                        {"position", json::object{{"x", 600}, {"y", 250}}}, {"widthPx", 220}, {"heightPx", 150},
                        {"color", "teal"}, {"imageDataUrl", "data:image/png;base64," + base64::encode(broken)},
                        {"author", "이영희"}, {"updatedAt", "2026-01-02T08:00:00.000Z"}});
  // The merge lists the layers of both its sources, 3 from the walls and 2 from the glazing, and
  // names those sources by group id behind the prefix "layer-group:". Renaming a group means
  // changing the merge and the canvas group as well.
  auto layer_payload = json::parse(R"({"schemaVersion":2,"groups":[
      {"id":"walls","name":"벽체","color":"teal","posX":24.0,"posY":60.0,"layerNames":["A-WALL","A-WALL-FIRE","A-WALL-PRTN"]},
      {"id":"glazing","name":"창호","color":"blue","posX":284.0,"posY":60.0,"layerNames":["A-GLAZ","A-DOOR"]},
      {"id":"cores","name":"코어","color":"violet","posX":24.0,"posY":300.0,"layerNames":["A-CORE","S-COLS"]}],
    "view":{"x":20.0,"y":10.0,"zoom":1.0},
    "merges":[{"id":"envelope","name":"외피","color":"orange","posX":560.0,"posY":60.0,
      "layerNames":["A-WALL","A-WALL-FIRE","A-WALL-PRTN","A-GLAZ","A-DOOR"],"sourceItemIds":["layer-group:walls","layer-group:glazing"]}],
    "canvasGroups":[{"id":"frame-1","name":"1차 검토","color":"pink","memberIds":["layer-group:walls","layer-group:glazing"]}],
    "notes":[{"id":"note-1","body":"방화벽 레이어는 구조팀 확인 후 확정","posX":300.0,"posY":320.0,"width":208.0,"height":132.0,"color":"yellow"}]})");
  workshare.add_record("proj-site", "layer-sessions",
                       {{"id", "ls-1"}, {"projectId", "proj-site"}, {"platform", "autocad"}, {"name", "1층 평면 레이어"},
                        {"documentName", "판교 오피스_평면.dwg"}, {"payload", layer_payload},
                        {"updatedAt", "2026-01-05T11:20:00.000Z"}});
  // The counterpart of the session above: no groups, no document name, just a stored view, so the
  // list also holds an empty session of another platform.
  workshare.add_record("proj-site", "layer-sessions",
                       {{"id", "ls-2"}, {"projectId", "proj-site"}, {"platform", "revit"}, {"name", "구조 모델 뷰"},
                        {"payload", json::parse(R"({"schemaVersion":2,"groups":[],"view":{"x":40.0,"y":40.0,"zoom":1.0}})")},
                        {"updatedAt", "2026-01-04T16:00:00.000Z"}});
  // The id that comes back is what makes the next record a reply, so the comment has to be added
  // before its answer.
  auto first = workshare.add_record(
      "proj-site", "comments",
      {{"body", "코어 위치가 바뀌었습니다. 확인 부탁드립니다."}, {"versionId", "v2"}, {"anchorKind", "node"},
       {"author", json::object{{"name", "김철수"}}}, {"createdAt", "2026-01-02T10:00:00.000Z"}, {"resolved", false}});
  workshare.add_record("proj-site", "comments",
                       {{"body", "확인했습니다."}, {"parentCommentId", first},
                        {"author", json::object{{"name", "이영희"}}}, {"createdAt", "2026-01-02T11:00:00.000Z"},
                        {"resolved", true}});
  // The picture is put straight into the studio's data folder, where a version's stored thumbnail
  // lives, instead of being offered by the back end. It is a text file holding a data URL, not raw
  // JPEG bytes.
  auto dir = studio_dir / "workshare-thumbs";
  stdfs::create_directories(dir);
  auto stored = test::jpeg_bytes(test::Raster::gradient(160, 120));
  // The file name is derived from the account and from the version's id together with its mesh
  // ids. "v2" and {"m2"} must stay equal to the version in the graph above, or the stored picture
  // belongs to no version.
  test::write_text(workshare::thumb_file(dir, AccountHandle(Account{1, account}, nullptr),
                                         workshare::thumbnail_version_key("v2", {"m2"})),
                   "data:image/jpeg;base64," + base64::encode(stored));
}

// The mesh bundle of "입면 패턴" for the version viewer: walls, door swings
// (bulged arcs), round columns placed by instances and a floor mesh; gzip,
// as the back end stores bundles.
std::string facade_bundle() {
  // The JSON is put together as text. The opening bracket makes the string one character long, and
  // that length is how `add` and the instance loop tell the first element from later ones.
  std::string curves = "[";
  // Puts a comma before each curve but the first: while the string is still just "[" its size is 1
  // and no separator is added.
  auto add = [&](const std::string& c) { curves += (curves.size() > 1 ? "," : "") + c; };
  add(R"({"points":[0,0,0,24000,0,0,24000,15000,0,0,15000,0],"closed":true,"layerColor":{"r":30,"g":41,"b":59}})");
  add(R"({"points":[0,6000,0,9000,6000,0,9000,15000,0],"layerColor":{"r":30,"g":41,"b":59}})");
  add(R"({"points":[15000,0,0,15000,9000,0,24000,9000,0],"layerColor":{"r":30,"g":41,"b":59}})");
  // Four door swings, 5500 apart: x is 2000, 7500, 13000 and 18500, each 1200 wide. A bulge is the
  // tangent of a quarter of the arc's angle, so 0.4142, the tangent of 22.5 degrees, draws a
  // quarter circle.
  for (int i = 0; i < 4; ++i) {
    const int x = 2000 + i * 5500;
    add(R"({"points":[)" + std::to_string(x) + ",6000,0," + std::to_string(x + 1200) +
        R"(,6000,0],"bulges":[0.4142],"layerColor":{"r":234,"g":88,"b":12}})");
  }
  // A bulge of 1 is the tangent of 45 degrees and so stands for a half circle.
  add(R"({"points":[10000,11000,0,14000,11000,0],"bulges":[1],"closed":true,"layerColor":{"r":13,"g":148,"b":136}})");
  curves += "]";
  std::string instances = "[";
  // Fifteen columns, five along x from 3000 to 21000 and three along y from 3000 to 12000, all
  // inside the 24000 by 15000 floor. The matrix is written row by row, so the offsets are the
  // fourth and the eighth number.
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 3; ++j)
      instances += std::string(instances.size() > 1 ? "," : "") + R"({"definitionId":"column","transform":[1,0,0,)" +
                   std::to_string(3000 + i * 4500) + ",0,1,0," + std::to_string(3000 + j * 4500) + ",0,0,1,0,0,0,0,1]}";
  instances += "]";
  // The floor is four corners and two triangles, 0-1-2 and 0-2-3, sharing a diagonal. The column
  // is defined once as two half circles over a width of 600, which close to a circle of radius
  // 300; the instances refer to it by the name "column".
  std::string bundle = R"({"schemaVersion":"1","meshes":[{"id":"slab","vertices":[0,0,0,24000,0,0,24000,15000,0,0,15000,0],)"
                       R"("faces":[0,1,2,0,2,3]}],"curves":)" + curves + R"(,"definitions":{"column":{"curves":[)"
                       R"({"points":[-300,0,0,300,0,0],"bulges":[1,1],"closed":true,"layerColor":{"r":124,"g":58,"b":237}}]}},)"
                       R"("instances":)" + instances + "}";
  return gzip::compress(bundle);
}

// The mesh bundle of "코어 수정", which the send dialog brings into CAD.
void add_artifacts(test::FakeBackend& backend, const std::shared_ptr<Holds>& holds) {
  // m3 is the mesh id of the version "v3" in add_projects; the bundle is built and compressed
  // once, when the route is set up.
  backend.route("GET", "/send-mode/artifacts/m3/download",
                test::FakeResponse::text(200, facade_bundle(), "application/octet-stream"));
  // Unlike the bundle above, this one goes out as plain JSON with a file name in its header, so
  // the two downloads cover both forms. Its id belongs to the version "v2".
  backend.route("GET", "/send-mode/artifacts/m2/download",
                test::FakeResponse::text(200, R"({"meshes":[{"id":"core","sourceObjectIds":["w1"],"v":[0,0,0]}]})",
                                         "application/json")
                    .with_header("Content-Disposition", "attachment; filename=\"bundle.json\""));
  // A CAD selection published from the CAD screen: a new model and a committed version.
  backend.route("POST", "/send-mode/projects/*/models", test::FakeResponse::json(201, json::object{{"id", "model-new"}}));
  // Versions made by file drops get ids of their own, and their commit
  // answers with the version's title and metadata, as the back end does.
  struct Dropped {
    // Guards the map, which the create handler fills and the commit handler reads; both share one
    // instance through the pointer made below.
    std::mutex m;
    std::map<std::string, json::object> versions;
  };
  auto dropped = std::make_shared<Dropped>();
  // Two kinds of version arrive here. One without a fileDrop entry in its metadata gets the fixed
  // id and is not remembered; a dropped file gets an id of its own and is kept for its commit.
  backend.route("POST", "/send-mode/projects/*/versions", [dropped](const test::RecordedRequest& r) {
    auto body = r.json();
    auto& o = body.as_object();
    auto* meta = o.if_contains("metadata");
    if (!meta || !meta->is_object() || !meta->as_object().contains("fileDrop"))
      return test::FakeResponse::json(201, json::object{{"id", "v-received"}});
    std::lock_guard l(dropped->m);
    // Numbers come from the size of the map: the first drop is v-drop-1, the next v-drop-2. They
    // stay unique because no entry is removed and the size is read under the same lock as the
    // insert below.
    auto id = "v-drop-" + std::to_string(dropped->versions.size() + 1);
    // Stored with the status "committed" from the start, since the record is read by nothing but
    // the commit handler.
    dropped->versions[id] = {{"id", id}, {"title", o.at("title")}, {"status", "committed"}, {"metadata", *meta}};
    return test::FakeResponse::json(201, json::object{{"id", id}});
  });
  // A SketchUp file uploads once its card is seen uploading.
  backend.route("POST", "/send-mode/projects/*/versions/*/artifacts", [holds](const test::RecordedRequest& r) {
    // Looks for a form field whose entire value is this word: the blank line ends the part's
    // headers and the line break ends the value. A file name that merely contains the word does
    // not match, so uploads for other platforms are not held.
    if (r.body.find("\r\n\r\nsketchup\r\n") != std::string::npos) holds->pass("workshare-file-drop");
    return test::FakeResponse::json(201, json::object{{"id", "art-received"}});
  });
  backend.route("POST", "/send-mode/projects/*/versions/*/commit", [dropped](const test::RecordedRequest& r) {
    // /send-mode/projects/{project}/versions/{version}/commit
    auto end = r.path.rfind('/');
    // Cuts out the segment before the last one. For a path ending in "/versions/v-drop-1/commit",
    // `end` is the slash before "commit"; the search from end - 1 skips that slash and finds the
    // one before the id, which leaves "v-drop-1".
    auto start = r.path.rfind('/', end - 1) + 1;
    std::lock_guard l(dropped->m);
    auto found = dropped->versions.find(r.path.substr(start, end - start));
    // A version that was not made by a drop is not in the map and gets the general reply below.
    if (found != dropped->versions.end()) return test::FakeResponse::json(200, found->second);
    return test::FakeResponse::json(200, json::object{{"id", "v-received"}, {"status", "committed"}});
  });
}

// CAD files for the drop onto the version graph; the empty one is refused.
stdfs::path add_drop_files(const test::TempEnv& env) {
  auto dir = env.root() / "drops";
  test::write_text(dir / "1층 평면도.dwg", "AC1032 dropped drawing");
  test::write_text(dir / "구조 모델.rvt", "revit project");
  test::write_text(dir / "배치도.3dm", "3D Geometry File Format");
  test::write_text(dir / "외관 매스.skp", "SketchUp Model");
  test::write_text(dir / "빈 도면.dwg", "");
  // run() hands this folder to the page script in a line put before it, which is how the page
  // finds the files.
  return dir;
}

// Sharing of the site project: members with a pending invitation, guest
// links, activities, notifications and the answers to a question and to a
// difference summary.
void add_sharing(test::FakeBackend& backend) {
  auto person = [](std::string id, std::string name, std::string email, std::string role) {
    return json::object{{"userId", id}, {"name", name}, {"email", email}, {"role", role}};
  };
  // The first member has the id and the e-mail address the sign-in answers with, so the signed-in
  // user looks at the project as its owner.
  json::array members{person("u1", "김설계", "user@example.com", "owner"),
                      person("u2", "김철수", "chulsoo@example.com", "admin"),
                      person("u3", "이영희", "younghee@example.com", "editor")};
  // An invitation has no user id or name yet, just an address and a role, and so is kept apart
  // from the members.
  json::array invitations{json::object{{"id", "inv-1"}, {"email", "minsu.park@example.com"}, {"role", "viewer"},
                                       {"status", "pending"}, {"expiresAt", "2026-01-11T09:00:00.000Z"}}};
  backend.route("GET", "/send-mode/projects/*/members",
                test::FakeResponse::json(200, json::object{{"members", members}, {"invitations", invitations}}));
  // One live link and one revoked. The revoked one has neither an address nor an expiry, so the
  // page has to cope with both being absent.
  json::array links{
      json::object{{"id", "gl-1"}, {"url", "https://share.velqor.example/g/4fK9xQ2mTzL8"},
                   {"createdAt", "2026-01-03T10:00:00.000Z"}, {"expiresAt", "2026-02-03T10:00:00.000Z"}},
      json::object{{"id", "gl-2"}, {"createdAt", "2026-01-02T15:00:00.000Z"}, {"revokedAt", "2026-01-03T08:00:00.000Z"}}};
  // Sent as a bare array, while members, activities and notifications are wrapped in an object.
  backend.route("GET", "/send-mode/projects/*/guest-links", test::FakeResponse::json(200, links));
  auto activity = [](std::string id, std::string message, std::string who, std::string at) {
    return json::object{{"id", id}, {"message", message}, {"actor", json::object{{"name", who}}}, {"createdAt", at}};
  };
  // Newest first. The times are those of the matching records in add_projects: a4 has the time of
  // the merged version, a3 that of the reply, a2 and a1 those of v2 and v1. A change to one side
  // should be made on the other.
  json::array activities{activity("a4", "통합 버전을 만들었습니다.", "김설계", "2026-01-03T09:00:00.000Z"),
                         activity("a3", "코멘트에 답글을 남겼습니다.", "이영희", "2026-01-02T11:00:00.000Z"),
                         activity("a2", "코어 수정 버전을 올렸습니다.", "김철수", "2026-01-02T09:00:00.000Z"),
                         activity("a1", "프로젝트를 만들었습니다.", "김설계", "2026-01-01T09:00:00.000Z")};
  backend.route("GET", "/send-mode/projects/*/activities",
                test::FakeResponse::json(200, json::object{{"activities", activities}}));
  // Two unread and one read, newest first. The first alone has a title, so the list is drawn both
  // with and without one.
  json::array notifications{
      json::object{{"id", "n3"}, {"title", "새 코멘트"}, {"message", "김철수님이 코어 수정에 코멘트를 남겼습니다."},
                   {"createdAt", "2026-01-02T10:00:00.000Z"}, {"read", false}},
      json::object{{"id", "n2"}, {"message", "이영희님이 초대를 수락했습니다."}, {"createdAt", "2026-01-01T12:00:00.000Z"},
                   {"read", false}},
      json::object{{"id", "n1"}, {"message", "판교 오피스 신축 프로젝트에 초대되었습니다."},
                   {"createdAt", "2026-01-01T09:30:00.000Z"}, {"read", true}}};
  backend.route("GET", "/send-mode/notifications",
                test::FakeResponse::json(200, json::object{{"items", notifications}}));
  backend.route("POST", "/send-mode/projects/*/presence/cursor", test::FakeResponse::json(200, json::object{{"ok", true}}));
  backend.route("POST", "/send-mode/projects/*/ask",
                test::FakeResponse::json(200, json::object{{"answer", "코어 위치는 1월 2일 김철수님이 \"코어 수정\" 버전에서 "
                                                                      "바꿨습니다. 같은 날 이영희님이 확인했습니다."}}));
  backend.route("POST", "/send-mode/projects/*/diff-summary",
                test::FakeResponse::json(200, json::object{{"summary", "통합 버전은 코어 수정과 입면 패턴을 합쳤습니다. 코어가 "
                                                                       "북쪽으로 옮겨지고 외벽 패널 분할이 바뀌었습니다."}}));
}

// The administrator console's reads: overviews, Studio activity and the three
// monitors, in the shapes of the back end's replies.
void add_admin(test::FakeBackend& backend) {
  using test::FakeResponse;
  // The plan counts add up to the number of users: 1102 + 121 + 48 + 13 = 1284.
  backend.route("GET", "/admin/overview",
                FakeResponse::json(200, json::object{{"totalUsers", 1284},
                                                     {"activeUsers", 312},
                                                     {"newUsers", 47},
                                                     {"renders", 5630},
                                                     {"plans", json::object{{"free", 1102}, {"starter", 121},
                                                                            {"studio", 48}, {"pro", 13}}}}));
  backend.route("GET", "/admin/operations/overview",
                FakeResponse::json(200, json::object{{"openQuestions", 6}, {"failedRenders24h", 3},
                                                     {"queueDepth", 0}, {"lastDeploy", "2026-12-12T21:40:00Z"}}));
  backend.route("GET", "/admin/billing/overview",
                FakeResponse::json(200, json::object{{"monthlyRevenueKrw", 4830000}, {"activeSubscriptions", 182},
                                                     {"refundsThisMonth", 2}}));
  backend.route("GET", "/admin/storage/overview",
                FakeResponse::json(200, json::object{{"usedGb", 812.4}, {"quotaGb", 2048},
                                                     {"largestProject", "판교 오피스 신축"}}));
  json::array days;
  // Columns: day, active users, agent runs, tool calls. The loop below calls the third one
  // `sessions` but sends it as agentRuns.
  const std::vector<std::tuple<const char*, int, int, int>> day_rows = {
      {"2026-12-07", 96, 41, 220}, {"2026-12-08", 118, 52, 301}, {"2026-12-09", 104, 47, 268},
      {"2026-12-10", 131, 58, 342}, {"2026-12-11", 127, 55, 310}, {"2026-12-12", 88, 39, 190}};
  for (const auto& [day, users, sessions, tools] : day_rows)
    days.push_back(json::object{{"day", day}, {"activeUsers", users}, {"agentRuns", sessions}, {"toolCalls", tools}});
  // The reply speaks of a span of 30 days but carries the six rows above, so the screen shows a
  // range with days missing.
  backend.route("GET", "/admin/studio/activity", FakeResponse::json(200, json::object{{"days", 30}, {"byDay", days}}));
  json::array events;
  const std::vector<std::tuple<const char*, const char*, const char*, const char*>> event_rows = {
      {"2026-12-12T09:14:03Z", "auth", "login", "kim@example.com"},
      {"2026-12-12T09:20:41Z", "render", "render.create", "lee@example.com"},
      {"2026-12-12T10:02:17Z", "workshare", "version.publish", "park@example.com"},
      {"2026-12-12T10:45:55Z", "billing", "subscription.start", "choi@example.com"},
      {"2026-12-12T11:03:29Z", "community", "post.create", "jung@example.com"}};
  for (const auto& [at, type, action, who] : event_rows)
    events.push_back(json::object{{"createdAt", at}, {"eventType", type}, {"action", action}, {"user", who},
                                  {"meta", json::object{{"app", "studio"}}}});
  backend.route("GET", "/admin/monitor/activity", FakeResponse::json(200, json::object{{"items", events}, {"total", 5}}));
  json::array questions;
  // Holds each of the states answered, failed and pending, so the question monitor has a row for
  // all three.
  const std::vector<std::tuple<const char*, const char*, const char*, const char*>> question_rows = {
      {"q-101", "answered", "autocad", "선택한 벽체의 면적을 합산해 줘"},
      {"q-102", "failed", "revit", "3층 문 일람표를 만들어 줘"},
      {"q-103", "answered", "rhino", "곡면 패널을 2m 간격으로 나눠 줘"},
      {"q-104", "pending", "sketchup", "재질이 없는 그룹을 찾아 줘"}};
  for (const auto& [id, status, platform, text] : question_rows)
    questions.push_back(json::object{{"id", id}, {"status", status}, {"mode", "agent"}, {"platform", platform},
                                     {"question", text}});
  backend.route("GET", "/admin/monitor/questions",
                FakeResponse::json(200, json::object{{"items", questions}, {"total", 4}}));
  json::array prompts;
  const std::vector<std::tuple<const char*, const char*, const char*>> prompt_rows = {
      {"pe-31", "gpt-image-1", "따뜻한 오후 햇살의 거실 투시도, 원목 마감"},
      {"pe-32", "gpt-image-1", "비 오는 저녁의 오피스 외관, 젖은 포장면 반사"},
      {"pe-33", "flux-pro", "미니멀한 카페 인테리어, 콘크리트와 라탄"}};
  for (const auto& [id, model, prompt] : prompt_rows)
    prompts.push_back(json::object{{"id", id}, {"model", model}, {"enhancedPrompt", prompt}, {"tokens", 412}});
  // This list goes out as a bare array without a total, unlike the activity and question monitors.
  backend.route("GET", "/admin/prompt-enhancements", FakeResponse::json(200, prompts));

  json::array coupons;
  const std::vector<std::tuple<const char*, const char*, const char*, int, bool>> coupon_rows = {
      {"c1", "SPRING-2026", "render_coins", 500, true},
      {"c2", "WELCOME-GB", "workshare_storage_gb", 5, true},
      {"c3", "BETA-THANKS", "render_coins", 2000, false}};
  // The rows give what differs between coupons; limit, validity, expiry and description are the
  // same for all. The last row is inactive, so both states are on screen.
  for (const auto& [id, code, resource, credits, active] : coupon_rows)
    coupons.push_back(json::object{{"id", id}, {"code", code}, {"resourceType", resource}, {"credits", credits},
                                   {"maxRedemptions", 1000}, {"validityDays", 30}, {"isActive", active},
                                   {"expiresAt", "2026-12-31T23:59:59+09:00"}, {"description", "봄맞이 렌더 코인"}});
  backend.route("GET", "/admin/coupons", FakeResponse::json(200, json::object{{"items", coupons}}));
  json::array users;
  const std::vector<std::tuple<const char*, const char*, const char*, const char*>> user_rows = {
      {"u-1001", "김설계", "kim@example.com", "user"},
      {"u-1002", "이도면", "lee@example.com", "user"},
      {"u-1003", "박현장", "park@example.com", "admin"}};
  for (const auto& [id, name, email, role] : user_rows)
    users.push_back(json::object{{"id", id}, {"name", name}, {"email", email}, {"role", role}});
  backend.route("GET", "/admin/users", FakeResponse::json(200, json::object{{"items", users}, {"total", 3}}));
  // The id in the path is not read: whichever user is opened, the details are those of the first
  // one listed. The same goes for the storage, grants, coupons and activity routes below.
  backend.route("GET", "/admin/users/*",
                FakeResponse::json(200, json::object{{"id", "u-1001"}, {"name", "김설계"}, {"email", "kim@example.com"},
                                                     {"plan", "studio"}, {"renderCoins", 1240},
                                                     {"createdAt", "2026-03-02T10:00:00Z"}}));
  backend.route("GET", "/admin/users/*/storage",
                FakeResponse::json(200, json::object{{"usedGb", 12.5}, {"quotaGb", 50}, {"projects", 7}}));
  backend.route("GET", "/admin/users/*/grants",
                FakeResponse::json(200, json::object{{"items", json::array{json::object{
                                                         {"id", "g-77"}, {"resourceType", "render_pages"},
                                                         {"amount", 20}, {"reason", "렌더 오류 보상"}}}}}));
  backend.route("GET", "/admin/users/*/coupons",
                FakeResponse::json(200, json::array{json::object{{"code", "SPRING-2026"}, {"redeemedAt", "2026-04-01"}}}));
  backend.route("GET", "/admin/users/*/activity",
                FakeResponse::json(200, json::array{json::object{{"createdAt", "2026-12-12T09:14:03Z"},
                                                                 {"eventType", "auth"}, {"action", "login"}}}));
}

// Installed CAD programs for the plug-in screen: AutoCAD 2024 with an old
// plug-in, AutoCAD 2025 with the current one, Revit 2024 and 2025 (the
// plug-in in 2025), Rhino 8 without it.
void add_cad_programs(const test::FakeProgramFiles& pf, const test::TempEnv& env) {
  pf.install(pf.root(), "Autodesk/AutoCAD 2024/acad.exe");
  pf.install(pf.root(), "Autodesk/AutoCAD 2025/acad.exe");
  pf.install(pf.root(), "Autodesk/Revit 2024/Revit.exe");
  pf.install(pf.root(), "Autodesk/Revit 2025/Revit.exe");
  pf.install(pf.root_x86(), "Rhino 8/System/Rhino.exe");
  // Both program versions share this one bundle and its single contents file; what tells them
  // apart is the folder per version below it.
  auto bundle = env.appdata() / "Autodesk" / "ApplicationPlugins" / "Velqor.AutoCAD.bundle";
  test::write_text(bundle / "PackageContents.xml", "<xml/>");
  auto markers = env.appdata() / "VELQOR" / "studio-plugins";
  // Each version gets two files: the library in the bundle and, elsewhere, a marker whose text is
  // the installed version. The manifest in route_backend offers 1.4.1, so 1.4.0 is behind and
  // 1.4.1 is level. Raising the offered version makes both outdated.
  for (auto [version, marker] : {std::pair{"2024", "1.4.0"}, std::pair{"2025", "1.4.1"}}) {
    test::write_text(bundle / "Contents" / version / "Velqor.AutoCAD.dll", "dll");
    test::write_text(markers / (std::string("autocad-") + version + ".ver"), marker);
  }
  // For this program the add-in file alone is written, with no version marker. It lies in the 2025
  // folder, so the 2024 program counts as being without the plug-in.
  test::write_text(env.appdata() / "Autodesk" / "Revit" / "Addins" / "2025" / "Velqor.Revit.addin", "<addin/>");
  // A skill installed for Claude Code at an older version.
  test::write_text(env.home() / ".claude" / "skills" / "velqor-cad" / ".velqor-skill.json",
                   R"({"skillId":"velqor-cad","skillVersion":"1.1.0","artifactId":"a","installedAtMs":1})");
}

// The reply to export-selected-mesh in script_plugin. Meshes and evidence are tied together by
// source object id, so the ids in both lists have to agree.
json::value selection_bundle() {
  // The eight corners of a box, as 24 numbers. The bits of i choose the side: bit 0 for x, bit 1
  // for y, bit 2 for z. Corner 5, binary 101, is therefore (x1, 0, 3000).
  auto box = [](double x0, double x1) {
    json::array v;
    for (int i = 0; i < 8; ++i)
      for (double c : {(i & 1) ? x1 : x0, (i & 2) ? 200.0 : 0.0, (i & 4) ? 3000.0 : 0.0}) v.emplace_back(c);
    return v;
  };
  json::array meshes;
  // Four walls, each starting 6000 after the last and 5800 long, which leaves gaps of 200; the
  // last ends at 23800. Their source ids run from 2F0 to 2F3, as the evidence below lists them.
  for (int i = 0; i < 4; ++i)
    meshes.emplace_back(json::object{{"id", "wall-" + std::to_string(i + 1)},
                                     {"layerName", "A-WALL"},
                                     {"name", "외벽 " + std::to_string(i + 1)},
                                     {"sourceObjectIds", json::array{"2F" + std::to_string(i)}},
                                     {"vertices", box(i * 6000.0, i * 6000.0 + 5800.0)}});
  // The door spans 1200 to 2100, inside the first wall's range of 0 to 5800. Its source id is the
  // one the scripted selection reports for the inserted block.
  meshes.emplace_back(json::object{{"id", "door-1"}, {"layerName", "A-DOOR"}, {"sourceObjectIds", json::array{"31A"}},
                                   {"vertices", box(1200, 2100)}});
  // The three concepts cover three cases: several objects, a single object, and a concept found
  // with no object behind it.
  return json::object{
      {"schemaVersion", "3.1"},
      {"source", json::object{{"platform", "autocad"}}},
      {"units", "mm"},
      {"semanticEvidence", json::array{json::object{{"concept", "외벽"}, {"sourceObjectIds", json::array{"2F0", "2F1", "2F2", "2F3"}}},
                                       json::object{{"concept", "출입문"}, {"sourceObjectIds", json::array{"31A"}}},
                                       json::object{{"concept", "치수선"}, {"sourceObjectIds", json::array{}}}}},
      {"meshes", std::move(meshes)},
      {"curves", json::array{json::object{{"id", "grid-A"}, {"layerName", "S-GRID"}}}}};
}

// A Revit plug-in, connected for one step: its model's buckets as query-buckets answers them.
void script_revit(test::SimCadPlugin& plugin) {
  using Script = test::CadToolScript;
  // This model offers one tool and the drawing plug-in's list offers another, so what the agent
  // can call differs by connection.
  plugin.script_tool("get-capabilities",
                     Script{}.with_result(json::object{
                         {"success", true},
                         {"result", json::object{{"tools", json::array{json::object{{"name", "query-buckets"}}}}}}}));
  json::array buckets;
  // Three levels of one model: categories, then families, then types. The numbers nest: the two
  // wall types hold 96 + 214 = 310 objects, the count of their family, which is part of the 412
  // walls.
  const std::tuple<const char*, const char*, const char*, int> rows[] = {
      {"category", "OST_Walls", "벽", 412},          {"category", "OST_Doors", "문", 64},
      {"category", "OST_Windows", "창", 88},         {"category", "OST_Columns", "기둥", 48},
      {"category", "OST_Floors", "바닥", 12},        {"category", "OST_Roofs", "지붕", 2},
      {"category", "OST_Furniture", "가구", 230},     {"family", "F-1021", "기본 벽", 310},
      {"family", "F-2204", "외여닫이 문", 52},        {"type", "T-4410", "외벽 200 콘크리트", 96},
      {"type", "T-4411", "내벽 100 경량", 214}};
  for (const auto& [kind, id, name, count] : rows)
    buckets.push_back(json::object{{"kind", kind}, {"id", id}, {"name", name}, {"objectCount", count}});
  plugin.script_tool("query-buckets", Script{}.with_result(json::object{{"success", true}, {"buckets", std::move(buckets)}}));
  // Sent last, when both tools already have their answers, since a status can lead the studio to
  // call them.
  plugin.send("cad:status", json::object{{"documentName", "판교 오피스_구조.rvt"},
                                         {"documentPath", "C:\\Projects\\판교 오피스_구조.rvt"}});
}

// Called for the first connection and again by connect_after, because a new plug-in object starts
// without scripts. Everything the drawing side answers has to be set here, or it is gone after the
// reconnection step.
void script_plugin(test::SimCadPlugin& plugin, const std::shared_ptr<Holds>& holds) {
  using Script = test::CadToolScript;
  json::object caps{{"success", true},
                    {"result", json::object{{"tools", json::array{json::object{{"name", "query-layers"}}}}}}};
  plugin.script_tool("get-capabilities", Script{}.with_result(caps));
  // Reported as started at once and answered; in the step that cancels it
  // answered only once its screenshot is taken, so the cancel is refused as it
  // would be by a real plug-in. A status naming the call follows the start:
  // the page knows by it that the core has the start.
  // The drawing's layers as a layer manager shows them: visibility and object counts.
  json::array drawing_layers;
  // Columns: name, visible, object count. Four of the sixteen layers are switched off, and one of
  // those is also empty, so the list has rows for hidden and for zero.
  const std::tuple<const char*, bool, int> rows[] = {
      {"0", true, 14},          {"A-WALL", true, 412},      {"A-WALL-EXT", true, 186}, {"A-WALL-PARTITION", false, 97},
      {"A-DOOR", true, 64},     {"A-DOOR-FIRE", true, 12},   {"A-GLAZ", true, 88},      {"A-FURN", true, 230},
      {"A-ANNO-TEXT", true, 341}, {"A-ANNO-DIMS", true, 520}, {"S-GRID", true, 36},      {"S-COLUMN", true, 48},
      {"E-LITE", false, 152},   {"M-HVAC", false, 77},       {"Defpoints", false, 0},   {"X-SITE-REF", true, 1}};
  // The name is a C string, so the test below compares it through a string_view; a plain == with
  // the literal would compare addresses instead of text.
  for (const auto& [name, visible, count] : rows) {
    json::object layer{{"name", name}, {"visible", visible}, {"objectCount", count}};
    // A frozen layer, as a layer manager shows one.
    if (std::string_view(name) == "A-FURN") layer["frozen"] = true;
    drawing_layers.push_back(std::move(layer));
  }
  const auto layer_list = test::listing_result(std::move(drawing_layers));
  // A handler rather than a fixed script because the answer depends on the step under way when the
  // call arrives. The layer list is captured by value and so outlives this function.
  plugin.handle_tool("query-layers", [holds, layer_list](const json::object&) {
    if (!holds->during("agent-cancel-refused")) return Script::of(Script::Kind::start_then_answer).with_result(layer_list);
    // Held until take_step calls release_held, after the screenshot has been taken.
    auto s = Script::of(Script::Kind::start_then_hold).with_result(layer_list);
    // Puts the call's own request id into the status text, so the page can tell which call has
    // started. A call without an id gives the bare prefix.
    s.status_after_start = [](const json::object& call) {
      return json::object{{"viewName", "tool started: " + std::string(json::get_string(call, "requestId").value_or(""))}};
    };
    return s;
  });
  plugin.script_tool("restore-view", Script{}.with_result(json::object{{"success", true}}));
  // The same count and target ids whatever bundle is sent; the geometry is not looked at.
  plugin.script_tool("import-mesh-bundle",
                     Script{}.with_result(json::object{
                         {"success", true},
                         {"result", json::object{{"importedCount", 12}, {"targetIds", json::array{"1a2b", "1a2c"}}}}}));
  // What the plug-in answers when asked for data: the current view, the
  // selection and the whole drawing.
  plugin.script_data("currentView",
                     test::CadDataScript::answer(json::object{
                         {"viewName", "1층 평면"},
                         {"units", "mm"},
                         {"center", json::array{12500.0, 8400.0}},
                         {"width", 42000.0},
                         {"height", 26000.0}}));
  json::array picked;
  // The handles are source ids that selection_bundle uses for two walls and the door, so the
  // selection list and the exported meshes speak of the same objects. The count below is a literal
  // that has to equal these rows.
  for (const auto& [handle, type, layer] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"2F0", "LWPOLYLINE", "A-WALL"}, {"2F1", "LWPOLYLINE", "A-WALL"}, {"31A", "INSERT", "A-DOOR"}})
    picked.push_back(json::object{{"handle", handle}, {"type", type}, {"layer", layer}});
  plugin.script_data("selection", test::CadDataScript::answer(json::object{{"count", 3}, {"objects", picked}}));
  // The whole drawing: every entity, far more rows than a table draws at once.
  json::array entities;
  const char* kinds[] = {"LWPOLYLINE", "LINE", "INSERT", "TEXT", "HATCH"};
  const char* layers[] = {"A-WALL", "A-DOOR", "A-GLAZ", "S-GRID", "A-ANNO"};
  // The type changes with every row and the layer with every fifth, so each run of 25 rows holds
  // all pairs. Each of the five layers gets 20000 / 5 = 4000 rows, the number quoted below.
  // Handles count up in hexadecimal from 2F0 to 510F, and lengths repeat every 97 rows between
  // 1200 and 3600.
  for (int i = 0; i < 20000; ++i)
    entities.push_back(json::object{{"handle", fmt::format("{:X}", 0x2F0 + i)},
                                    {"type", kinds[i % 5]},
                                    {"layer", layers[(i / 5) % 5]},
                                    {"length", 1200.0 + (i % 97) * 25.0}});
  // The summary names three of the five layers used above, so its counts add up to 12000 and not
  // to the entity count.
  plugin.script_data("all", test::CadDataScript::answer(json::object{
                                {"entityCount", 20000},
                                {"layers", json::array{json::object{{"name", "A-WALL"}, {"entities", 4000}},
                                                       json::object{{"name", "A-DOOR"}, {"entities", 4000}},
                                                       json::object{{"name", "S-GRID"}, {"entities", 4000}}}},
                                {"entities", std::move(entities)}}));
  // The drawing the plug-in has open, so the send dialog can name it.
  plugin.send("cad:status", json::object{{"documentName", "판교 오피스_평면.dwg"},
                                         {"documentPath", "C:\\Projects\\판교 오피스_평면.dwg"}});
  // The selection: a few walls of the open drawing with the plug-in's concept
  // evidence; the native file is written where the call asks, as the plug-in does.
  // A dropped drawing opened in AutoCAD for its preview, then removed again.
  plugin.script_tool("import-native-sidecar",
                     Script{}.with_result(json::object{
                         {"success", true},
                         {"result", json::object{{"importedCount", 2}, {"targetIds", json::array{"3c1", "3c2"}}}}}));
  plugin.script_tool("select-objects", Script{}.with_result(json::object{{"success", true}}));
  plugin.script_tool("delete-objects", Script{}.with_result(json::object{{"success", true}}));
  // Computed for each call because it has a side effect: the native file has to exist at the path
  // named by the caller by the time the reply arrives.
  plugin.script_tool("export-selected-mesh", Script::computed_by([](const json::object& params) {
    // A call without the path, or with one that is not a string, writes nothing and still gets the
    // bundle.
    if (auto* sidecar = params.if_contains("nativeSidecarFilePath"); sidecar && sidecar->is_string())
      test::write_text(std::string(sidecar->get_string()), "AC1032 native drawing");
    return json::object{{"success", true}, {"result", json::object{{"bundle", selection_bundle()}}}};
  }));
}

// A small building at dusk or by day, its colours shifted by n.
test::Raster prompt_picture(int n) {
  // Steps the hue by 47 for each picture and wraps at 360: 1 gives 47, 8 gives 376 - 360 = 16. The
  // pictures of the gallery thus differ while each stays the same from run to run.
  const int hue = (n * 47) % 360;
  return test::Raster::make(480, 300, 3, 8, [hue](std::uint32_t x, std::uint32_t y, unsigned c) -> int {
    bool building = x > 90 && x < 390 && y > 120;
    // Windows 40 wide, one every 70 pixels, in alternate bands 40 high, which makes four columns
    // and two rows. The coordinates are unsigned, so the lower bounds must be tested before the
    // subtractions, which would wrap around below them.
    bool window = building && x >= 110 && y > 150 && y < 260 && (x - 110) % 70 < 40 && ((y - 150) / 40) % 2 == 0;
    if (window) return c == 0 ? 250 : c == 1 ? 214 : 140;
    if (building) return c == 0 ? 70 : c == 1 ? 74 : 86;
    // Sky: a vertical ramp whose tint follows the hue.
    double t = y / 300.0;
    int base[3] = {60 + hue % 120, 90 + (hue * 3) % 100, 160 + hue % 80};
    // Moves from the base colour towards 230, by 60 percent at the bottom edge. For picture 1 the
    // red base is 107, so half way down it is 107 + 123 * 0.3 = 143.9, cut to 143. Base and target
    // both lie below 256, so the result fits eight bits.
    return static_cast<int>(base[c] + (230 - base[c]) * t * 0.6);
  });
}

// The account an earlier start kept on this machine (the user the page signs
// in as later), so the studio starts as it, offline, while the back end drops
// every refresh until `reachable` is set. Needs the session's Secret Service
// (scripts/with-session.sh): without one, the reason and no offline scene.
std::optional<std::string> keep_offline_account(test::FakeBackend& backend, const std::string& base_url,
                                                std::shared_ptr<std::atomic<bool>> reachable) {
  // A returned string is the reason there is no offline scene, and an empty optional means it is
  // ready. This exit comes before anything is stored or routed.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return std::string("no session bus");
  auto store = platform::make_secret_service_store();
  // The name depends on the back end's address, so `base_url` must be in the normalized form run()
  // prepares; an account stored under another form would not be the one the studio looks for.
  const auto service = auth::credential_service_name(shell::kIdentifier, base_url);
  const json::object user{{"id", "u1"}, {"email", "user@example.com"}, {"name", "김설계"}};
  // Two entries under one service: the refresh token and the profile. Each write gives back an
  // error text on failure, which is passed on as the reason; both must succeed before the routes
  // are added.
  if (auto err = store->write(service, std::string(auth::kCredentialUser), "ref-kept")) return err;
  if (auto err = store->write(service, std::string(auth::kProfileUser), json::write(user))) return err;
  // The flag is read on each request, so run() can bring the back end to life without changing the
  // route. It is shared and atomic because the handler runs apart from the thread that sets it.
  backend.route("POST", "/auth/refresh", [reachable](const test::RecordedRequest&) {
    if (reachable->load())
      return test::FakeResponse::json(
          200, json::object{{"accessToken", "acc-1"}, {"refreshToken", "ref-1"}, {"expiresIn", 3600}});
    // The status does not matter: with `drop` set the request is to fail as if the connection were
    // lost, which a status of 500 would not imitate.
    auto dropped = test::FakeResponse::empty(200);
    dropped.drop = true;
    return dropped;
  });
  backend.route("GET", "/auth/me", test::FakeResponse::json(200, user));
  return std::nullopt;
}

// The shared-prompt gallery: a page per category, comments, an English
// translation. The most-saved page answers once and then fails, so the page
// shows its stored copy offline.
void add_prompts(test::FakeBackend& backend) {
  const std::vector<std::tuple<const char*, const char*, const char*, const char*, int, int>> rows = {
      {"q1", "rendering", "야경 투시도 — 따뜻한 실내 조명",
       "blue hour exterior, warm 3000K interior lights, glass reflections, wet pavement", 42, 18},
      {"q2", "rendering", "흐린 날 외관 스터디", "overcast soft light, muted facade colours, winter trees", 17, 9},
      {"q3", "rendering", "거실 인테리어 — 오후 햇살", "afternoon sun through sheer curtains, oak floor, linen sofa", 31, 12},
      {"q4", "rendering", "조감도 마스터플랜", "aerial view, clean white massing, green roofs, soft shadows", 8, 3},
      {"q5", "rendering", "콘크리트 노출 카페", "exposed concrete cafe, pendant lights, morning haze", 12, 5},
      {"q6", "rendering", "수채화 평면 채색", "hand-drawn plan, watercolour wash, furniture kept as drawn", 5, 2},
      {"q7", "modeling", "파라메트릭 파사드 패널", "divide the surface into 1.2 m panels with a random tilt", 22, 11},
      {"q8", "modeling", "계단 자동 생성", "straight stair, 170 mm risers, landing every 12 steps", 9, 4},
  };
  json::array rendering, modeling;
  // Sorts the rows into one array per category, six for rendering and two for modelling, so the
  // route below picks a ready page instead of filtering for each request.
  for (const auto& [id, category, title, content, likes, saves] : rows) {
    json::object item{{"id", id},
                      {"title", title},
                      {"description", "사무소에서 자주 쓰는 설정입니다."},
                      {"content", content},
                      {"category", category},
                      {"tags", json::array{"야경", "외관"}},
                      {"user", json::object{{"name", "도면왕"}, {"avatarUrl", "/avatars/u1.png"}}},
                      {"imageUrl", "/web/prompts/" + std::string(id) + ".png"},
                      {"likeCount", likes},
                      {"saveCount", saves},
                      {"commentCount", 2},
                      {"createdAt", "2026-12-09T10:00:00Z"}};
    (std::string_view(category) == "rendering" ? rendering : modeling).push_back(std::move(item));
  }
  // Shared with the handler so the count lasts across requests, and atomic because requests may
  // overlap.
  auto most_saved = std::make_shared<std::atomic<int>>(0);
  backend.route("GET", "/community-prompts", [rendering, modeling, most_saved](const test::RecordedRequest& r) {
    // The counter moves for most-saved requests alone, since the right side of && is skipped for
    // others. The first sees 0 and is answered; the second sees 1 and gets the 503, as do those
    // that follow.
    if (r.query.find("sort=most-saved") != std::string::npos && (*most_saved)++ > 0)
      return test::FakeResponse::text(503, "maintenance");
    // Anything that does not ask for modelling gets the rendering page, including a request with
    // no category.
    bool model = r.query.find("category=modeling") != std::string::npos;
    const auto& items = model ? modeling : rendering;
    return test::FakeResponse::json(200, json::object{{"items", items}, {"total", items.size()}});
  });
  // The same two comments for every prompt, in line with the commentCount of 2 each item carries.
  backend.route("GET", "/community-prompts/*/comments",
                test::FakeResponse::json(200, json::object{{"items", json::array{
                    json::object{{"id", "pc1"}, {"content", "유리 반사가 자연스럽네요. 잘 쓰겠습니다!"},
                                 {"user", json::object{{"name", "이도면"}}}, {"createdAt", "2026-12-10T08:00:00Z"}},
                    json::object{{"id", "pc2"}, {"content", "3000K 대신 2700K도 괜찮았어요."},
                                 {"user", json::object{{"name", "박투시"}}}, {"createdAt", "2026-12-11T09:30:00Z"}}}}}));
  backend.route("POST", "/community-prompts/*/translations",
                test::FakeResponse::json(200, json::object{{"title", "Night perspective — warm interior light"},
                                                           {"description", "A setting the office uses often."},
                                                           {"content", "blue hour exterior, warm 3000K interior lights, "
                                                                       "glass reflections, wet pavement"}}));
  backend.route("POST", "/community-prompts", test::FakeResponse::json(201, json::object{{"id", "q9"}}));

  // The pictures on the web app (VELQOR_WEB_APP_URL is <back end>/web): most
  // have a WebP thumbnail, q3 only its full PNG, and q6 none at all.
  for (int n = 1; n <= 8; ++n) {
    auto picture = prompt_picture(n);
    std::string id = "q" + std::to_string(n);
    // The item still names a picture, but neither its thumbnail nor its full image gets a route,
    // so the page has to draw the card without one.
    if (n == 6) continue;
    if (n == 3)
      backend.route("GET", "/web/prompts/" + id + ".png",
                    test::FakeResponse::text(200, test::png_bytes(picture), "image/png"));
    else
      backend.route("GET", "/web/prompts/thumbs/" + id + ".webp",
                    test::FakeResponse::text(200, test::webp_bytes(picture, false), "image/webp"));
  }
}

}  // namespace

// Gives 2 for wrong arguments and 1 for a failed run or a screen with problems. The order of the
// locals matters: they are destroyed in reverse, so the studio, declared late, ends before the
// back end, the X server and the temporary folders it uses.
int run(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: screens_host <velqor-studio> <screens.js> <out-dir> [<width>x<height>]\n";
    return 2;
  }
  std::vector<std::pair<int, int>> sizes(std::begin(kSizes), std::end(kSizes));
  if (argc == 5) {
    int w = 0, h = 0;
    char rest = 0;
    // The extra %c catches trailing text: "1280x800" fills two values and passes, "1280x800px"
    // fills three and is refused, "1280" fills one. The size must also be in the list, since this
    // argument narrows the run and does not add to it.
    if (std::sscanf(argv[4], "%dx%d%c", &w, &h, &rest) != 2 ||
        std::find(sizes.begin(), sizes.end(), std::pair{w, h}) == sizes.end()) {
      std::cerr << "screens: no such size " << argv[4] << "\n";
      return 2;
    }
    sizes = {{w, h}};
  }
  const std::string studio_program = argv[1];
  const stdfs::path page_script = stdfs::absolute(argv[2]);
  const stdfs::path out = stdfs::absolute(argv[3]);
  // Used both to name new pictures and to find old ones, so the two cannot drift apart. For {1280,
  // 800} it gives "-1280x800.png".
  auto size_suffix = [](std::pair<int, int> s) {
    return "-" + std::to_string(s.first) + "x" + std::to_string(s.second) + ".png";
  };
  // Checked before the output folder is touched, so a machine without the X server keeps the
  // pictures of an earlier run.
  auto xvfb_program = test::Xvfb::program();
  if (!xvfb_program) {
    std::cerr << "screens: Xvfb is not installed (scripts/deps.sh)\n";
    return 1;
  }
  // Comes before the clean-up because iterating over a missing folder throws. Pictures of sizes
  // that are not part of this run are left alone.
  stdfs::create_directories(out);
  // The pictures of this run's sizes are made anew.
  for (auto& e : stdfs::directory_iterator(out))
    for (auto size : sizes)
      if (e.path().filename().string().ends_with(size_suffix(size))) stdfs::remove(e.path());

  test::TempEnv env;
  test::Xvfb x(*xvfb_program);
  if (!x.ok()) {
    std::cerr << "screens: Xvfb did not start\n";
    return 1;
  }
  // Set before the studio starts, since the variables listed for it further down do not name the
  // display.
  env.set("DISPLAY", x.display());
  test::XClient xc(x.display());
  if (!xc.ok()) {
    std::cerr << "screens: no X client with XTest on the private display\n";
    return 1;
  }
  auto holds = std::make_shared<Holds>();
  test::FakeBackend backend;
  // Whatever ends the run, no answer of the back end is held any longer.
  struct Finish {
    std::shared_ptr<Holds> holds;
    // Runs on every way out of run(), early returns and exceptions included. The object is
    // declared after the back end and so destroyed before it, which frees any handler still
    // blocked in pass() before the server itself is taken down.
    ~Finish() { holds->finish(); }
  } finish_holds{holds};
  route_backend(backend, holds);
  // Used for the stored credentials and for the account key of the pictures, so both are filed
  // under one form of the address.
  const auto base_url = *api::normalize_api_base_url(backend.base_url());
  auto reachable = std::make_shared<std::atomic<bool>>(false);
  const auto no_offline_scene = keep_offline_account(backend, base_url, reachable);
  // A missing offline scene is reported but does not fail the run. The back end then answers from
  // the start and the prelude further down is skipped.
  if (no_offline_scene) {
    std::cerr << "screens: no offline start scene (no Secret Service: " << *no_offline_scene << ")\n";
    reachable->store(true);
  }
  test::FakeWorkshare workshare(backend);
  // The key is built from the user id the sign-in answers with; another id would file the stored
  // thumbnail under a different account.
  add_projects(workshare, env.studio_dir(), account_key(base_url, "u1"));
  add_artifacts(backend, holds);
  add_sharing(backend);
  add_admin(backend);
  add_prompts(backend);
  test::FakeProgramFiles program_files(env);
  add_cad_programs(program_files, env);
  // reg.exe for the plug-in installs of the studio.
  test::FakeReg reg(env);

  // The page script learns where the drop files are from a first line.
  const auto drops = add_drop_files(env);
  const auto script = env.root() / "screens.js";
  // Writes a copy with one line in front, so the script in the source tree stays as it is. Going
  // through the JSON writer quotes and escapes the path, which makes it a valid JavaScript string.
  test::write_text(script, "window.__SCREENS_DROP_DIR__ = " + json::write(json::value(drops.string())) + ";\n" +
                               test::read_text(page_script));

  auto result = env.root() / "self-test.json";
  // The page's running reports arrive beside the result file, under its name with ".report" added.
  auto report_file = stdfs::path(result.string() + ".report");
  std::map<std::string, std::optional<std::string>> vars{{"NO_AT_BRIDGE", "1"},
                                                         {"VELQOR_SELF_TEST_RESULT", result.string()},
                                                         {"VELQOR_SELF_TEST_SCRIPT", script.string()},
                                                         {"VELQOR_API_URL", backend.base_url()},
                                                         {"VELQOR_WEB_APP_URL", backend.base_url() + "/web"},
                                                         {"VELQOR_DEVTOOLS", "1"}};
  // With no address set, a D-Bus client may look for a bus or start one by itself. An address
  // where nothing listens rules that out, so the studio runs without a session bus as intended.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) vars["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
  auto log = env.root() / "studio.log";
  test::ChildProcess studio(studio_program, {}, vars, log.string());
  // Prints the reason with the studio's log and gives the exit code, so callers can write `return
  // fail(...)`. The log lies in the temporary folder and would otherwise vanish with it.
  auto fail = [&](const std::string& why) {
    std::cerr << "screens: " << why << "\n--- studio log ---\n" << test::read_text(log) << "\n";
    return 1;
  };

  auto bridge_file = env.studio_dir() / "bridge.json";
  if (!test::wait_until([&] { return stdfs::exists(bridge_file) || !studio.running(); }, 60s))
    return fail("the studio did not start its CAD bridge");
  // The simulated plug-in is given the data folder to find the bridge by, so this has to follow
  // the wait for bridge.json.
  auto plugin = test::SimCadPlugin::connect_ws(env.studio_dir(), cad::CadPlatform::autocad);
  if (!plugin->wait_authenticated()) return fail("the simulated plug-in did not authenticate");
  script_plugin(*plugin, holds);

  // Waits shown below end only a hang: what they wait for takes seconds alone.
  std::optional<test::XClient::Window> window;
  // The window is stored from inside the condition. The wait also ends when the studio exits, in
  // which case it reports success with no window, hence the second test.
  if (!test::wait_until([&] { return (window = xc.find("VELQOR Studio")) || !studio.running(); }, 60s) || !window)
    return fail("no studio window");

  // The page's latest report, once it is one that `fits`.
  auto wait_report = [&](const std::function<bool(const json::object&)>& fits) -> std::optional<json::object> {
    // Polls the report file, which holds the latest report alone, so a caller must wait for one
    // report before it causes the next. The result is empty when the time runs out or the studio
    // ends first.
    std::optional<json::object> got;
    test::wait_until(
        [&] {
          auto r = read_json(report_file);
          // A report that does not fit is left over from an earlier step, so it is passed over and
          // the polling goes on.
          if (r && r->is_object() && fits(r->as_object())) got = r->as_object();
          return got || !studio.running();
        },
        300s);
    return got;
  };
  // A missing or non-numeric field reads as -100, which is neither a step number, counted from 0,
  // nor one of the special values -1 and -2, so such a report matches no wait.
  auto number = [](const json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    return v && v->is_number() ? v->to_number<std::int64_t>() : std::int64_t{-100};
  };
  // Each report names its step; -1 is the page script saying it listens, -2
  // a new size of the page.
  auto ready = wait_report([&](const json::object& o) { return number(o, "seq") == -1; });
  if (!ready) return fail("the page script did not start");
  // The page script decides which steps there are and in what order; this program follows the list
  // and uses each name for the picture and for the holds.
  std::vector<std::string> names;
  for (auto& n : ready->at("names").as_array()) names.emplace_back(n.as_string());
  std::pair<std::int64_t, std::int64_t> page_size{number(*ready, "width"), number(*ready, "height")};

  // Steps that change what is connected: the drawing's plug-in gone for one
  // step (and connected again after it), Revit connected for one.
  std::unique_ptr<test::SimCadPlugin> revit;
  // Runs before the key press, so the connections are already as the step needs them when the page
  // starts to draw. A returned string is the reason the run has to stop.
  auto connect_for = [&](const std::string& name) -> std::optional<std::string> {
    // Closed but not destroyed, because take_step still calls release_held on this object before
    // connect_after replaces it.
    if (name == "agent-canvas-dropped") plugin->close();
    if (name == "agent-canvas-revit") {
      revit = test::SimCadPlugin::connect_ws(env.studio_dir(), cad::CadPlatform::revit);
      if (!revit->wait_authenticated()) return "the simulated Revit plug-in did not authenticate";
      script_revit(*revit);
    }
    return std::nullopt;
  };
  // Undoes connect_for once the picture is taken. The replacement plug-in is a new object, so it
  // has to authenticate and be given its scripts again before the next step.
  auto connect_after = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "agent-canvas-dropped") {
      plugin = test::SimCadPlugin::connect_ws(env.studio_dir(), cad::CadPlatform::autocad);
      if (!plugin->wait_authenticated()) return "the simulated plug-in did not connect again";
      script_plugin(*plugin, holds);
    }
    if (name == "agent-canvas-revit") revit.reset();
    return std::nullopt;
  };

  // Counts problems, not steps: a screen with three problems adds three. They do not stop the
  // walk, so one run shows the trouble of all screens.
  int failures = 0;
  // Counts on through the offline scenes and all sizes without starting over, and the page script
  // has to number its reports the same way.
  std::int64_t seq = 0;
  // At most one picture is being written at a time. A future from std::async waits in its
  // destructor, so a picture under way is finished even when the run ends early.
  std::future<void> saving;
  auto take_size = [&](int w, int h) -> std::optional<std::string> {
    xc.place(*window, w, h);
    // When the page already has this size no new report is to be expected, and waiting for one
    // would last until the time limit. That is the case for the first online size when the run has
    // a single size.
    if (page_size != std::pair<std::int64_t, std::int64_t>{w, h} &&
        !wait_report([&](const json::object& o) {
          return number(o, "seq") == -2 && number(o, "width") == w && number(o, "height") == h;
        }))
      return fmt::format("the page did not take the size {}x{}", w, h);
    page_size = {w, h};
    return std::nullopt;
  };
  // One step of the page (F9: the offline start's) and its screenshot.
  auto take_step = [&](const std::string& name, int w, int h, bool offline_start) -> std::optional<std::string> {
    // Set before the plug-ins change and before the key press, so that even the step's first
    // request is held.
    holds->begin(name);
    if (auto why = connect_for(name)) return why;
    if (offline_start) xc.press_f9(*window);
    else xc.press_f8(*window);
    auto o = wait_report([&](const json::object& r) { return number(r, "seq") == seq; });
    if (!o) return fmt::format("no report for step {} ({})", seq, name);
    // The screenshot once the window shows the step's frame: its marker
    // pixel, which then takes its neighbour's colour in the picture.
    const auto& colour = o->at("marker").as_array();
    // Compares the first three samples, which are the red, green and blue of the top left pixel,
    // with the colour the page reported for this step.
    auto marked = [&](const test::Raster& r) {
      for (std::size_t c = 0; c < 3; ++c)
        if (r.samples[c] != colour[c].to_number<std::uint16_t>()) return false;
      return true;
    };
    std::optional<test::Raster> shot;
    if (!test::wait_until(
            [&] {
              // One pixel is fetched first because that is cheap to repeat. The full picture is
              // then tested again, since the window may have changed between the two captures.
              auto corner = xc.capture(*window, 1, 1);
              return (corner && marked(*corner) && (shot = xc.capture(*window)) && marked(*shot)) || !studio.running();
            },
            60s) ||
        !shot)
      return "the window did not show the frame of " + name;
    // Copies samples 3 to 5, the second pixel of the top row, over samples 0 to 2, which removes
    // the marker from the picture.
    for (std::size_t c = 0; c < 3; ++c) shot->samples[c] = shot->samples[3 + c];
    auto png = out / (name + size_suffix({w, h}));
    // Written while the next step runs.
    if (saving.valid()) saving.get();
    // The picture is moved into the task, so `shot` must not be used after this. The wait above
    // keeps to one task at a time and passes on an error from the previous write.
    saving = std::async(std::launch::async, [png, shot = std::move(*shot)] { test::write_text(png, test::png_bytes(shot)); });
    holds->end();
    // Comes after the screenshot and before connect_after, so the call goes to the very plug-in
    // that holds the answer and not to its replacement.
    plugin->release_held();
    if (auto why = connect_after(name)) return why;
    std::vector<std::string> problems;
    for (auto& p : o->at("problems").as_array()) problems.emplace_back(p.as_string());
    // The report is also checked against the size asked for, because a page drawn at another size
    // would give a picture whose name is wrong.
    if (number(*o, "width") != w || number(*o, "height") != h)
      problems.push_back(fmt::format("the page was {}x{}", number(*o, "width"), number(*o, "height")));
    for (auto& p : problems) std::cerr << "screens: " << name << " at " << w << "x" << h << ": " << p << "\n";
    failures += static_cast<int>(problems.size());
    std::cout << png.string() << std::endl;
    // Reached when the step has gone through; each earlier way out ends the run, so this number
    // and the page's cannot come apart.
    ++seq;
    return std::nullopt;
  };
  // The offline start at every size first; then the back end answers again,
  // and the steps begin by signing out.
  if (!no_offline_scene) {
    // The page script names the offline scene too, apart from its list of steps, and the same name
    // is used at each size.
    const std::string prelude(ready->at("prelude").as_string());
    for (auto [w, h] : sizes) {
      if (auto failed = take_size(w, h)) return fail(*failed);
      if (auto failed = take_step(prelude, w, h, true)) return fail(*failed);
    }
  }
  // The refresh route starts to answer from here on. When the offline scene was left out the flag
  // is already set and this changes nothing.
  reachable->store(true);
  // All steps at one size before the next size, in the same studio, so a step must leave the page
  // in a state from which the list can start again.
  for (auto [w, h] : sizes) {
    if (auto failed = take_size(w, h)) return fail(*failed);
    for (const auto& name : names)
      if (auto failed = take_step(name, w, h, false)) return fail(*failed);
  }

  // Waits for the last picture and lets an error from writing it surface; no later step is left to
  // do so.
  if (saving.valid()) saving.get();
  // The plug-in is taken away before the studio is asked to end, so the bridge has no open
  // connection from it during the shutdown.
  plugin.reset();
  studio.signal(SIGTERM);
  // Exit code 0 after the termination signal is part of the check: a crash or a hang of more than
  // 30 s on the way out fails the run even when all pictures were taken.
  if (studio.wait(30s) != 0) return fail("the studio did not exit cleanly");
  if (failures) std::cerr << "screens: " << failures << " problem(s)\n";
  return failures ? 1 : 0;
}

int main(int argc, char** argv) {
  // Thrown errors unwind, so the studio and the X server are ended with us.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "screens: " << e.what() << "\n";
    return 1;
  }
}
