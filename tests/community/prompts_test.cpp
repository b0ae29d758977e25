// The shared-prompt gallery: list pages and their offline cache in a real
// studio.db, prompt submission as a multipart form, and translation, driven
// through the command table.
#include "auth/auth_fixture.hpp"
#include "support/image_fixtures.hpp"
#include "support/multipart.hpp"
#include "support/studio_db.hpp"
#include "support/temp_env.hpp"
#include "util/crypto.hpp"
#include "util/image.hpp"

namespace vq {
namespace {

using test::FakeResponse;

// The query the list command sends when called with no arguments. Search and locale join it only
// when the caller gives them, so the table in ListArguments builds longer expectations by
// appending to this text.
constexpr std::string_view kBaseQuery = "limit=24&offset=0&category=rendering&sort=latest";

// Members are built in declaration order, so env exists before the database is opened and outlives
// this fixture's handle on it. The gallery tests derive from this and replace the default route as
// they go.
struct PromptGallery : test::AuthFixture {
  test::TempEnv env;
  std::shared_ptr<StudioDb> db = test::open_test_db();

  PromptGallery() {
    // The app and the fixture hold the same database, which lets rows() and sql() look at and
    // change exactly what the commands use.
    app.app()->manage(db);
    backend.route("GET", "/community-prompts", FakeResponse::json(200, json::object{{"items", json::array{}}}));
  }

