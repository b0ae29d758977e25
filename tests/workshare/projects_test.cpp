/*
 * Runs the workshare project commands against a fake back end and checks three results side by
 * side: the text handed back to the page, the rows left in workshare_recent_projects, and the
 * lines logged. The fixture signs in first, each test then routes the answers it needs and issues
 * commands, and a route registered again takes the place of the earlier one. Three suites skip the
 * commands and feed JSON or names straight to the functions that summarise an item, build a cache
 * row and validate a name. Throughout, the back end's answer decides the command's result, and a
 * cache failure is logged without changing it.
 */
#include <gtest/gtest.h>

#include "support/image_fixtures.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "workshare/projects.hpp"
#include "workshare/recent_cache.hpp"
#include "workshare/workshare_fixture.hpp"

namespace vq {
namespace {

using test::FakeResponse;
using test::RecordedRequest;

// Shared by the GET that lists and the POST that creates, so a test that needs both must route
// each method separately.
constexpr const char* kList = "/send-mode/projects";

// Member order matters: answers are compared as written text, so id, name and updatedAt must stay
// in this order. Pass a time such as "t2" when a test has to tell two listings apart.
json::value project(const std::string& id, const std::string& name, const std::string& updated = "2025-01-02T03:04:05Z") {
  return json::object{{"id", id}, {"name", name}, {"updatedAt", updated}};
}

// Keeps the order of the rows, so comparing the result also checks that order. The expected lists
// are sorted by id, not by place in the answer.
std::vector<std::string> ids_of(const std::vector<test::RecentRow>& rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(r.id);
  return out;
}

// A UTC write time as the clock gives it: 2025-03-04T05:06:07.089Z.
bool is_write_time(const std::string& t) {
  // Checks the shape, not the digits: 10 characters of date, T, 8 of time, a dot, 3 of
  // milliseconds and Z make 24. The length test must come first, since the indexes after it rely
  // on it.
  return t.size() == 24 && t[4] == '-' && t[10] == 'T' && t[19] == '.' && t.back() == 'Z';
}

// Signed-in fixture for the listing tests, and the base of the create, rename, delete and leave
// tests further down.
class Projects : public test::WorkshareFixture {
 protected:
  // The requests are cleared after signing in, so that a test can assert on an empty request log
  // without counting what sign-in sent.
  void SetUp() override {
    sign_in();
    backend.clear_requests();
  }
  // Routes the answer with status 200 and runs the command. Returns the command's text, which is
  // JSON on success or "ERR:" with a message. Calling it again replaces both the route and, if the
  // listing succeeds, the cached rows.
  std::string list(const json::value& answer) {
    backend.route("GET", kList, FakeResponse::json(200, answer));
    return call("workshare_projects");
  }
};

// The list may be the answer itself or sit under items, projects or data. Whatever the envelope,
// the page gets the answer unchanged; the envelope only decides which rows are cached.
TEST_F(Projects, ListsFoundByTheEnvelopeFillTheCache) {
  const json::array two{project("a", "A"), project("b", "B")};
  struct Case {
    std::string what;
    json::value answer;
    std::vector<std::string> cached;
  };
  // A member that is not an array is passed over, so items = 5 falls through to data. With two
  // arrays, items wins over data even when data is written first. An answer without a list counts
  // as an empty one and clears the cache.
  const std::vector<Case> cases = {
      {"bare array", two, {"a", "b"}},
      {"items", json::object{{"items", two}}, {"a", "b"}},
      {"projects", json::object{{"projects", json::array{project("c", "C")}}}, {"c"}},
      {"data", json::object{{"data", two}}, {"a", "b"}},
      {"items not a list", json::object{{"items", 5}, {"data", json::array{project("d", "D")}}}, {"d"}},
      {"items before data", json::object{{"data", two}, {"items", json::array{project("e", "E")}}}, {"e"}},
      {"no list", json::object{{"total", 2}}, {}},
      {"a number", 7, {}},
      {"empty list", json::array{}, {}},
  };
  for (const auto& c : cases) {
    list(two);  // something to replace
    // The two rows must be there beforehand, or the three cases that expect an empty cache would
    // also pass if the listing wrote nothing.
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_EQ(list(c.answer), json::write(c.answer)) << c.what << ": the answer comes back whole";
    EXPECT_EQ(ids_of(rows()), c.cached) << c.what;
  }
}

// The library is dropped from the answer and from the cache, while the members around the list and
// the order of the remaining items stay as they were.
TEST_F(Projects, TheModelingLibraryIsRemovedInPlace) {
  // Only an exact match on name removes an item. The trailing space saves "b", "t" has the text
  // under title instead of name, and 42 is no object at all. The total is passed on as sent and
  // not recounted.
  json::value answer = json::object{
      {"total", 3},
      {"items", json::array{project("a", "A"), project("lib", "모델링 라이브러리"), project("b", "모델링 라이브러리 "),
                            json::object{{"id", "t"}, {"title", "모델링 라이브러리"}}, 42}},
      {"next", nullptr}};
  auto got = list(answer);
  EXPECT_EQ(got, R"({"total":3,"items":[{"id":"a","name":"A","updatedAt":"2025-01-02T03:04:05Z"},)"
                 R"({"id":"b","name":"모델링 라이브러리 ","updatedAt":"2025-01-02T03:04:05Z"},)"
                 R"({"id":"t","title":"모델링 라이브러리"},42],"next":null})");
  // 42 stays in the answer but has no id, so it gets no row.
  EXPECT_EQ(ids_of(rows()), (std::vector<std::string>{"a", "b", "t"}));
}

// Sends 18 items through one listing. Four have an id the cache refuses (65 characters, a dot,
// blank, a number), which leaves 14 rows.
TEST_F(Projects, ItemsBecomeRowsByTheCacheRules) {
  // 200 characters of 3 bytes each, 600 bytes in all, to show that the name is cut by characters
  // and not by bytes.
  const std::string name200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "가";
    return s;
  }();
  // The prefix is 24 bytes long, so the filler brings the link to exactly 2049 bytes, which the
  // cache finds too long.
  const std::string https2049 = "https://cdn.example.com/" + std::string(2049 - 24, 'x');
  // A picture made 400 KiB long by what follows its end.
  std::string padded_png = test::png_bytes(test::Raster::gradient(2, 2));
  // Base64 writes 4 characters for 3 bytes, so 307,200 bytes become 409,600 characters. That is
  // far longer than the https link refused above, yet the picture is kept: inline pictures are not
  // held to the link's length limit.
  padded_png.resize(300 * 1024, 'p');
  const std::string data400k = test::picture_data_url("image/png", padded_png);
  const std::string mine = "'" + account_key() + "'";
  // Old rows that the listing has to clear. Two carry ids that appear in the answer but are
  // refused by the cache, so a refused item must not leave its stale row behind; "gone" is not in
  // the answer at all.
  sql("INSERT INTO workshare_recent_projects (account, id, name, updated_at) VALUES (" + mine + ", '" +
      std::string(65, 'L') + "', 'old', 't'), (" + mine + ", 'dot.id', 'old', 't'), (" + mine + ", 'gone', 'old', 't')");
  json::array items{
      json::object{{"id", "  spaced  "}, {"name", "S"}, {"updatedAt", " 2025-05-05 "}},
      json::object{{"id", std::string(65, 'L')}, {"name", "too long"}},
      json::object{{"id", "dot.id"}, {"name", "dot"}},
      json::object{{"id", "   "}, {"name", "blank id"}},
      json::object{{"id", 5}, {"name", "number id"}},
      json::object{{"id", "long-name"}, {"name", name200}},
      json::object{{"id", "titled"}, {"title", "  제목  "}},
      json::object{{"id", "blank-name"}, {"name", "   "}, {"title", "ignored"}},
      json::object{{"id", "no-time-1"}},
      json::object{{"id", "no-time-2"}, {"updatedAt", 5}},
      json::object{{"id", "snake"}, {"updated_at", "2024-02-02"}, {"thumbnail_url", "https://img.example/p.png"}},
      json::object{{"id", "spaced-link"}, {"thumbnailUrl", " https://img.example/p.png "}},
      json::object{{"id", "http"}, {"thumbnailUrl", "http://img.example/p.png"}},
      json::object{{"id", "https-long"}, {"thumbnailUrl", https2049}},
      json::object{{"id", "asset"}, {"thumbnailUrl", "asset://localhost/p.png"}},
      json::object{{"id", "upper"}, {"thumbnailUrl", "HTTPS://img.example/p.png"}},
      json::object{{"id", "data"}, {"thumbnailUrl", data400k}},
      json::object{{"id", "not-image"}, {"thumbnailUrl", "data:text/plain,hi"}},
  };
  list(items);
  auto cached = rows();
  EXPECT_EQ(ids_of(cached),
            (std::vector<std::string>{"asset", "blank-name", "data", "http", "https-long", "long-name", "no-time-1",
                                      "no-time-2", "not-image", "snake", "spaced", "spaced-link", "titled", "upper"}));
  auto r = [&](const std::string& id) { return row(id).value_or(test::RecentRow{"<none>", "", "", {}, {}, {}, ""}); };
  EXPECT_EQ(r("spaced").name, "S");
  EXPECT_EQ(r("spaced").updated_at, "2025-05-05") << "the summary trims the time";
  // The cut falls after 120 characters, which is 360 of the 600 bytes, so no character is split.
  EXPECT_EQ(r("long-name").name, name200.substr(0, 120 * 3));
  EXPECT_EQ(r("titled").name, "제목");
  EXPECT_EQ(r("blank-name").name, "blank-name") << "a blank name is no name; the title is not consulted";
  EXPECT_TRUE(is_write_time(r("no-time-1").updated_at)) << r("no-time-1").updated_at;
  EXPECT_EQ(r("no-time-1").updated_at, r("no-time-2").updated_at) << "one write time per listing";
  EXPECT_EQ(r("snake").updated_at, "2024-02-02");
  EXPECT_EQ(r("snake").thumbnail_url, "https://img.example/p.png");
  EXPECT_EQ(r("http").thumbnail_url, std::nullopt);
  EXPECT_EQ(r("https-long").thumbnail_url, std::nullopt);
  EXPECT_EQ(r("spaced-link").thumbnail_url, std::nullopt) << "untrimmed, as the page reads it";
  EXPECT_EQ(r("asset").thumbnail_url, std::nullopt) << "the page draws no asset: link";
  EXPECT_EQ(r("upper").thumbnail_url, std::nullopt);
  EXPECT_EQ(r("data").thumbnail_url, data400k);
  EXPECT_EQ(r("not-image").thumbnail_url, std::nullopt);
}

// A project's picture is chosen by whoever shares it: one past the pixel
// bound, or one nobody can size, reaches neither the page nor the cache; the
// project stays listed. What is kept reaches the page as the core's reference.
TEST_F(Projects, PicturesPastThePixelBoundReachNeitherThePageNorTheCache) {
  const std::string fine = test::png_data_url(4, 4);
  // 400 million pixels declared by a blank image. The bound is on the pixels, not on the length of
  // the data.
  const std::string png_bomb = test::picture_data_url("image/png", test::blank_png_bytes(20000, 20000));
  // 16383 is the longest side WebP allows, which gives about 268 million pixels. It goes under the
  // other spelling of the member, so both spellings are checked.
  const std::string webp_bomb =
      test::picture_data_url("image/webp", test::blank_lossless_webp_bytes(16383, 16383));
  json::array items{
      json::object{{"id", "png-bomb"}, {"thumbnailUrl", png_bomb}},
      json::object{{"id", "webp-bomb"}, {"thumbnail_url", webp_bomb}},
      json::object{{"id", "bomb-then-link"}, {"thumbnailUrl", png_bomb}, {"thumbnail_url", "https://img.example/p.png"}},
      json::object{{"id", "no-picture"}, {"thumbnailUrl", "data:image/png;base64,AAAA"}},
      json::object{{"id", "fine"}, {"thumbnailUrl", fine}},
      // Read exactly as given: what a browser's trim would remove counts.
      json::object{{"id", "bom-bomb"}, {"thumbnailUrl", "\xEF\xBB\xBF" + png_bomb}},
      json::object{{"id", "bom-fine"}, {"thumbnailUrl", "\xEF\xBB\xBF" + fine}},
      json::object{{"id", "spaced-fine"}, {"thumbnailUrl", " " + fine}},
      json::object{{"id", "link"}, {"thumbnailUrl", "https://img.example/q.png"}},
  };
  // The result is parsed instead of compared as text, because accepted pictures come back as
  // references whose full text the test does not fix.
  const auto answer = json::parse(list(json::object{{"items", items}}));
  const auto& listed = answer.at("items").as_array();
  // Refused pictures must not remove their items. The loop below pairs answer and expectation by
  // index, so the counts have to match first.
  ASSERT_EQ(listed.size(), items.size());
  // Here key is the member to look at in the page's answer, kept says whether it holds a reference
  // or null there, and cached is the original text expected in the row.
  struct Row {
    const char* id;
    const char* key;
    bool kept;
    std::optional<std::string> cached;
  };
  // Must stay in the order of the items above. In "bomb-then-link" the refused picture turns into
  // null, the summary passes over it to the second spelling, and so the link is what gets cached.
  const Row rows_want[] = {
      {"png-bomb", "thumbnailUrl", false, std::nullopt},
      {"webp-bomb", "thumbnail_url", false, std::nullopt},
      {"bomb-then-link", "thumbnailUrl", false, "https://img.example/p.png"},
      {"no-picture", "thumbnailUrl", false, std::nullopt},
      {"fine", "thumbnailUrl", true, fine},
      {"bom-bomb", "thumbnailUrl", false, std::nullopt},
      {"bom-fine", "thumbnailUrl", false, std::nullopt},
      {"spaced-fine", "thumbnailUrl", false, std::nullopt},
      {"link", "thumbnailUrl", true, "https://img.example/q.png"},
  };
  for (std::size_t i = 0; i < std::size(rows_want); ++i) {
    const auto& w = rows_want[i];
    SCOPED_TRACE(w.id);
    EXPECT_EQ(listed[i].at("id"), json::value(w.id));
    const auto& picture = listed[i].at(w.key);
    // Links and inline pictures alike reach the page as a reference starting with "vqpic:", while
    // the cache holds the address or data they came with.
    if (w.kept) EXPECT_TRUE(picture.is_string() && json::view(picture.as_string()).starts_with("vqpic:"));
    else EXPECT_TRUE(picture.is_null()) << json::write(picture).substr(0, 80);
    const auto cached = row(w.id);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->thumbnail_url, w.cached);
  }
  // The loop looks at one member per item. This is the other member of "bomb-then-link": refusing
  // the first picture must not take the second with it.
  EXPECT_TRUE(json::view(listed[2].at("thumbnail_url").as_string()).starts_with("vqpic:"));
}

