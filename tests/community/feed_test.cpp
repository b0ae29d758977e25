// The post feed, post view and translation commands, driven through the
// command table as the user interface calls them.
#include "app/pictures.hpp"
#include "auth/auth_fixture.hpp"
#include "community/frame.hpp"
#include "support/image_fixtures.hpp"

namespace vq {
namespace {

using test::FakeResponse;

struct CommunityFeed : test::AuthFixture {
  CommunityFeed() {
    backend.route("GET", "/community/posts", FakeResponse::json(200, json::object{{"items", json::array{}}}));
  }
  // The query sent, or "ERR:" + the failure text (then nothing was sent).
  std::string list_query(json::object args) {
    backend.clear_requests();
    auto r = invoke("community_posts_list", std::move(args));
    auto sent = backend.requests("GET", "/community/posts");
    if (!r.ok) {
      EXPECT_TRUE(sent.empty()) << r.error;
      return "ERR:" + r.error;
    }
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? "" : sent[0].query;
  }
};

TEST_F(CommunityFeed, ListQuery) {
  const std::string base = "tab=realtime&sort=latest&limit=30&offset=0";
  const std::string search100(100, 's');
  struct Case {
    json::object args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, base},
      {{{"feedTab", "live"}}, base},
      {{{"feedTab", " best "}}, "tab=best&sort=latest&limit=30&offset=0"},
      {{{"feedTab", "Best"}}, "ERR:지원하지 않는 탭입니다"},
      {{{"feedTab", "  "}, {"sort", ""}, {"boardId", " "}}, base},
      {{{"boardId", "all"}}, base},
      {{{"boardId", " all "}}, base},
      {{{"boardId", "ALL"}}, "ERR:지원하지 않는 게시판입니다"},
      {{{"boardId", "Revit"}}, base + "&boardId=revit"},
      {{{"boardId", "자유"}}, "ERR:지원하지 않는 게시판입니다"},
      {{{"sort", "comments"}}, "tab=realtime&sort=comments&limit=30&offset=0"},
      {{{"sort", "Latest"}}, "ERR:지원하지 않는 정렬입니다"},
      {{{"limit", 0}}, "tab=realtime&sort=latest&limit=1&offset=0"},
      {{{"limit", 51}}, "tab=realtime&sort=latest&limit=50&offset=0"},
      {{{"offset", 12000}}, "tab=realtime&sort=latest&limit=30&offset=10000"},
      {{{"offset", 4294967295u}}, "tab=realtime&sort=latest&limit=30&offset=10000"},
      {{{"search", " \t\x01 \n"}}, base},
      {{{"search", search100}}, base + "&search=" + std::string(80, 's')},
      {{{"search", " red\tchair "}}, base + "&search=redchair"},
      {{{"search", "a b&c"}}, base + "&search=a+b%26c"},
      {{{"locale", "ko"}}, base + "&locale=ko"},
      {{{"locale", "  "}}, base},
      {{{"locale", "EN"}}, "ERR:지원하지 않는 언어: EN"},
      {{{"mine", false}}, base},
      {{{"mine", nullptr}, {"limit", nullptr}}, base},
      // The first failing check wins.
      {{{"boardId", "x"}, {"feedTab", "x"}, {"sort", "x"}, {"locale", "x"}}, "ERR:지원하지 않는 게시판입니다"},
      {{{"feedTab", "x"}, {"sort", "x"}, {"locale", "x"}}, "ERR:지원하지 않는 탭입니다"},
      {{{"sort", "x"}, {"locale", "x"}}, "ERR:지원하지 않는 정렬입니다"},
      // Signed out, the own posts need a sign-in: nothing is sent.
      {{{"mine", true}}, "ERR:로그인이 필요합니다"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_query(c.args), c.want) << json::write(c.args);
}

TEST_F(CommunityFeed, ListArgumentTypes) {
  // Refused by the argument reader before the body runs: nothing is sent.
  const std::vector<json::object> bad = {
      {{"limit", -1}},          {{"limit", 1.5}},        {{"limit", "5"}},     {{"offset", 4294967296ull}},
      {{"mine", "true"}},       {{"boardId", 3}},        {{"search", json::array{}}},
  };
  for (const auto& args : bad) {
    auto got = list_query(args);
    EXPECT_TRUE(got.starts_with("ERR:invalid args")) << json::write(args) << " " << got;
  }
}

TEST_F(CommunityFeed, ListSignedInAndOwnPosts) {
  sign_in();
  backend.clear_requests();
  EXPECT_EQ(list_query({{"boardId", "autocad"}, {"feedTab", "best"}, {"sort", "popular"}, {"limit", 10},
                        {"offset", 20}, {"search", "도면 공유"}, {"locale", "zh"}, {"mine", true}}),
            "tab=best&sort=popular&limit=10&offset=20&boardId=autocad&search=%EB%8F%84%EB%A9%B4+%EA%B3%B5%EC%9C%A0"
            "&locale=zh&mine=true");
  auto sent = backend.requests("GET", "/community/posts");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-1");

  // The own posts never fall back to an anonymous request; the feed does.
  backend.route("GET", "/community/posts", [](const test::RecordedRequest& r) {
    return r.has_header("authorization") ? FakeResponse::text(401, "expired")
                                         : FakeResponse::json(200, json::object{{"items", json::array{}}});
  });
  backend.clear_requests();
  EXPECT_EQ(invoke("community_posts_list", {{"mine", true}}).error, "커뮤니티 게시글 조회 실패 (HTTP 401) - expired");
  EXPECT_EQ(backend.requests("GET", "/community/posts").size(), 1u);
  backend.clear_requests();
  EXPECT_TRUE(invoke("community_posts_list").ok);
  EXPECT_EQ(backend.requests("GET", "/community/posts").size(), 2u);
}

TEST_F(CommunityFeed, ListMediaUrls) {
  const auto b = backend.base_url();
  struct Case {
    std::string reply;
    std::string result;
  };
  // The fake back end is http: a picture made absolute on it is an http link,
  // which the picture rule does not draw (a kept reference); the other media
  // stay links.
  const std::string kept = community::kept_reference(b + "/a.png");
  const std::vector<Case> cases = {
      {R"({"items":[{"imageUrl":"/a.png","attachments":[{"url":"/f.pdf"}]},7,{"linkUrl":"//x"}],"total":3})",
       R"({"items":[{"imageUrl":")" + kept + R"(","attachments":[{"url":")" + b +
           R"(/f.pdf"}]},7,{"linkUrl":"//x"}],"total":3})"},
      {R"({"items":{"imageUrl":"/a.png"}})", R"({"items":{"imageUrl":"/a.png"}})"},
      {R"({"imageUrl":"/a.png"})", R"({"imageUrl":"/a.png"})"},
      // The page reads a bare list as the feed too.
      {R"([{"imageUrl":"/a.png","fileUrl":"/f.pdf"}])",
       R"([{"imageUrl":")" + kept + R"(","fileUrl":")" + b + R"(/f.pdf"}])"},
  };
  for (const auto& c : cases) {
    backend.route("GET", "/community/posts", FakeResponse::text(200, c.reply, "application/json"));
    auto r = invoke("community_posts_list");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(json::write(r.value), c.result);
  }
}