  // The answer as JSON text, or "ERR:" and the failure text.
  std::string call(std::string_view command, json::object args = {}) {
    // Folding success and failure into one string lets a single EXPECT_EQ cover both. A command
    // that succeeds with nothing to give yields the text "null", which is how a cache miss shows
    // up in these tests.
    auto r = invoke(command, std::move(args));
    return r.ok ? json::write(r.value) : "ERR:" + r.error;
  }
  // Every cached row as key -> payload.
  std::map<std::string, std::string> rows() {
    auto read = [](Connection& conn) {
      std::map<std::string, std::string> out;
      // The account column is not read, so rows that share a cache_key under different accounts
      // fold into one map entry, the last one read winning.
      auto st = conn.prepare("SELECT cache_key, payload FROM community_prompts_cache");
      while (st.step()) out[st.text(0)] = st.text(1);
      return out;
    };
    return app.run(db->run(read));
  }
  void sql(const std::string& statements) {
    // The job captures its own copy of the text, so it does not depend on the caller's string.
    // Nothing is bound: values must already be quoted inside the statements.
    auto job = [statements](Connection& conn) { conn.exec(statements); };
    app.run(db->run(job));
  }
};

TEST_F(PromptGallery, FirstPageIsStoredAndServedOffline) {
  sign_in();
  const auto b = backend.base_url();
  // Spaces between the tokens: the payload is stored compact, members in the
  // order they came.
  const std::string reply =
      R"({"total": 6, "items": [{"id": "a", "imageUrl": "/uploads/a.jpg", "user": {"name": "kim", "avatarUrl": "//cdn/u.png"}},)"
      R"( {"imageUrl": ""}, {"imageUrl": "https://x.example/b.png"}, {"imageUrl": 5}, {"user": "n", "imageUrl": "p.png"}, 7],)"
      R"( "next": null})";
  // Only string imageUrl and avatarUrl values that begin with a slash get the backend's base URL
  // in front, and "//cdn/u.png" counts as one. Empty, absolute and relative strings, the number 5,
  // the bare item 7 and a user that is a string stay untouched.
  const std::string resolved = R"({"total":6,"items":[{"id":"a","imageUrl":")" + b +
                               R"(/uploads/a.jpg","user":{"name":"kim","avatarUrl":")" + b +
                               R"(//cdn/u.png"}},{"imageUrl":""},{"imageUrl":"https://x.example/b.png"},)"
                               R"({"imageUrl":5},{"user":"n","imageUrl":"p.png"},7],"next":null})";
  // Served as raw text so that the spaces in the reply reach the parser. A reply built from a JSON
  // value would not show that the payload is rewritten compactly.
  backend.route("GET", "/community-prompts", FakeResponse::text(200, reply, "application/json"));

  EXPECT_EQ(call("community_prompts_list"), resolved);
  auto sent = backend.requests("GET", "/community-prompts");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, kBaseQuery);
  // The list is requested without the token even though an account is signed in.
  EXPECT_FALSE(sent[0].has_header("authorization"));
  // Key layout: category, sort, search, limit, locale. The empty search leaves two bars together,
  // and a missing locale is filed under "ko" although the query names none.
  const std::string key = "rendering|latest||24|ko";
  // The stored payload already has its URLs resolved, so an offline answer needs no further work
  // and equals the online one.
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{key, resolved}}));
  // A lambda called on the spot, so that the read can sit in one expression. If the row were
  // missing it would give an empty string, which the length check below reports.
  auto at = [this, &key] {
    auto read = [key](Connection& conn) {
      auto st = conn.prepare("SELECT fetched_at FROM community_prompts_cache WHERE cache_key = ?1");
      st.bind(1, key);
      return st.step() ? st.text(0) : std::string();
    };
    return app.run(db->run(read));
  }();
  // The shape is YYYY-MM-DDTHH:MM:SS.mmmZ: ten date characters, T at index 10, eight for the time,
  // the dot at 19, three digits and Z at 23. Asserting the length first keeps the indexing below
  // in range.
  ASSERT_EQ(at.size(), 24u) << at;
  EXPECT_EQ(at[10], 'T');
  EXPECT_EQ(at[19], '.');
  EXPECT_EQ(at.back(), 'Z');

  // Answered from the table alone; the offset is not part of the key.
  backend.clear_requests();
  EXPECT_EQ(call("community_prompts_list", {{"cachedOnly", true}}), resolved);
  EXPECT_EQ(call("community_prompts_list", {{"cachedOnly", true}, {"offset", 24}}), resolved);
  EXPECT_EQ(call("community_prompts_list", {{"cachedOnly", true}, {"locale", "ko"}}), resolved);
  // Another sort means another key. A miss is a successful null, not an error, and does not fall
  // back to the network.
  EXPECT_EQ(call("community_prompts_list", {{"cachedOnly", true}, {"sort", "popular"}}), "null");
  // This is the one request counted below, which also proves that the cachedOnly calls before it
  // sent nothing. The text matches because the route still gives the same reply.
  EXPECT_EQ(call("community_prompts_list", {{"cachedOnly", false}, {"offset", 24}}), resolved);
  EXPECT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].query, "limit=24&offset=24&category=rendering&sort=latest");

  // Another page, a failure or an unreadable answer leaves the row as it was.
  backend.route("GET", "/community-prompts", FakeResponse::json(200, json::object{{"items", json::array{1}}}));
  // A page past the first is returned to the caller but not written. With the offset absent from
  // the key, storing it would overwrite the first page.
  EXPECT_EQ(call("community_prompts_list", {{"offset", 24}}), R"({"items":[1]})");
  backend.route("GET", "/community-prompts", FakeResponse::text(503, "maintenance"));
  EXPECT_EQ(call("community_prompts_list"), "ERR:커뮤니티 프롬프트 조회 실패 (HTTP 503)");
  backend.route("GET", "/community-prompts", FakeResponse::empty(200));
  EXPECT_TRUE(call("community_prompts_list").starts_with("ERR:응답 파싱 실패: "));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{key, resolved}}));

  // A reply of another shape is stored as it came.
  backend.route("GET", "/community-prompts", FakeResponse::json(200, json::array{json::object{{"imageUrl", "/a"}}}));
  // With an array at the top there is no items member to walk, so "/a" is not resolved. The reply
  // is still valid JSON from offset 0 and therefore replaces the earlier row.
  EXPECT_EQ(call("community_prompts_list"), R"([{"imageUrl":"/a"}])");
  EXPECT_EQ(rows().at(key), R"([{"imageUrl":"/a"}])");
}