// A single project's record reaches the page as the listed ones do: its
// picture only as the core's reference, the record kept.
TEST_F(Projects, AProjectRecordsPicturePassesThePictureRule) {
  // The byte order mark in front means the text no longer starts with "data:", and the picture
  // behind it is past the pixel bound as well.
  const std::string bomb = "\xEF\xBB\xBF" + test::picture_data_url("image/png", test::blank_png_bytes(20000, 20000));
  // Carries a refused and an acceptable picture together, so each command has to handle both
  // members of the one record.
  auto record = [&](const std::string& id, std::string_view name) {
    return json::object{{"id", id}, {"name", name}, {"thumbnailUrl", bomb}, {"thumbnail_url", "https://img.example/p.png"}};
  };
  // One listing serves both ensure commands, which pick their project by name. The POST below
  // answers with id "new", so getting "ws" and "lib" back shows that the listed record was
  // returned and not a newly created one.
  backend.route("GET", kList,
                FakeResponse::json(200, json::array{record("ws", "내 Workshare 작업"), record("lib", "모델링 라이브러리")}));
  backend.route("POST", kList, FakeResponse::json(200, record("new", "N")));
  backend.route("PATCH", "/send-mode/projects/p", FakeResponse::json(200, record("p", "R")));
  struct Case {
    const char* command;
    json::object args;
    const char* id;
  };
  const std::vector<Case> cases = {
      {"workshare_project_create", {{"name", "N"}}, "new"},
      {"workshare_project_rename", {{"projectId", "p"}, {"name", "R"}}, "p"},
      {"workshare_workspace_ensure", {}, "ws"},
      {"modeling_library_ensure", {}, "lib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto got = json::parse(call(c.command, c.args));
    ASSERT_TRUE(got.is_object()) << json::write(got).substr(0, 200);
    EXPECT_EQ(got.at("id"), json::value(c.id));
    EXPECT_TRUE(got.at("thumbnailUrl").is_null()) << json::write(got.at("thumbnailUrl")).substr(0, 80);
    EXPECT_TRUE(json::view(got.at("thumbnail_url").as_string()).starts_with("vqpic:"));
  }
}

// The preview columns are not part of a listing, so they are set here by SQL. The second listing
// changes name and time, which proves the row was rewritten and the preview values carried over by
// id.
TEST_F(Projects, ThePreviewColumnsSurviveAListing) {
  list(json::array{project("a", "A", "t1")});
  sql("UPDATE workshare_recent_projects SET preview_thumbnail_url = 'data:image/png;base64,AA', "
      "preview_thumb_key = 'k1' WHERE id = 'a'");
  list(json::array{project("a", "A2", "t2"), project("b", "B")});
  auto a = row("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "A2");
  EXPECT_EQ(a->updated_at, "t2");
  EXPECT_EQ(a->preview_thumbnail_url, "data:image/png;base64,AA");
  EXPECT_EQ(a->preview_thumb_key, "k1");
}

// Replacing the rows must be all or nothing. If the old rows were removed separately from the
// failing insert, "a" and "b" would be gone here.
TEST_F(Projects, AFailedCacheWriteKeepsTheOldRowsAndStillAnswers) {
  list(json::array{project("a", "A"), project("b", "B")});
  // A TEMP trigger is seen only by the connection that made it, so this works because the command
  // writes through the same connection as sql().
  sql("CREATE TEMP TRIGGER refuse BEFORE INSERT ON workshare_recent_projects "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  // Starts after the first listing, so the single line expected below belongs to the failed write.
  log::Capture logged;
  json::value answer = json::array{project("c", "C")};
  EXPECT_EQ(list(answer), json::write(answer));
  EXPECT_EQ(ids_of(rows()), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(logged.lines().size(), 1u) << logged.joined();
  EXPECT_EQ(logged.lines()[0], "[workshare] recent cache failed: disk says no");
}

// Neither a failed status nor a 200 with an unreadable body may touch the cached rows; only a
// parsed answer replaces them.
TEST_F(Projects, AFailedListingLeavesTheCacheAlone) {
  list(json::array{project("a", "A")});
  backend.route("GET", kList, FakeResponse::text(500, "down"));
  // The status is reported but the body, "down", is not quoted. A refused leave, further down,
  // does quote its body.
  EXPECT_EQ(call("workshare_projects"), "ERR:프로젝트 조회 실패 (HTTP 500)");
  backend.route("GET", kList, FakeResponse::text(200, "not json"));
  // Only the start is compared, as the rest is the parser's own wording.
  EXPECT_TRUE(call("workshare_projects").starts_with("ERR:응답 파싱 실패: "));
  EXPECT_EQ(ids_of(rows()), (std::vector<std::string>{"a"}));
}

// The list's 302 to another origin (another port of this machine here) is
// not followed: nothing of that listener reaches the page or the cache.
TEST_F(Projects, ARedirectLeavesNoOrigin) {
  list(json::array{project("a", "A")});
  test::FakeBackend listener;
  // The listener has a valid list ready, so if the redirect were followed, "x" would show up in
  // the answer and the cache.
  listener.route("GET", kList, FakeResponse::json(200, json::array{project("x", "X")}));
  backend.route("GET", kList, FakeResponse::redirect(302, listener.url(kList)));
  EXPECT_EQ(call("workshare_projects"), "ERR:백엔드 연결 실패: redirect to another origin refused");
  EXPECT_EQ(listener.count("GET", kList), 0u);
  EXPECT_EQ(ids_of(rows()), (std::vector<std::string>{"a"}));

  // A redirect to a path on the same origin is followed, and its answer replaces the cache like a
  // direct one.
  backend.route("GET", "/send-mode/projects-moved", FakeResponse::json(200, json::array{project("b", "B")}));
  backend.route("GET", kList, FakeResponse::redirect(302, "/send-mode/projects-moved"));
  EXPECT_EQ(call("workshare_projects"), json::write(json::array{project("b", "B")}));
  EXPECT_EQ(ids_of(rows()), (std::vector<std::string>{"b"}));
}

// The summary reduces an item to id, name, updatedAt and thumbnailUrl. For each it takes the first
// spelling that holds a string and passes over other types.
TEST(ProjectSummaries, ReadByTheirAliases) {
  struct Case {
    std::string item;
    std::string summary;  // "" for none
  };
  // A string decides even when it is of no use: a blank name hides the title, and an empty or http
  // thumbnailUrl hides a good thumbnail_url. A number, null or false lets the next spelling speak,
  // as with name 7 and title " T " giving "T". Without a non-empty string id there is no summary.
  const std::vector<Case> cases = {
      {R"({"id":" p "})", R"({"id":"p"})"},
      {R"({"id":"p","name":" N ","title":"T"})", R"({"id":"p","name":"N"})"},
      {R"({"id":"p","name":" ","title":"T"})", R"({"id":"p"})"},
      {R"({"id":"p","name":7,"title":" T "})", R"({"id":"p","name":"T"})"},
      {R"({"id":"p","updatedAt":null,"updated_at":" u ","lastOpenedAt":"l"})", R"({"id":"p","updatedAt":"u"})"},
      {R"({"id":"p","lastOpenedAt":"l"})", R"({"id":"p","updatedAt":"l"})"},
      // The picture is read untrimmed, by the picture rule.
      {R"({"id":"p","thumbnailUrl":"https://x","thumbnail_url":"https://y"})", R"({"id":"p","thumbnailUrl":"https://x"})"},
      {R"({"id":"p","thumbnailUrl":" https://x ","thumbnail_url":"https://y"})", R"({"id":"p"})"},
      {R"({"id":"p","thumbnailUrl":"","thumbnail_url":"https://y"})", R"({"id":"p"})"},
      {R"({"id":"p","thumbnailUrl":false,"thumbnail_url":"https://y"})", R"({"id":"p","thumbnailUrl":"https://y"})"},
      {R"({"id":"p","thumbnailUrl":"http://x"})", R"({"id":"p"})"},
      {R"({"id":"a.b"})", R"({"id":"a.b"})"},  // the summary keeps it; the cache does not
      {R"({"id":""})", ""},
      {R"({"id":7})", ""},
      {R"({"name":"n"})", ""},
      {R"("p")", ""},
  };
  for (const auto& c : cases) {
    auto got = workshare::read_project_list_item(json::parse(c.item));
    EXPECT_EQ(got ? json::write(*got) : "", c.summary) << c.item;
  }
  // The summary keeps a picture of up to 512 KiB.
  std::string big = "https://" + std::string(524'288 - 8, 'x');
  auto kept = workshare::read_project_list_item(json::object{{"id", "p"}, {"thumbnailUrl", big}});
  EXPECT_TRUE(kept->contains("thumbnailUrl"));
  auto dropped = workshare::read_project_list_item(json::object{{"id", "p"}, {"thumbnailUrl", big + "x"}});
  EXPECT_FALSE(dropped->contains("thumbnailUrl"));
}

// Unlike the summary, a row takes the first spelling that is present, whatever its type. A name of
// 5 or null therefore hides the title, and the row falls back to its id as name.
TEST(RecentProjectRow, APresentMemberDecides) {
  struct Case {
    std::string project;
    std::string row;  // id|name|updated_at|thumbnail or "" for none
  };
  // W stands for the write time passed in, used when the deciding time is blank or no string. The
  // id is not trimmed here, so " p " is refused; a listing can cache "  spaced  " because the
  // summary has trimmed it first. A time that is accepted keeps its spaces, as " l " does.
  const std::vector<Case> cases = {
      {R"({"id":"p","name":"N","updatedAt":"u"})", "p|N|u|-"},
      {R"({"id":"p","name":5,"title":"T"})", "p|p|W|-"},
      {R"({"id":"p","name":null,"title":"T"})", "p|p|W|-"},
      {R"({"id":"p","title":" T "})", "p|T|W|-"},
      {R"({"id":"p","updatedAt":" ","updated_at":"u"})", "p|p|W|-"},
      {R"({"id":"p","updatedAt":7,"lastOpenedAt":"l"})", "p|p|W|-"},
      {R"({"id":"p","lastOpenedAt":" l "})", "p|p| l |-"},
      {R"({"id":"p","thumbnailUrl":null,"thumbnail_url":"https://x"})", "p|p|W|-"},
      {R"({"id":"p","thumbnail_url":" https://x "})", "p|p|W|-"},
      {R"({"id":"p","thumbnail_url":"https://x"})", "p|p|W|https://x"},
      {R"({"id":" p "})", ""},
      {R"({"id":"a.b"})", ""},
      {R"([{"id":"p"}])", ""},
  };
  for (const auto& c : cases) {
    auto r = workshare::recent_project_row(json::parse(c.project), "W");
    std::string got = r ? r->id + "|" + r->name + "|" + r->updated_at + "|" + r->thumbnail_url.value_or("-") : "";
    EXPECT_EQ(got, c.row) << c.project;
  }
}

// The limit is 160 characters, counted after trimming: 160 letters with a space on either side
// pass, although they are 162 long.
TEST(ProjectName, Rule) {
  // 480 bytes but 160 characters, so a limit counted in bytes would refuse it.
  std::string korean160;
  for (int i = 0; i < 160; ++i) korean160 += "설";
  struct Case {
    std::string name;
    std::string result;  // "" when refused
  };
  // Trimming covers more than ASCII: the ideographic space U+3000 and the no-break space U+00A0
  // are removed too.
  const std::vector<Case> cases = {
      {"  설계  ", "설계"},
      {"\u3000a\u00a0", "a"},
      {korean160, korean160},
      {std::string(160, 'a'), std::string(160, 'a')},
      {" " + std::string(160, 'a') + " ", std::string(160, 'a')},
      {std::string(161, 'a'), ""},
      {"", ""},
      {" \t\n", ""},
  };
  for (const auto& c : cases) {
    // Stays empty when the call throws, which is how a refused name matches the "" in its case.
    std::string got;
    try {
      got = workshare::validate_project_name(c.name);
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "프로젝트 이름은 1~160자여야 합니다");
    }
    EXPECT_EQ(got, c.result) << c.name;
  }
}

// Adds nothing to the fixture; it gives the commands that change a project a suite name of their
// own.
class Lifecycle : public Projects {};

TEST_F(Lifecycle, NamesAreCheckedBeforeAnyRequest) {
  std::string korean160;
  for (int i = 0; i < 160; ++i) korean160 += "설";
  for (const std::string& bad : {std::string(161, 'a'), std::string("   ")}) {
    EXPECT_EQ(call("workshare_project_create", {{"name", bad}}), "ERR:프로젝트 이름은 1~160자여야 합니다");
    EXPECT_EQ(call("workshare_project_rename", {{"projectId", "p1"}, {"name", bad}}),
              "ERR:프로젝트 이름은 1~160자여야 합니다");
  }
  // Both arguments are bad here, and the error names the id: it is checked before the name.
  EXPECT_EQ(call("workshare_project_rename", {{"projectId", "p 1"}, {"name", ""}}), "ERR:invalid project id");
  EXPECT_TRUE(backend.requests().empty());

  // Echoes the request body, so the command's result shows what was sent: the name, and a
  // visibility of private that the caller did not pass.
  backend.route("POST", kList, [](const RecordedRequest& r) { return FakeResponse::json(200, r.json()); });
  EXPECT_EQ(call("workshare_project_create", {{"name", korean160}}),
            R"({"name":")" + korean160 + R"(","visibility":"private"})");
}

// Follows one row through create and rename. The steps build on each other: each later check
// relies on the name, picture or row count the earlier ones left.
TEST_F(Lifecycle, CreateAndRenameWriteTheRowFromTheAnswer) {
  // The answer has no time, so the row gets the clock's write time. The rename below does carry
  // one, and "t2" is stored as given.
  backend.route("POST", kList, FakeResponse::json(200, json::object{{"id", "new-1"}, {"name", "새 프로젝트"}}));
  EXPECT_EQ(call("workshare_project_create", {{"name", "새 프로젝트"}}), R"({"id":"new-1","name":"새 프로젝트"})");
  auto created = row("new-1");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->name, "새 프로젝트");
  EXPECT_TRUE(is_write_time(created->updated_at)) << created->updated_at;

  backend.route("PATCH", "/send-mode/projects/new-1",
                FakeResponse::json(200, json::object{{"id", "new-1"}, {"name", "바뀐 이름"}, {"updatedAt", "t2"}}));
  call("workshare_project_rename", {{"projectId", "new-1"}, {"name", "바뀐 이름"}});
  EXPECT_EQ(row("new-1")->name, "바뀐 이름");
  EXPECT_EQ(row("new-1")->updated_at, "t2");

  // A rename answered without a record took effect all the same: the row
  // gets the name sent (trimmed) and the write time, and keeps its picture.
  log::Capture logged;
  // Set by SQL because none of the answers in this test carries a picture; the renames below must
  // leave it in place.
  sql("UPDATE workshare_recent_projects SET thumbnail_url = 'https://cdn.example.com/t.png' WHERE id = 'new-1'");
  // No content is recognised by the empty body, not by the status: 204 and an empty 200 behave the
  // same.
  for (auto answer : {FakeResponse::empty(204), FakeResponse::empty(200)}) {
    backend.route("PATCH", "/send-mode/projects/new-1", answer);
    EXPECT_EQ(call("workshare_project_rename", {{"projectId", "new-1"}, {"name", " 또 "}}), "null");
    auto renamed = row("new-1");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name, "또");
    EXPECT_TRUE(is_write_time(renamed->updated_at)) << renamed->updated_at;
    EXPECT_EQ(renamed->thumbnail_url, "https://cdn.example.com/t.png");
    // Puts the old name back, so the second pass has a change to prove, and so the check further
    // down finds this name untouched.
    sql("UPDATE workshare_recent_projects SET name = '바뀐 이름' WHERE id = 'new-1'");
  }
  // An empty answer for a project not cached yet writes its row.
  backend.route("PATCH", "/send-mode/projects/new-2", FakeResponse::empty(204));
  EXPECT_EQ(call("workshare_project_rename", {{"projectId", "new-2"}, {"name", "둘째"}}), "null");
  EXPECT_EQ(row("new-2")->name, "둘째");
  // Removed so that the row count at the end is 1, for "new-1" alone.
  sql("DELETE FROM workshare_recent_projects WHERE id = 'new-2'");

  // Answers that are no project record write nothing, and log nothing.
  backend.route("POST", kList, FakeResponse::json(200, json::object{{"ok", true}}));
  EXPECT_EQ(call("workshare_project_create", {{"name", "x"}}), R"({"ok":true})");
  // A body without an id is not the same as an empty body: the name sent is not written to the row
  // in its place.
  backend.route("PATCH", "/send-mode/projects/new-1", FakeResponse::json(200, json::object{{"name", "없음"}}));
  EXPECT_EQ(call("workshare_project_rename", {{"projectId", "new-1"}, {"name", "없음"}}), R"({"name":"없음"})");
  EXPECT_EQ(row("new-1")->name, "바뀐 이름");
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(logged.lines().empty()) << logged.joined();
}

// A successful delete or leave drops the project's row. An empty answer reaches the page as
// "null", a JSON one as it was sent.
TEST_F(Lifecycle, DeleteAndLeaveRemoveTheRow) {
  list(json::array{project("a", "A"), project("b", "B"), project("c", "C")});
  log::Capture logged;
  backend.route("DELETE", "/send-mode/projects/a", FakeResponse::empty(204));
  EXPECT_EQ(call("workshare_project_delete", {{"projectId", "a"}}), "null");
  backend.route("DELETE", "/send-mode/projects/b/members/me", FakeResponse::json(200, json::object{{"left", true}}));
  EXPECT_EQ(call("workshare_project_leave", {{"projectId", "b"}}), R"({"left":true})");
  // Removing a row that was never cached is no failure, so it must leave no line in the log.
  backend.route("DELETE", "/send-mode/projects/never-cached", FakeResponse::json(200, json::object{}));
  EXPECT_EQ(call("workshare_project_delete", {{"projectId", "never-cached"}}), "{}");
  EXPECT_EQ(ids_of(rows()), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(logged.lines().empty()) << logged.joined();

  // A refused leave keeps the row and carries the back end's reason.
  backend.route("DELETE", "/send-mode/projects/c/members/me",
                FakeResponse::json(403, json::object{{"message", "소유자는 나갈 수 없습니다"}}));
  // The body is appended as received after " - ", JSON and all. When the body is empty, as in the
  // next call, the separator is left out too.
  EXPECT_EQ(call("workshare_project_leave", {{"projectId", "c"}}),
            R"(ERR:작업공간 나가기 실패 (HTTP 403) - {"message":"소유자는 나갈 수 없습니다"})");
  backend.route("DELETE", "/send-mode/projects/c/members/me", FakeResponse::empty(403));
  EXPECT_EQ(call("workshare_project_leave", {{"projectId", "c"}}), "ERR:작업공간 나가기 실패 (HTTP 403)");
  EXPECT_EQ(ids_of(rows()), (std::vector<std::string>{"c"}));
}

// The back end has already accepted each change, so the page still gets its answer and the cache
// failure only goes to the log.
TEST_F(Lifecycle, ACacheStepFailureIsLoggedUnderTheCommandsLabel) {
  // Both rows must exist first: a DELETE trigger fires per row, so removing an uncached project
  // would raise nothing.
  list(json::array{project("a", "A"), project("b", "B")});
  sql("CREATE TEMP TRIGGER refuse_insert BEFORE INSERT ON workshare_recent_projects "
      "BEGIN SELECT RAISE(ABORT, 'no insert'); END; "
      "CREATE TEMP TRIGGER refuse_delete BEFORE DELETE ON workshare_recent_projects "
      "BEGIN SELECT RAISE(ABORT, 'no delete'); END");
  backend.route("POST", kList, FakeResponse::json(200, project("n", "N")));
  backend.route("PATCH", "/send-mode/projects/a", FakeResponse::json(200, project("a", "A2")));
  backend.route("DELETE", "/send-mode/projects/a", FakeResponse::json(200, json::object{}));
  backend.route("DELETE", "/send-mode/projects/b/members/me", FakeResponse::json(200, json::object{}));
  log::Capture logged;
  EXPECT_EQ(call("workshare_project_create", {{"name", "N"}}), json::write(project("n", "N")));
  EXPECT_EQ(call("workshare_project_rename", {{"projectId", "a"}, {"name", "A2"}}), json::write(project("a", "A2")));
  EXPECT_EQ(call("workshare_project_delete", {{"projectId", "a"}}), "{}");
  EXPECT_EQ(call("workshare_project_leave", {{"projectId", "b"}}), "{}");
  // The rename reports "no insert", which shows that it writes its row through an INSERT even
  // though "a" is already cached.
  EXPECT_EQ(logged.lines(), (std::vector<std::string>{
                                "[workshare] recent cache create sync failed: no insert",
                                "[workshare] recent cache rename sync failed: no insert",
                                "[workshare] recent cache delete failed: no delete",
                                "[workshare] recent cache leave failed: no delete",
                            }));
  EXPECT_EQ(ids_of(rows()), (std::vector<std::string>{"a", "b"}));
  // The back end answered "A2", but the refused write leaves the row as it was before.
  EXPECT_EQ(row("a")->name, "A");
}

// Both answers are passed through as they came. Emptying the trash takes no project id.
TEST_F(Lifecycle, QuotaAndTrash) {
  backend.route("GET", "/send-mode/projects/p1/storage-quota",
                FakeResponse::json(200, json::object{{"usedBytes", 10}, {"limitBytes", 100}}));
  EXPECT_EQ(call("workshare_storage_quota", {{"projectId", "p1"}}), R"({"usedBytes":10,"limitBytes":100})");
  backend.route("POST", "/send-mode/trash/empty", FakeResponse::json(200, json::object{{"deleted", 3}}));
  EXPECT_EQ(call("workshare_trash_empty"), R"({"deleted":3})");
  // Fails the test by throwing if the request was never sent.
  auto trash = backend.requests("POST", "/send-mode/trash/empty").at(0);
  EXPECT_FALSE(trash.has_header("content-type"));
  // A missing content-length and an explicit 0 are both accepted, as either one means that no body
  // was sent.
  EXPECT_EQ(trash.header("content-length").value_or("0"), "0") << "no body at all";
}

}  // namespace
}  // namespace vq