// Any user can post: a picture past the pixel bound, one nobody can size, or
// one behind a character a browser's trim would remove reaches no reader.
// The page gets no picture of a post as it came: a source becomes the core's
// reference, any other text a kept reference the page never draws (an edit
// gives it back); the post and its other media stay.
TEST_F(CommunityFeed, PicturesOfAPostPassTheOnePictureRule) {
  const std::string fine = test::png_data_url(4, 4);
  const std::string bomb = test::picture_data_url("image/png", test::blank_png_bytes(20000, 20000));
  const std::string bom = "\xEF\xBB\xBF";
  auto image = [](const std::string& url) { return json::object{{"type", "image"}, {"url", url}}; };
  struct Case {
    std::string image_url;
    bool kept;
  };
  const std::vector<Case> cases = {
      {bomb, false},
      {bom + fine, false},
      {" " + fine, false},
      {"data:image/png;base64,AAAA", false},
      {"DATA:image/png;base64," + fine.substr(22), false},
      {"http://cdn.example.com/a.png", false},
      {"https://cdn.example.com/a.png", true},
      {fine, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image_url.substr(0, 40));
    const json::object post{{"id", "p-1"},
                            {"title", "제목"},
                            {"imageUrl", c.image_url},
                            {"fileUrl", "https://cdn.example.com/f.pdf"},
                            {"attachments", json::array{image(c.image_url), image(fine),
                                                        json::object{{"type", "file"}, {"url", "/f.pdf"}}}}};
    // A kept picture reaches the page as the core's reference of its source.
    json::object want = post;
    if (!c.kept) {
      want["imageUrl"] = community::kept_reference(c.image_url);
      want["attachments"].as_array()[0].as_object()["url"] = community::kept_reference(c.image_url);
    } else {
      want["imageUrl"] = pictures::reference_of(c.image_url);
      want["attachments"].as_array()[0].as_object()["url"] = pictures::reference_of(c.image_url);
    }
    want["attachments"].as_array()[1].as_object()["url"] = pictures::reference_of(fine);
    want["attachments"].as_array()[2].as_object()["url"] = backend.base_url() + "/f.pdf";
    backend.route("GET", "/community/posts", FakeResponse::json(200, json::object{{"items", json::array{post}}}));
    backend.route("GET", "/community/posts/p-1", FakeResponse::json(200, post));
    auto listed = invoke("community_posts_list");
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_TRUE(listed.value == json::value(json::object{{"items", json::array{want}}}))
        << json::write(listed.value).substr(0, 300);
    auto got = invoke("community_post_get", {{"postId", "p-1"}});
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_TRUE(got.value == json::value(want)) << json::write(got.value).substr(0, 300);
  }
}