TEST_F(PromptGallery, StoredPayloadThatIsNotJsonReadsAsNull) {
  sign_in();
  backend.clear_requests();
  const std::string account = auth->account().key;
  // Both rows are filed under the signed-in account, as lookups are by account as well as key. The
  // first payload is cut off in the middle of its array. The second is intact and shows that
  // planted rows are found, so the null below comes from the bad payload.
  sql("INSERT INTO community_prompts_cache (cache_key, payload, fetched_at, account) VALUES ('modeling|latest||24|ko', "
      "'{\"items\":[', 'x', '" + account + "'), ('modeling|popular||24|en', '{\"items\":[]}', 'x', '" + account + "')");
  EXPECT_EQ(call("community_prompts_list", {{"category", "modeling"}, {"cachedOnly", true}}), "null");
  EXPECT_EQ(call("community_prompts_list",
                 {{"category", "modeling"}, {"sort", "popular"}, {"locale", "en"}, {"cachedOnly", true}}),
            R"({"items":[]})");
  EXPECT_TRUE(backend.requests().empty());
}

// The first pages kept are the account's that fetched them: never answered
// to the next account, and found again by the first. Those fetched with
// nobody signed in are the machine's (the list is public): the gallery
// without network and without a sign-in, shown to no account.
TEST_F(PromptGallery, EachAccountsPagesAreItsOwn) {
  backend.route("GET", "/community-prompts", FakeResponse::json(200, json::object{{"items", json::array{"a"}}}));
  // Cached and uncached calls use the same search, so they share one cache_key throughout, and
  // only the account decides which row answers.
  const json::object search{{"search", "가 의자"}};
  json::object cached = search;
  cached["cachedOnly"] = true;
  sign_in_as("ua", "a@example.com");
  const std::string page = call("community_prompts_list", search);
  EXPECT_EQ(call("community_prompts_list", cached), page);
  sign_out();
  EXPECT_EQ(call("community_prompts_list", cached), "null");
  backend.route("GET", "/community-prompts", FakeResponse::json(200, json::object{{"items", json::array{"m"}}}));
  const std::string machine_page = call("community_prompts_list", search);
  // The two payloads must differ, or the later comparisons could not tell whose row was served.
  ASSERT_NE(machine_page, page);
  EXPECT_EQ(call("community_prompts_list", cached), machine_page) << "offline, signed out";
  sign_in_as("ub", "b@example.com");
  // The second account has fetched nothing, and gets neither the first account's page nor the
  // machine's, though both are stored under this key.
  EXPECT_EQ(call("community_prompts_list", cached), "null");
  sign_in_as("ua", "a@example.com");
  EXPECT_EQ(call("community_prompts_list", cached), page);
  sign_out();
  EXPECT_EQ(call("community_prompts_list", cached), machine_page);
  // This counts distinct keys, not table rows: the account's page and the machine's page have the
  // same cache_key and fold together in rows().
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(PromptGallery, ListArguments) {
  sign_in();
  const std::string base(kBaseQuery);
  // The search is cut to 200 characters, and the shortened text is used both in the query and in
  // the key.
  const std::string long_search(250, 's');
  const std::string cut_search(200, 's');
  struct Case {
    json::object args;
    std::string query;  // or "ERR:" + the failure text (nothing sent, nothing stored)
    std::string key;
  };
  // Limit is clamped to 1..60, so 0 becomes 1 and 61 becomes 60, and null counts as absent. Search
  // and locale are trimmed, with U+3000 treated as blank, while sort and category must match
  // exactly. The key carries the values after clamping and trimming.
  const std::vector<Case> cases = {
      {{}, base, "rendering|latest||24|ko"},
      {{{"limit", 0}}, "limit=1&offset=0&category=rendering&sort=latest", "rendering|latest||1|ko"},
      {{{"limit", 61}}, "limit=60&offset=0&category=rendering&sort=latest", "rendering|latest||60|ko"},
      {{{"limit", 1000}}, "limit=60&offset=0&category=rendering&sort=latest", "rendering|latest||60|ko"},
      {{{"limit", nullptr}, {"sort", nullptr}, {"search", nullptr}}, base, "rendering|latest||24|ko"},
      {{{"sort", "most-saved"}}, "limit=24&offset=0&category=rendering&sort=most-saved",
       "rendering|most-saved||24|ko"},
      {{{"sort", "Latest"}}, "ERR:지원하지 않는 정렬: Latest", ""},
      {{{"sort", " latest"}}, "ERR:지원하지 않는 정렬:  latest", ""},
      {{{"category", ""}}, "ERR:지원하지 않는 카테고리: ", ""},
      {{{"category", "modeling "}}, "ERR:지원하지 않는 카테고리: modeling ", ""},
      {{{"category", "modeling"}, {"sort", "popular"}, {"search", " chair "}, {"limit", 60}, {"locale", "en"}},
       "limit=60&offset=0&category=modeling&sort=popular&search=chair&locale=en", "modeling|popular|chair|60|en"},
      {{{"search", long_search}}, base + "&search=" + cut_search, "rendering|latest|" + cut_search + "|24|ko"},
      {{{"search", " \t\u3000 "}}, base, "rendering|latest||24|ko"},
      {{{"search", "red chair"}, {"locale", "en"}}, base + "&search=red+chair&locale=en",
       "rendering|latest|red chair|24|en"},
      {{{"search", "a\tb"}}, base + "&search=a%09b", "rendering|latest|a\tb|24|ko"},
      {{{"locale", "ko"}}, base + "&locale=ko", "rendering|latest||24|ko"},
      {{{"locale", " zh "}}, base + "&locale=zh", "rendering|latest||24|zh"},
      {{{"locale", "  "}}, base, "rendering|latest||24|ko"},
      {{{"locale", "fr"}}, "ERR:지원하지 않는 언어: fr", ""},
      // The first failing check wins.
      {{{"sort", "x"}, {"category", "x"}, {"locale", "x"}}, "ERR:지원하지 않는 정렬: x", ""},
      {{{"category", "x"}, {"locale", "x"}}, "ERR:지원하지 않는 카테고리: x", ""},
  };
  for (const auto& c : cases) {
    // Emptying the table and the request log for each case ties the single stored row and the
    // single request to this call alone.
    sql("DELETE FROM community_prompts_cache");
    backend.clear_requests();
    auto got = call("community_prompts_list", c.args);
    auto sent = backend.requests();
    auto stored = rows();
    if (c.query.starts_with("ERR:")) {
      EXPECT_EQ(got, c.query) << json::write(c.args);
      EXPECT_TRUE(sent.empty()) << json::write(c.args);
      EXPECT_TRUE(stored.empty()) << json::write(c.args);
      continue;
    }
    // Asserted rather than expected, because the next line indexes the first request.
    ASSERT_EQ(sent.size(), 1u) << json::write(c.args) << " " << got;
    EXPECT_EQ(sent[0].query, c.query) << json::write(c.args);
    ASSERT_EQ(stored.size(), 1u) << json::write(c.args);
    EXPECT_EQ(stored.begin()->first, c.key) << json::write(c.args);
  }

  // Refused by the argument reader before anything runs.
  for (const json::object& args : std::vector<json::object>{
           {{"limit", -1}}, {{"offset", 1.5}}, {{"limit", 4294967296ull}}, {{"cachedOnly", "true"}}, {{"sort", 1}}}) {
    // Unlike 0 or 1000, which are clamped, these values do not fit the argument types: a negative,
    // a fraction, 2^32 (one past the 32-bit unsigned range), a string for a flag and a number for
    // a string.
    backend.clear_requests();
    EXPECT_TRUE(call("community_prompts_list", args).starts_with("ERR:invalid args")) << json::write(args);
    EXPECT_TRUE(backend.requests().empty());
  }
}

using test::png_data_url;

struct PromptSubmit : PromptGallery {
  const std::string small_png = png_data_url(8, 6);
  PromptSubmit() {
    backend.route("POST", "/community-prompts", FakeResponse::json(201, json::object{{"id", "np1"}}));
  }
  // Holds the three fields that every submission must carry. Entries in extra replace a default of
  // the same name or add an optional field, so a case states only what it varies.
  json::object valid(json::object extra = {}) {
    json::object args{{"title", "야경 투시도"}, {"description", "저녁 조명"}, {"content", "blue hour, warm interior"}};
    for (auto& [k, v] : extra) args[k] = v;
    return args;
  }
  // The parts of the one submission, or none with the failure text.
  std::pair<std::vector<test::FormPart>, std::string> submit(json::object args) {
    backend.clear_requests();
    auto r = invoke("community_prompt_submit", std::move(args));
    auto sent = backend.requests("POST", "/community-prompts");
    // A refusal returns before the checks on the request, so callers can examine the error and the
    // request log themselves.
    if (!r.ok) return {{}, "ERR:" + r.error};
    // GoogleTest's ASSERT macros cannot be used in a function that returns a value, so the count
    // is only expected and the empty case is handled by hand before sent[0] is touched.
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return {};
    EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-1");
    return {test::read_multipart(sent[0]), json::write(r.value)};
  }
};

TEST_F(PromptSubmit, FormPartsInOrder) {
  sign_in();
  // Every combination of the four optional parts keeps the form's order.
  for (unsigned mask = 0; mask < 16; ++mask) {
    // Each bit of mask switches one optional field on. Mask 5, for example, sets sourceLanguage
    // and tags, so the wanted list ends in "category,sourceLanguage,tags".
    json::object extra;
    std::string want = "title,description,content,category";
    if (mask & 1) extra["sourceLanguage"] = " en ", want += ",sourceLanguage";
    if (mask & 2) extra["subcategory"] = "floor-plan_2", want += ",subcategory";
    if (mask & 4) extra["tags"] = json::array{" a,b ", "", "   ", "c"}, want += ",tags";
    if (mask & 8) extra["imageDataUrl"] = small_png, want += ",image";
    auto [parts, reply] = submit(valid(extra));
    EXPECT_EQ(reply, R"({"id":"np1"})");
    EXPECT_EQ(test::part_names(parts), want) << mask;
  }

  auto [parts, reply] = submit({{"title", "  제목  "},
                                {"description", "   "},
                                {"content", "\tline one\nline two\x01 "},
                                {"category", "modeling"},
                                {"sourceLanguage", " en "},
                                {"subcategory", "  floor-plan_2 "},
                                {"tags", json::array{" a,b ", "", "   ", "c"}},
                                {"imageDataUrl", small_png + " \n"}});
  // Asserted because the code below indexes up to parts[7].
  ASSERT_EQ(test::part_names(parts), "title,description,content,category,sourceLanguage,subcategory,tags,image");
  // Text is trimmed at the ends only: the inner newline and the \x01 survive. In tags the comma
  // separates entries, so " a,b " becomes "a b", the blank entries are dropped and the rest are
  // joined as "a b,c".
  const std::vector<std::string> texts = {"제목", "", "line one\nline two\x01", "modeling", "en", "floor-plan_2", "a b,c"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(parts[i].body, texts[i]) << parts[i].name;
    EXPECT_FALSE(parts[i].filename) << parts[i].name;
    EXPECT_FALSE(parts[i].content_type) << parts[i].name;
  }
  // A small picture keeps its size but is always re-encoded.
  EXPECT_EQ(parts[7].filename, "thumbnail.jpg");
  EXPECT_EQ(parts[7].content_type, "image/jpeg");
  auto img = image::decode(parts[7].body);
  ASSERT_TRUE(img);
  // Judged from the bytes, since the part's name and content type alone would not show that the
  // PNG was converted.
  EXPECT_EQ(image::sniff_format(parts[7].body), image::Format::jpeg);
  EXPECT_EQ(img->width, 8u);
  EXPECT_EQ(img->height, 6u);

  // Absent category is rendering; a blank picture starts no conversion.
  std::tie(parts, reply) = submit(valid({{"imageDataUrl", "  \n"}, {"subcategory", "   "}, {"tags", json::array{" ", ""}}}));
  // Blank optional fields are left out altogether, whereas a blank description, as above, is still
  // sent as an empty part.
  EXPECT_EQ(test::part_names(parts), "title,description,content,category");
  EXPECT_EQ(parts.at(3).body, "rendering");
}

TEST_F(PromptSubmit, LargePictureBecomesSmallJpeg) {
  sign_in();
  auto [parts, reply] = submit(valid({{"imageDataUrl", png_data_url(4000, 3000)}}));
  auto* picture = test::find_part(parts, "image");
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->filename, "thumbnail.jpg");
  EXPECT_EQ(image::sniff_format(picture->body), image::Format::jpeg);
  auto img = image::decode(picture->body);
  ASSERT_TRUE(img);
  // The longer side is brought down to 640 and the ratio kept: 640 / 4000 = 0.16, and 3000 * 0.16
  // = 480.
  EXPECT_EQ(img->width, 640u);
  EXPECT_EQ(img->height, 480u);
}

TEST_F(PromptSubmit, TagRules) {
  sign_in();
  json::array twelve;
  for (int i = 1; i <= 12; ++i) twelve.emplace_back("t" + std::to_string(i));
  // Each syllable takes three bytes in UTF-8. The limit of 30 counts characters, so the expected
  // tag is the first 90 of these 105 bytes.
  const std::string hangul35 = [] {
    std::string s;
    for (int i = 0; i < 35; ++i) s += "가";
    return s;
  }();
  struct Case {
    json::array tags;
    std::optional<std::string> sent;
  };
  // At most ten tags are sent, each cut to 30 characters. Trimming comes before the comma is
  // replaced: "," is not blank, so it is kept and goes out as a single space.
  const std::vector<Case> cases = {
      {twelve, "t1,t2,t3,t4,t5,t6,t7,t8,t9,t10"},
      {{hangul35}, hangul35.substr(0, 90)},
      {{std::string(35, 'x') + ",y"}, std::string(30, 'x')},
      {{","}, " "},
      {{"", " ", "\t"}, std::nullopt},
      {{"  야경 ", "외관,주간"}, "야경,외관 주간"},
  };
  for (const auto& c : cases) {
    auto [parts, reply] = submit(valid({{"tags", c.tags}}));
    auto* tags = test::find_part(parts, "tags");
    // When no tag is left the part is missing, not empty.
    if (!c.sent) {
      EXPECT_FALSE(tags) << json::write(c.tags);
      continue;
    }
    ASSERT_TRUE(tags) << json::write(c.tags);
    EXPECT_EQ(tags->body, *c.sent) << json::write(c.tags);
  }
}