TEST_F(CommunityFeed, PostView) {
  const auto b = backend.base_url();
  backend.route("GET", "/community/posts/p-1",
                FakeResponse::json(200, json::object{{"id", "p-1"}, {"fileUrl", "/files/x.dwg"}}));
  struct Case {
    json::object args;
    std::string want;  // query sent, or "ERR:" + text
  };
  const std::vector<Case> cases = {
      {{{"postId", " p-1 "}}, ""},
      {{{"postId", "p-1"}, {"locale", "ko"}}, "locale=ko"},
      {{{"postId", "p-1"}, {"locale", " "}}, ""},
      {{{"postId", "p-1"}, {"locale", "jp"}}, "ERR:지원하지 않는 언어: jp"},
      {{{"postId", "p.1"}}, "ERR:게시글 ID 형식이 올바르지 않습니다"},
      {{{"postId", "  "}, {"locale", "jp"}}, "ERR:게시글 ID 형식이 올바르지 않습니다"},
  };
  for (const auto& c : cases) {
    backend.clear_requests();
    auto r = invoke("community_post_get", c.args);
    auto sent = backend.requests();
    if (!r.ok) {
      EXPECT_EQ("ERR:" + r.error, c.want) << json::write(c.args);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/community/posts/p-1");
    EXPECT_EQ(sent[0].query, c.want) << json::write(c.args);
    EXPECT_FALSE(sent[0].has_header("authorization"));
    EXPECT_EQ(json::write(r.value), R"({"id":"p-1","fileUrl":")" + b + R"(/files/x.dwg"})");
  }
  EXPECT_FALSE(invoke("community_post_get").ok);  // postId is required

  sign_in();
  backend.clear_requests();
  backend.route("GET", "/community/posts/p-2", FakeResponse::text(404, R"({"message":"없음"})"));
  auto r = invoke("community_post_get", {{"postId", "p-2"}});
  EXPECT_EQ(r.error, R"(커뮤니티 게시글 상세 조회 실패 (HTTP 404) - {"message":"없음"})");
  auto sent = backend.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-1");
}

TEST_F(CommunityFeed, Translate) {
  const std::string path = "/community/posts/p-1/translations";
  backend.route("POST", path, FakeResponse::json(200, json::object{{"title", "제목"}, {"imageUrl", "/a.png"}}));

  // Signed out: the sign-in text, nothing sent; checks come first.
  EXPECT_EQ(invoke("community_post_translate", {{"postId", "p-1"}, {"locale", "ko"}}).error, "로그인이 필요합니다");
  EXPECT_EQ(invoke("community_post_translate", {{"postId", "p-1"}, {"locale", "jp"}}).error,
            "지원하지 않는 언어: jp");
  EXPECT_EQ(invoke("community_post_translate", {{"postId", "p-1"}, {"locale", " "}}).error, "지원하지 않는 언어: ");
  EXPECT_EQ(invoke("community_post_translate", {{"postId", "p 1"}, {"locale", "jp"}}).error,
            "게시글 ID 형식이 올바르지 않습니다");
  EXPECT_FALSE(invoke("community_post_translate", {{"postId", "p-1"}}).ok);  // locale is required
  EXPECT_TRUE(backend.requests(std::string_view("POST"), path).empty());

  sign_in();
  auto r = invoke("community_post_translate", {{"postId", " p-1"}, {"locale", "zh "}});
  ASSERT_TRUE(r.ok) << r.error;
  // The translation comes back as the back end wrote it.
  EXPECT_EQ(json::write(r.value), R"({"title":"제목","imageUrl":"/a.png"})");
  auto sent = backend.requests(std::string_view("POST"), path);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"locale":"zh"})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-1");

  // An empty reply carries no translation.
  backend.route("POST", path, FakeResponse::empty(204));
  r = invoke("community_post_translate", {{"postId", "p-1"}, {"locale", "en"}});
  EXPECT_TRUE(r.error.starts_with("응답 파싱 실패: ")) << r.error;
  backend.route("POST", path, FakeResponse::text(429, "slow down"));
  r = invoke("community_post_translate", {{"postId", "p-1"}, {"locale", "en"}});
  EXPECT_EQ(r.error, "커뮤니티 게시글 번역 실패 (HTTP 429) - slow down");
}

}  // namespace
}  // namespace vq