TEST_F(PromptSubmit, ChecksComeBeforeTheToken) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    json::object extra;
    std::string error;  // signed in; empty when the submission goes out
  };
  // Lengths are counted in characters: 120 syllables pass although they take 360 bytes. The
  // picture is judged by its content, so SVG bytes labelled image/png are refused. Cases with an
  // empty error sit right on a limit.
  const std::vector<Case> cases = {
      {{{"title", repeat("가", 120)}}, ""},
      {{{"title", repeat("가", 121)}}, "제목은 1~120자여야 합니다"},
      {{{"title", " \t "}}, "제목은 1~120자여야 합니다"},
      {{{"description", std::string(2000, 'd')}}, ""},
      {{{"description", std::string(2001, 'd')}}, "설명은 2000자 이하여야 합니다"},
      {{{"content", std::string(10000, 'c')}}, ""},
      {{{"content", std::string(10001, 'c')}}, "내용은 1~10000자여야 합니다"},
      {{{"content", "\n"}}, "내용은 1~10000자여야 합니다"},
      {{{"sourceLanguage", ""}}, "지원하지 않는 언어: "},
      {{{"sourceLanguage", "EN"}}, "지원하지 않는 언어: EN"},
      {{{"category", "Modeling"}}, "지원하지 않는 카테고리: Modeling"},
      {{{"subcategory", "floor plan"}}, "하위 카테고리 형식이 올바르지 않습니다"},
      {{{"subcategory", "평면"}}, "하위 카테고리 형식이 올바르지 않습니다"},
      {{{"subcategory", std::string(41, 's')}}, "하위 카테고리 형식이 올바르지 않습니다"},
      {{{"subcategory", std::string(40, 's')}}, ""},
      {{{"imageDataUrl", "data:text/plain;base64,AAAA"}}, "이미지 데이터 형식이 아닙니다"},
      // Kept as it came: leading blanks are not part of a data URL.
      {{{"imageDataUrl", " data:image/png;base64,AAAA"}}, "이미지 데이터 형식이 아닙니다"},
      {{{"imageDataUrl", "data:image/png;base64,@@@@"}}, "이미지 데이터를 해석할 수 없습니다"},
      {{{"imageDataUrl", "data:image/png;base64," + base64::encode(test::svg_bytes())}}, "지원하지 않는 이미지 형식입니다"},
      // The first failing check wins.
      {{{"title", ""}, {"description", std::string(2001, 'd')}, {"category", "x"}}, "제목은 1~120자여야 합니다"},
      {{{"category", "x"}, {"subcategory", "a b"}, {"imageDataUrl", "x"}}, "지원하지 않는 카테고리: x"},
      {{{"subcategory", "a b"}, {"imageDataUrl", "x"}}, "하위 카테고리 형식이 올바르지 않습니다"},
  };
  // Signed out: a bad field is reported before the sign-in is asked for.
  for (const auto& c : cases) {
    auto [parts, got] = submit(valid(c.extra));
    // A case with valid fields gets as far as the sign-in error. The rest keep their own message,
    // including those for a picture that cannot be decoded.
    EXPECT_EQ(got, "ERR:" + (c.error.empty() ? std::string("로그인이 필요합니다") : c.error)) << json::write(c.extra);
    EXPECT_TRUE(backend.requests("POST", "/community-prompts").empty()) << json::write(c.extra);
  }
  sign_in();
  // The same table again with a token: the messages must not change, and the valid cases now go
  // out.
  for (const auto& c : cases) {
    auto [parts, got] = submit(valid(c.extra));
    if (c.error.empty()) {
      EXPECT_EQ(got, R"({"id":"np1"})") << json::write(c.extra);
    } else {
      EXPECT_EQ(got, "ERR:" + c.error) << json::write(c.extra);
      EXPECT_TRUE(backend.requests("POST", "/community-prompts").empty()) << json::write(c.extra);
    }
  }
  // Description may be blank but not absent: leaving it out is refused by the argument reader, as
  // is a tag that is not a string.
  EXPECT_TRUE(invoke("community_prompt_submit", {{"title", "t"}, {"content", "c"}}).error.starts_with("invalid args"));
  EXPECT_TRUE(invoke("community_prompt_submit", valid({{"tags", json::array{1}}})).error.starts_with("invalid args"));
}

// The picture of a shared prompt made from a camera's photo (12
// megapixels, progressive at full chroma resolution, held upright: Exif
// orientation 6) goes up as an upright 640 thumbnail.
TEST_F(PromptSubmit, APhotoGoesUpAsAnUprightThumbnail) {
  sign_in();
  // The pixels are stored 4000 wide and 3000 high, and orientation 6 means a quarter turn for
  // display. Upright the photo is 3000 by 4000, which scales to 480 by 640. Ignoring the tag would
  // give 640 by 480.
  const std::string photo = test::with_exif(test::progressive_jpeg_bytes(4000, 3000), test::exif_tiff(6));
  auto [parts, reply] = submit(valid({{"imageDataUrl", test::picture_data_url("image/jpeg", photo)}}));
  ASSERT_EQ(reply, R"({"id":"np1"})");
  ASSERT_FALSE(parts.empty());
  // The image is the last part of the form, so back() finds it.
  auto img = image::decode(parts.back().body);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 480u);
  EXPECT_EQ(img->height, 640u);
}

TEST_F(PromptSubmit, Refusals) {
  sign_in();
  struct Case {
    FakeResponse answer;
    std::string result;
  };
  // A string message from the server is shown as it is, even when empty. If it is not a string, or
  // the body is an array or HTML, a fixed text with the status takes its place. An accepted reply
  // is passed through whole.
  const std::vector<Case> cases = {
      {FakeResponse::json(400, json::object{{"message", "이미 공유한 프롬프트입니다"}}), "ERR:이미 공유한 프롬프트입니다"},
      {FakeResponse::json(400, json::object{{"message", ""}}), "ERR:"},
      {FakeResponse::json(400, json::object{{"message", 5}}), "ERR:커뮤니티 공유 실패 (HTTP 400)"},
      {FakeResponse::json(422, json::array{"message"}), "ERR:커뮤니티 공유 실패 (HTTP 422)"},
      {FakeResponse::text(400, "<html>bad</html>", "text/html"), "ERR:커뮤니티 공유 실패 (HTTP 400)"},
      {FakeResponse::json(201, json::object{{"id", "p9"}, {"title", "t"}}), R"({"id":"p9","title":"t"})"},
  };
  for (const auto& c : cases) {
    backend.route("POST", "/community-prompts", c.answer);
    EXPECT_EQ(submit(valid()).second, c.result);
  }
  // Accepted but unreadable: the parse failure.
  backend.route("POST", "/community-prompts", FakeResponse::empty(201));
  EXPECT_TRUE(submit(valid()).second.starts_with("ERR:응답 파싱 실패: "));
}

TEST_F(PromptGallery, Translate) {
  backend.route("POST", "/community-prompts/*/translations",
                FakeResponse::json(200, json::object{{"locale", "en"}, {"content", "night view"}}));
  // The arguments here are valid, so the refusal comes from the missing sign-in alone.
  EXPECT_EQ(call("community_prompt_translate", {{"promptId", "p1"}, {"locale", "en"}}), "ERR:로그인이 필요합니다");
  sign_in();
  backend.clear_requests();
  // The id becomes a segment of the request path, where a slash would split it in two.
  EXPECT_EQ(call("community_prompt_translate", {{"promptId", "p/1"}, {"locale", "en"}}),
            "ERR:프롬프트 ID 형식이 올바르지 않습니다");
  EXPECT_EQ(call("community_prompt_translate", {{"promptId", "p1"}, {"locale", ""}}), "ERR:지원하지 않는 언어: ");
  EXPECT_TRUE(backend.requests().empty());
  // Both values are trimmed before use. The id goes only into the path, and the body holds the
  // locale alone.
  EXPECT_EQ(call("community_prompt_translate", {{"promptId", " p1 "}, {"locale", " en "}}),
            R"({"locale":"en","content":"night view"})");
  auto sent = backend.requests("POST", "/community-prompts/p1/translations");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"locale":"en"})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-1");
  backend.route("POST", "/community-prompts/*/translations", FakeResponse::text(502, "upstream"));
  // Here the server's text is appended after the status, unlike a failed list call, which reports
  // the status only.
  EXPECT_EQ(call("community_prompt_translate", {{"promptId", "p1"}, {"locale", "zh"}}),
            "ERR:커뮤니티 프롬프트 번역 실패 (HTTP 502) - upstream");
}

}  // namespace
}  // namespace vq
