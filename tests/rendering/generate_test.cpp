// Render generation against the fake back end on a real studio.db, the image
// service's three requests, and the CAD view capture through a simulated
// plug-in.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "api/rendering.hpp"
#include "app/db.hpp"
#include "auth/auth_fixture.hpp"
#include "cad/cad_fixture.hpp"
#include "rendering/generate.hpp"
#include "rendering/golden_prompts.hpp"
#include "support/child_process.hpp"
#include "support/image_fixtures.hpp"
#include "support/studio_db.hpp"
#include "support/temp_env.hpp"
#include "support/test_accounts.hpp"
#include "util/crypto.hpp"
#include "util/image.hpp"
#include "util/log.hpp"

namespace vq {
namespace {

namespace stdfs = std::filesystem;
using namespace rendering;
using test::CadToolScript;
using test::FakeResponse;

// Builds a w x h RGBA picture with the pixel px everywhere and returns it as a PNG data URL. When
// painted is given, that one (x, y) pixel becomes opaque, which is how the masks below get a
// selection. The position must lie inside the picture, since nothing here checks it.
std::string png_url(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px,
                    std::optional<std::pair<std::uint32_t, std::uint32_t>> painted = std::nullopt) {
  image::Image img = image::Image::allocate(w, h, 4, 8);
  // Each pixel takes four bytes, so pixel i starts at i * 4. The width is widened to size_t before
  // the multiplication so that the product is not formed in 32 bits.
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) std::copy(px.begin(), px.end(), img.samples8.get() + i * 4);
  if (painted) {
    // The row comes second in the pair: for {2, 3} in a picture 8 wide the offset is (3 * 8 + 2) *
    // 4 = 104 bytes.
    std::uint8_t* p = img.samples8.get() + (std::size_t{painted->second} * w + painted->first) * 4;
    p[0] = 255, p[1] = 0, p[2] = 128, p[3] = 255;
  }
  return "data:image/png;base64," + base64::encode(*image::encode_png(img));
}

const std::string kSource = png_url(8, 6, {90, 90, 90, 255});
// Transparent except for one opaque pixel at column 2, row 3, and of the same size as kSource.
// That single pixel is enough for the generate command to treat the mask as a selection.
const std::string kPaintedMask = png_url(8, 6, {0, 0, 0, 0}, std::pair{2u, 3u});
// A valid mask with nothing selected; the flows test expects it to be handled as if no mask had
// been given.
const std::string kBlankMask = png_url(8, 6, {0, 0, 0, 0});
// The service's picture: a real one, each told apart by what follows its end.
std::string rendered_bytes(std::string_view tag) {
  // The tag comes after the PNG's closing chunk, so the picture still measures 3 x 2 while its
  // bytes differ from tag to tag. Re-encoding the picture would lose the tag, so comparing a
  // stored file with these bytes also proves that the file was kept as sent.
  return test::png_bytes(test::Raster::gradient(3, 2)) + std::string(tag);
}
const std::string kRendered = "data:image/png;base64," + base64::encode(rendered_bytes("rendered"));

// The keys are returned in the object's own order, and callers compare them with ordered lists. A
// field that moves therefore fails a test just as a missing one does.
std::vector<std::string> keys_of(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// The field names of a multipart body, in order, with their values.
std::vector<std::pair<std::string, std::string>> form_fields(const std::string& body) {
  // A vector of pairs rather than a map, because a field may repeat (images does) and the order is
  // part of what the tests compare.
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  // The marker name=" is six characters long, hence at + 6 for the start of the name. It would
  // match inside filename=" as well, so this reader suits bodies made of plain text fields.
  while ((at = body.find("name=\"", at)) != std::string::npos) {
    const auto name_end = body.find('"', at + 6);
    // A blank line separates a part's headers from its value, and the 4 skips those two line
    // breaks. The value then runs up to the line break in front of the next boundary.
    const auto value_start = body.find("\r\n\r\n", name_end) + 4;
    const auto value_end = body.find("\r\n--", value_start);
    out.emplace_back(body.substr(at + 6, name_end - at - 6), body.substr(value_start, value_end - value_start));
    // Going on from the end of the value keeps text inside a value from being read as another
    // field. If no boundary follows, at becomes npos, the next find fails and the loop ends.
    at = value_end;
  }
  return out;
}

// Turns a throw into its message so that failures can be compared as text. Anything not derived
// from std::exception passes through.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  // A call that unexpectedly succeeds yields this text, which matches none of the expected
  // messages, so the comparison fails with a readable reason.
  return "(no failure)";
}

// Calls the three request functions directly with a made-up token, without going through a
// command. What is checked is the exact body sent and the exact text thrown.
struct RenderRequests : test::AuthFixture {
  // A template because each request function may return its own awaitable type. The awaitable is
  // moved into app.run, so each one can be run only once.
  template <typename Awaitable>
  std::string run_error(Awaitable a) {
    return error_of([&] { app.run(std::move(a)); });
  }
};

TEST_F(RenderRequests, BodiesAsTheServiceExpectsThem) {
  backend.route("POST", "/prompt-enhancements", FakeResponse::json(200, json::object{{"enhancedPrompt", "x"}}));
  backend.route("POST", "/ai-proxy/render/prompt-plan", FakeResponse::json(200, json::value(nullptr)));
  backend.route("POST", "/ai-proxy/render", FakeResponse::json(200, json::value("text")));

  // The count of 3 is sent as given although only two references are attached: the request does
  // not derive it from the list. The fields personalize and referenceIntent are not set here, yet
  // they appear in the body below with the request's own values.
  api::PromptEnhancementRequest form{"방 렌더", true, false, 3, "en", "data:image/png;base64,AAAA", {"r1", "r2"}};
  auto answer = app.run(api::request_reference_strategy(*api, "tok", form));
  EXPECT_EQ(answer.at("enhancedPrompt"), "x");
  auto sent = backend.requests("POST", "/prompt-enhancements").at(0);
  EXPECT_EQ(sent.header("authorization"), "Bearer tok");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_fields(sent.body), (Fields{{"prompt", "방 렌더"},
                                            {"hasCurrentView", "true"},
                                            {"hasMask", "false"},
                                            {"referenceImageCount", "3"},
                                            {"personalize", "true"},
                                            {"language", "en"},
                                            {"referenceIntent", "auto"},
                                            {"currentViewImage", "data:image/png;base64,AAAA"},
                                            {"images", "r1"},
                                            {"images", "r2"}}));
  // The view image travels as an ordinary text field holding its data URL, not as an uploaded file
  // part.
  EXPECT_EQ(sent.body.find("filename="), std::string::npos);
  // Without a view image and references the two fields are left out.
  app.run(api::request_reference_strategy(*api, "tok", {"p", false, true, 0, "ko", std::nullopt, {}}));
  EXPECT_EQ(form_fields(backend.requests("POST", "/prompt-enhancements").at(1).body),
            (Fields{{"prompt", "p"},
                    {"hasCurrentView", "false"},
                    {"hasMask", "true"},
                    {"referenceImageCount", "0"},
                    {"personalize", "true"},
                    {"language", "ko"},
                    {"referenceIntent", "auto"}}));

  // A JSON answer that is not an object is handed back as it is.
  EXPECT_TRUE(app.run(api::request_render_prompt_plan(*api, "tok", {"p", "img", "guide", std::nullopt, "removal"}))
                  .is_null());
  auto plan = backend.requests("POST", "/ai-proxy/render/prompt-plan").at(0);
  // An absent selection description is written as an explicit null here. The render request below
  // differs: it leaves absent optional fields out altogether.
  EXPECT_EQ(plan.body, R"({"prompt":"p","image":"img","selectionGuideImage":"guide","selectionDescription":null,"editIntent":"removal"})");

  EXPECT_EQ(app.run(api::request_render_image(*api, "tok", {"p", "square", "img", std::nullopt, std::nullopt, std::nullopt})),
            "text");
  app.run(api::request_render_image(*api, "tok", {"p", "portrait", "img", "gpt-image-2", "mask", std::nullopt}));
  app.run(api::request_render_image(*api, "tok", {"p", "landscape", "img", std::nullopt, std::nullopt, "guide"}));
  auto renders = backend.requests("POST", "/ai-proxy/render");
  // The whole body is compared as text, so the key order counts too: prompt, aspectRatio and image
  // come first, and then whichever optional fields were given.
  EXPECT_EQ(renders.at(0).body, R"({"prompt":"p","aspectRatio":"square","image":"img"})");
  EXPECT_EQ(renders.at(1).body, R"({"prompt":"p","aspectRatio":"portrait","image":"img","model":"gpt-image-2","mask":"mask"})");
  EXPECT_EQ(renders.at(2).body, R"({"prompt":"p","aspectRatio":"landscape","image":"img","selectionGuideImage":"guide"})");
}

TEST_F(RenderRequests, FailureTextsOfEachRequest) {
  // One canned answer with the text each of the three requests must make of it. The credit refusal
  // reads the same for all three, while the HTTP failures start with the request's own wording.
  struct Answer {
    FakeResponse response;
    std::string strategy, plan, render;  // expected texts
  };
  const std::string credits = R"({"code":"INSUFFICIENT_CREDITS","availableCredits":12})";
  // The row with " boom\x01 " shows that the body is tidied before it is quoted: the blanks and
  // the control character go and "boom" stays. The last row answers 200 with HTML, so the failure
  // comes from parsing and not from the status.
  Answer answers[] = {
      {FakeResponse::text(402, credits, "application/json"), "CREDIT_INSUFFICIENT:12", "CREDIT_INSUFFICIENT:12",
       "CREDIT_INSUFFICIENT:12"},
      {FakeResponse::empty(500), "프롬프트 강화 실패 (HTTP 500)", "렌더링 프롬프트 해석 실패 (HTTP 500)",
       "렌더링 실패 (HTTP 500)"},
      {FakeResponse::text(500, " boom\x01 "), "프롬프트 강화 실패 (HTTP 500) - boom",
       "렌더링 프롬프트 해석 실패 (HTTP 500) - boom", "렌더링 실패 (HTTP 500) - boom"},
      {FakeResponse::text(200, "<html>hi</html>", "text/html"), "응답 파싱 실패: ", "응답 파싱 실패: ",
       "응답 파싱 실패: "},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.render);
    // Each round registers the same three paths again and relies on the newest route replacing the
    // earlier one.
    for (const char* path : {"/prompt-enhancements", "/ai-proxy/render/prompt-plan", "/ai-proxy/render"})
      backend.route("POST", path, a.response);
    auto strategy = run_error(api::request_reference_strategy(*api, "t", {"p", true, false, 0, "ko", {}, {}}));
    auto plan = run_error(api::request_render_prompt_plan(*api, "t", {"p", "i", "g", "d", "general"}));
    auto render = run_error(api::request_render_image(*api, "t", {"p", "square", "i", {}, {}, {}}));
    // Only the beginning is compared at this point, because a parse failure continues with the
    // parser's own description, whose wording is not fixed here.
    EXPECT_EQ(strategy.substr(0, a.strategy.size()), a.strategy);
    EXPECT_EQ(plan.substr(0, a.plan.size()), a.plan);
    EXPECT_EQ(render.substr(0, a.render.size()), a.render);
    // Picks out the parse failure row by the first word of its expected text. For the other rows
    // the render text must match to its end.
    if (a.strategy.starts_with("응답")) {
      EXPECT_GT(render.size(), a.render.size());  // the parser's description follows
    } else {
      EXPECT_EQ(render, a.render);
    }
  }
}

TEST(RenderPrompt, GoldenFinalPromptsForEachIntentAndMode) {
  // The planned prompt and the description are fixed words, so the golden texts show exactly where
  // each is placed for every listed mode and intent.
  for (const auto& g : test::kGoldenPrompts) {
    SCOPED_TRACE(std::string(edit_intent_wire_name(g.intent)));
    EXPECT_EQ(compose_render_prompt("PLANNED", g.mode, g.intent, "DESC"), g.text);
  }
  // In plain mode the prompt comes back untouched, even though an intent and a description are
  // passed along.
  EXPECT_EQ(compose_render_prompt("just this", RenderMode::plain, EditIntent::removal, "DESC"), "just this");
}

// Runs the whole rendering_generate command with a signed-in account, a temporary studio folder
// and a real database. The tests then look at three places: the requests the back end received,
// the files in the images folder and the rows of render_history.
struct RenderGenerate : test::AuthFixture {
  // Members are constructed in the order they are declared, so the temporary environment is
  // already in place when the database below is opened. Keep env ahead of db.
  test::TempEnv env;
  std::shared_ptr<StudioDb> db = test::open_test_db();

  // The app and the fixture share one database, so rows written by the command are the ones that
  // the tests count and read.
  RenderGenerate() { app.app()->manage(db); }
  void SetUp() override {
    sign_in();
    // The standing answer for every test that does not replace it. Its id is constant, so only the
    // first item stored in a test can be called srv-1.
    answer_render(json::object{{"renderedImage", kRendered}, {"id", "srv-1"}});
  }
  void answer_render(json::value v) { backend.route("POST", "/ai-proxy/render", FakeResponse::json(200, v)); }
  void answer_strategy(const std::string& prompt) {
    backend.route("POST", "/prompt-enhancements", FakeResponse::json(200, json::object{{"enhancedPrompt", prompt}}));
  }
  void answer_plan(const std::string& prompt) {
    backend.route("POST", "/ai-proxy/render/prompt-plan",
                  FakeResponse::json(200, json::object{{"enhancedPrompt", prompt}}));
  }
  // The smallest valid request, with extra laid over it so that a case can replace even the prompt
  // or the image. The prompt carries blanks on both sides to show that it is trimmed, and it asks
  // for a chair to be removed, which is why the flows below expect the removal intent.
  json::object args(json::object extra = {}) {
    json::object a{{"prompt", "  의자를 없애줘  "}, {"image", kSource}};
    for (auto& kv : extra) a[kv.key()] = kv.value();
    return a;
  }
  // Adds up all three service paths, so one zero proves that a refused request caused no call to
  // any of them.
  std::size_t sent_to_service() const {
    return backend.count("POST", "/prompt-enhancements") + backend.count("POST", "/ai-proxy/render/prompt-plan") +
           backend.count("POST", "/ai-proxy/render");
  }
  stdfs::path images() const { return env.studio_dir() / "rendering-images"; }
  std::size_t files() const {
    // The folder may not exist before the first item is stored, and a directory_iterator on a
    // missing folder would throw. A missing folder therefore counts as empty.
    if (!stdfs::exists(images())) return 0;
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(images()), stdfs::directory_iterator()));
  }
  std::int64_t rows() {
    return db->with_lock([](Connection& c) {
      auto st = c.prepare("SELECT COUNT(*) FROM render_history");
      // A COUNT query yields one row even for an empty table, so the result can be read straight
      // after one step.
      st.step();
      return st.int64(0);
    });
  }
  // Needs at least one recorded render request, because back() on an empty list is undefined.
  // Callers check first that the run succeeded.
  json::value last_render_body() const { return backend.requests("POST", "/ai-proxy/render").back().json(); }
};

TEST_F(RenderGenerate, StepOneRefusalsSendNothing) {
  const std::string ref = png_url(4, 4, {1, 2, 3, 255});
  // Each case spoils one field of an otherwise valid request. The texts also show what is
  // normalised: the language is trimmed (" ja " is reported as "ja") but must be in lower case,
  // while the aspect ratio is taken literally, so " square" is refused with its blank still in the
  // message.
  struct Case {
    json::object extra;
    std::string error;
  } cases[] = {
      {{{"prompt", " \t "}}, "프롬프트를 입력해 주세요"},
      {{{"prompt", std::string(4001, 'a')}}, "프롬프트가 너무 깁니다 (4000자 제한)"},
      {{{"language", "EN"}}, "지원하지 않는 언어: EN"},
      {{{"language", " ja "}}, "지원하지 않는 언어: ja"},
      {{{"aspectRatio", " square"}}, "지원하지 않는 화면비:  square"},
      {{{"aspectRatio", "Square"}}, "지원하지 않는 화면비: Square"},
      {{{"image", ""}}, "소스 이미지가 필요합니다 — CAD 뷰를 캡처하거나 이미지를 올려주세요"},
      {{{"image", "data:text/plain;base64,QUJD"}}, "소스 이미지가 필요합니다 — CAD 뷰를 캡처하거나 이미지를 올려주세요"},
      {{{"model", "GPT-IMAGE-2"}}, "지원하지 않는 모델: GPT-IMAGE-2"},
      {{{"mask", "data:image"}}, "마스크는 data URL 형식이어야 합니다"},
      {{{"mask", "data:image/"}}, "마스크 디코드 실패: "},
      {{{"sessionId", ""}}, "invalid render id"},
      {{{"sessionId", std::string(65, 's')}}, "invalid render id"},
      {{{"parentId", "a b"}}, "invalid render id"},
      {{{"origin", "paste"}}, "지원하지 않는 출처 분류: paste"},
      {{{"viewState", json::array{1}}}, "뷰 상태 형식이 올바르지 않습니다"},
      {{{"analysisImages", json::array{ref, ref, ref, ref, ref}}}, "참고 이미지는 최대 4장까지 가능합니다"},
      {{{"analysisImages", json::array{"data:image/png;base64,@@"}}}, "참고 이미지 디코드 실패: "},
      {{{"image", "data:image/png;base64,not base64!"}}, "소스 이미지 디코드 실패: "},
      {{{"referenceImageCount", 4294967296.0}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = invoke("rendering_generate", args(c.extra));
    // The last case is 2 to the power of 32, one more than an unsigned 32-bit count can hold. Its
    // expected text is empty, which matches any message, so for that case this line is the real
    // check.
    EXPECT_FALSE(r.ok);
    // Decoding failures go on with the decoder's description, so only the fixed beginning is
    // compared.
    EXPECT_EQ(r.error.substr(0, c.error.size()), c.error);
  }
  // Checked once after the loop, so it covers all the cases together: every refusal came before
  // any request was sent or any file written.
  EXPECT_EQ(sent_to_service(), 0u);
  EXPECT_EQ(files(), 0u);

  // 4000 Hangul syllables are 4000 characters.
  std::string hangul;
  // Each syllable takes three bytes in UTF-8, so this prompt is 12000 bytes long. Counting bytes
  // against the limit of 4000 would refuse it.
  for (int i = 0; i < 4000; ++i) hangul += "가";
  auto r = invoke("rendering_generate", args({{"prompt", hangul}, {"language", " en "}}));
  EXPECT_TRUE(r.ok) << r.error;
}

TEST_F(RenderGenerate, FlowsByReferencesMaskAndModel) {
  const std::string ref = png_url(4, 4, {1, 2, 3, 255});
  // References call for the strategy request. A painted mask is sent as it is to gpt-image-2; with
  // another model, or none named, it becomes a guide image and calls for the plan request. With
  // both, the planned prompt is the one that ends up in the result.
  struct Flow {
    const char* what;
    json::object extra;
    bool strategy, plan;
    // The count sent is never below the references actually attached nor above four. Two
    // references with 9 asked for give 4, two with 1 give 2, and three with no count give 3. The "
    // " entry in the first of these cases is dropped and not counted as a reference.
    std::optional<std::string> count;  // referenceImageCount sent
    std::string has_mask;
    std::vector<std::string> render_keys;
    std::string prompt;  // planned prompt
  } flows[] = {
      {"plain", {}, false, false, {}, "", {"prompt", "aspectRatio", "image"}, "의자를 없애줘"},
      {"references, count above", {{"analysisImages", json::array{ref, " ", ref}}, {"referenceImageCount", 9}}, true,
       false, "4", "false", {"prompt", "aspectRatio", "image"}, "strategy prompt"},
      {"references, count below", {{"analysisImages", json::array{ref, ref}}, {"referenceImageCount", 1}}, true, false,
       "2", "false", {"prompt", "aspectRatio", "image"}, "strategy prompt"},
      {"references, count absent", {{"analysisImages", json::array{ref, ref, ref}}}, true, false, "3", "false",
       {"prompt", "aspectRatio", "image"}, "strategy prompt"},
      {"mask with gpt-image-2", {{"mask", kPaintedMask}, {"model", "gpt-image-2"}}, false, false, {}, "",
       {"prompt", "aspectRatio", "image", "model", "mask"}, "의자를 없애줘"},
      {"mask with another model", {{"mask", kPaintedMask}, {"model", "gemini-2.5-flash-image"}}, false, true, {}, "",
       {"prompt", "aspectRatio", "image", "model", "selectionGuideImage"}, "planned prompt"},
      {"mask and references", {{"mask", kPaintedMask}, {"analysisImages", json::array{ref}}}, true, true, "1", "true",
       {"prompt", "aspectRatio", "image", "selectionGuideImage"}, "planned prompt"},
      {"nothing painted", {{"mask", kBlankMask}}, false, false, {}, "", {"prompt", "aspectRatio", "image"},
       "의자를 없애줘"},
  };
  // The blanks around this prompt must be gone in the result, since the flows expect "strategy
  // prompt" without them.
  answer_strategy(" strategy prompt ");
  answer_plan("planned prompt");
  for (const auto& f : flows) {
    SCOPED_TRACE(f.what);
    // Without this the counts below would include the requests of earlier flows.
    backend.clear_requests();
    auto r = invoke("rendering_generate", args(f.extra));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.at("prompt"), json::value(f.prompt));
    EXPECT_EQ(backend.count("POST", "/prompt-enhancements"), f.strategy ? 1u : 0u);
    EXPECT_EQ(backend.count("POST", "/ai-proxy/render/prompt-plan"), f.plan ? 1u : 0u);
    if (f.strategy) {
      auto fields = form_fields(backend.requests("POST", "/prompt-enhancements").at(0).body);
      // The map keeps only the first of several fields with the same name. That is fine here, as
      // only fields that occur once are looked up.
      std::map<std::string, std::string> by_name(fields.begin(), fields.end());
      EXPECT_EQ(by_name["referenceImageCount"], *f.count);
      EXPECT_EQ(by_name["hasMask"], f.has_mask);
      EXPECT_EQ(by_name["prompt"], "의자를 없애줘");
      EXPECT_EQ(by_name["currentViewImage"], kSource);  // small enough to pass unchanged
    }
    auto body = last_render_body();
    EXPECT_EQ(keys_of(body), f.render_keys);
    EXPECT_EQ(body.at("image"), json::value(kSource));
    // No flow names an aspect ratio; the 8 x 6 source goes out as landscape.
    EXPECT_EQ(body.at("aspectRatio"), "landscape");
    const std::string sent_prompt(body.at("prompt").as_string());
    // Which of the two fields is present decides the wording added to the prompt: a real mask gets
    // the targeted edit text, a guide image the full-frame text. Without either, the prompt is
    // sent with nothing added.
    if (body.as_object().contains("mask")) {
      EXPECT_EQ(body.at("mask"), json::value(kPaintedMask));
      EXPECT_TRUE(sent_prompt.starts_with(f.prompt + "\n\nThis is a targeted object-removal edit."));
    } else if (body.as_object().contains("selectionGuideImage")) {
      EXPECT_TRUE(std::string_view(body.at("selectionGuideImage").as_string()).starts_with("data:image/png;base64,"));
      EXPECT_TRUE(sent_prompt.starts_with(f.prompt + "\n\nThis is a full-frame object-removal edit."));
      auto plan = backend.requests("POST", "/ai-proxy/render/prompt-plan").at(0).json();
      EXPECT_EQ(keys_of(plan), (std::vector<std::string>{"prompt", "image", "selectionGuideImage",
                                                         "selectionDescription", "editIntent"}));
      EXPECT_EQ(plan.at("editIntent"), "removal");
      // The description given to the planner must turn up word for word in the final prompt, so
      // that both requests speak of the same selection.
      EXPECT_NE(sent_prompt.find("Selection context: " + std::string(plan.at("selectionDescription").as_string())),
                std::string::npos);
    } else {
      EXPECT_EQ(sent_prompt, f.prompt);
    }
  }
}

TEST_F(RenderGenerate, PlanFailureIsLoggedAndTheGuideFormUsesTheUnplannedPrompt) {
  backend.route("POST", "/ai-proxy/render/prompt-plan",
                FakeResponse::text(402, R"({"code":"INSUFFICIENT_CREDITS","availableCredits":3})", "application/json"));
  // Must exist before the command runs, because the fallback leaves its trace only in the log; the
  // result itself is a success.
  log::Capture logged;
  auto r = invoke("rendering_generate", args({{"mask", kPaintedMask}}));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.at("prompt"), "의자를 없애줘");
  EXPECT_TRUE(logged.contains("[rendering] prompt planner fallback: CREDIT_INSUFFICIENT:3"));
  auto body = last_render_body();
  EXPECT_TRUE(body.as_object().contains("selectionGuideImage"));
  // Only the planning step is lost. The user's own prompt takes the place of the planned one and
  // is still wrapped in the full-frame text, because the guide image is sent all the same.
  EXPECT_TRUE(std::string_view(body.at("prompt").as_string()).starts_with("의자를 없애줘\n\nThis is a full-frame"));

  // The strategy's failures end the run, wrapped.
  backend.route("POST", "/prompt-enhancements",
                FakeResponse::text(402, R"({"code":"INSUFFICIENT_CREDITS","availableCredits":7})", "application/json"));
  auto refs = json::array{png_url(4, 4, {1, 2, 3, 255})};
  EXPECT_EQ(invoke("rendering_generate", args({{"analysisImages", refs}})).error,
            "참조이미지 렌더링 전략 수립 실패: CREDIT_INSUFFICIENT:7");
  // A successful answer with a blank prompt is as fatal as an HTTP failure here: once references
  // are given, there is no falling back to the user's prompt.
  backend.route("POST", "/prompt-enhancements", FakeResponse::json(200, json::object{{"enhancedPrompt", "  "}}));
  EXPECT_EQ(invoke("rendering_generate", args({{"analysisImages", refs}})).error,
            "참조이미지 렌더링 전략 수립 응답에 프롬프트가 없습니다");
  backend.route("POST", "/ai-proxy/render",
                FakeResponse::text(402, R"({"code":"INSUFFICIENT_CREDITS","availableCredits":0})", "application/json"));
  // The render request's own failure reaches the caller without a prefix, unlike the strategy's.
  // This run has no references, so the strategy route set above is not used.
  EXPECT_EQ(invoke("rendering_generate", args()).error, "CREDIT_INSUFFICIENT:0");
}

TEST_F(RenderGenerate, StoresFilesAndRowUnderAnIdNoItemHas) {
  json::object view{{"camera", json::object{{"x", 1}}}};
  auto r = invoke("rendering_generate", args({{"viewState", view}, {"sessionId", "s-1"}, {"parentId", "p-1"},
                                               {"origin", "capture"}}));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(keys_of(r.value), (std::vector<std::string>{"id", "sessionId", "prompt", "style", "createdAt", "parentId",
                                                        "origin", "dataUrl"}));
  EXPECT_EQ(r.value.at("id"), "srv-1");
  EXPECT_EQ(r.value.at("sessionId"), "s-1");
  // The file keeps what the service sent; the page gets the core's still.
  EXPECT_EQ(test::still_size(json::view(r.value.at("dataUrl").as_string())), std::pair(3u, 2u));
  EXPECT_EQ(test::read_text(images() / "srv-1.png"), rendered_bytes("rendered"));
  // The prefix "data:image/png;base64," is 22 characters long, so the rest is the bare Base64. The
  // source must be stored as the bytes it decodes to.
  EXPECT_EQ(test::read_text(images() / "srv-1.source.png"), *base64::decode(kSource.substr(22)));
  EXPECT_EQ(test::read_text(images() / "srv-1.view.json"), R"({"camera":{"x":1}})");
  auto row = db->with_lock([](Connection& c) {
    // The IS NULL expressions return 1 for a null column, which keeps null apart from an empty
    // text or a zero when the row is compared below.
    auto st = c.prepare(
        "SELECT session_id, prompt, style IS NULL, image_path, created_at, credits_used, parent_id, origin, "
        "pos_x IS NULL FROM render_history WHERE id = 'srv-1'");
    EXPECT_TRUE(st.step());
    return json::array{st.text(0), st.text(1), st.int64(2), st.text(3), st.text(4), st.int64(5), st.text(6),
                       st.text(7), st.int64(8)};
  });
  // The row holds the full path of the picture, the trimmed prompt and the same creation time that
  // the page was given. The two 1s stand for style and pos_x being null.
  EXPECT_EQ(row, (json::array{"s-1", "의자를 없애줘", 1, (images() / "srv-1.png").string(), r.value.at("createdAt"), 0,
                              "p-1", "capture", 1}));

  // The same id again: a fresh UUID, the stored item untouched.
  const auto before = test::read_text(images() / "srv-1.png");
  answer_render(
      json::object{{"renderedImage", "data:image/png;base64," + base64::encode(rendered_bytes("second"))}, {"id", "srv-1"}});
  auto again = invoke("rendering_generate", args());
  ASSERT_TRUE(again.ok) << again.error;
  const std::string fresh(again.value.at("id").as_string());
  // The text form of a UUID has 32 hexadecimal digits and four hyphens, 36 characters in all. The
  // checks here and below go by that length because the value itself is random.
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(test::read_text(images() / "srv-1.png"), before);
  EXPECT_EQ(test::read_text(images() / (fresh + ".png")), rendered_bytes("second"));
  // No view state was passed this time, so no view file may be made for the item.
  EXPECT_FALSE(stdfs::exists(images() / (fresh + ".view.json")));
  // A request without a session is filed under the session "legacy", while a missing parent stays
  // null.
  EXPECT_EQ(again.value.at("sessionId"), "legacy");
  EXPECT_TRUE(again.value.at("parentId").is_null());

  // Ids that are no render id, and a bare Base64 image.
  for (json::value id : {json::value("has blank"), json::value(42)}) {
    answer_render(json::object{{"renderedImage", base64::encode(rendered_bytes("bare"))}, {"id", id}});
    auto r2 = invoke("rendering_generate", args());
    ASSERT_TRUE(r2.ok) << r2.error;
    EXPECT_EQ(r2.value.at("id").as_string().size(), 36u);
    EXPECT_EQ(test::read_text(images() / (std::string(r2.value.at("id").as_string()) + ".png")), rendered_bytes("bare"));
  }
  // One row for srv-1, one for the repeated id and one for each of the two unusable ids.
  EXPECT_EQ(rows(), 4);
}

TEST_F(RenderGenerate, FailedStoringLeavesNothing) {
  const auto files_before = files();
  // The first three answers hold no usable image text: the field is missing, the answer is an
  // array, or the field is a number. In the last one "QUJ" is three characters, not a full Base64
  // group of four, so decoding fails.
  struct Case {
    json::value answer;
    std::string error;
  } cases[] = {
      {json::object{{"id", "x"}}, "응답에 이미지가 없습니다"},
      {json::array{kRendered}, "응답에 이미지가 없습니다"},
      {json::object{{"renderedImage", 5}}, "응답에 이미지가 없습니다"},
      {json::object{{"renderedImage", "data:image/png;base64,QUJ"}, {"id", "bad-b64"}}, "이미지 디코드 실패: "},
  };
  for (const auto& c : cases) {
    answer_render(c.answer);
    auto r = invoke("rendering_generate", args());
    EXPECT_EQ(r.error.substr(0, c.error.size()), c.error);
  }
  EXPECT_EQ(files(), files_before);

  // A refused insert takes the files of its item with it.
  db->with_lock([](Connection& c) {
    // ABORT makes every insert into the table fail with the message "refused". The command's own
    // code stays as it is; only the database turns the row away.
    c.exec("CREATE TRIGGER refuse BEFORE INSERT ON render_history BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  answer_render(json::object{{"renderedImage", kRendered}, {"id", "kept-out"}});
  // A view state is passed so that the picture, the source and the view file are all at stake when
  // the insert fails.
  auto r = invoke("rendering_generate", args({{"viewState", json::object{{"a", 1}}}}));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("refused"), std::string::npos) << r.error;
  EXPECT_EQ(files(), files_before);
  // Covers the whole test: neither the unusable answers nor the refused insert left a row.
  EXPECT_EQ(rows(), 0);
}

// The service's picture goes to the page and into the history as it came:
// one past the pixel bound, or one nobody can size, is refused and nothing is
// stored.
TEST_F(RenderGenerate, RenderedPicturesPastThePixelBoundAreRefused) {
  // 20000 x 20000 is 400 million pixels, although the blank picture compresses to a small file.
  // The check must therefore go by the dimensions and not by the number of bytes received.
  const std::string png_bomb = test::blank_png_bytes(20000, 20000);
  // 16383 is the longest side WebP allows. The square has 268,402,689 pixels and is refused, so
  // the pixel bound lies below that.
  const std::string webp_bomb = test::blank_lossless_webp_bytes(16383, 16383);
  const std::string small = test::png_bytes(test::Raster::gradient(4, 3));
  std::string raw_bomb;  // percent-encoded: a data URL that is no Base64 carries its bytes so
  // The loop variable is unsigned so that bytes from 0x80 up print as two hexadecimal digits and
  // not as negative numbers.
  for (unsigned char ch : png_bomb) raw_bomb += fmt::format("%{:02X}", ch);
  const std::string too_large(image::kPictureTooLarge);
  const std::string unreadable(image::kDataUrlUnsupported);
  // In the mixed case the first comma already ends the header, so the data is the large picture
  // and the later ";base64," is only part of it. Code that searched for that marker would measure
  // the small picture behind it instead. The expected answer is to refuse such a URL as
  // unreadable.
  struct Case {
    const char* name;
    std::string rendered;
    std::string error;
  } cases[] = {
      {"the 20000 x 20000 png", test::picture_data_url("image/png", png_bomb), too_large},
      {"the 16383 x 16383 webp", test::picture_data_url("image/webp", webp_bomb), too_large},
      {"the png as bare Base64", base64::encode(png_bomb), too_large},
      {"a small png behind plain data that is the bomb",
       "data:image/png," + raw_bomb + ";base64," + base64::encode(small), unreadable},
      {"bytes of no picture", "data:image/png;base64," + base64::encode("rendered image bytes"), unreadable},
  };
  const auto files_before = files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_render(json::object{{"renderedImage", c.rendered}, {"id", "bomb"}});
    auto r = invoke("rendering_generate", args());
    EXPECT_FALSE(r.ok);
    // The full text is compared here, so a picture that is too large and one that cannot be read
    // must stay distinct failures.
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(files(), files_before);
  EXPECT_EQ(rows(), 0);

  // Within the bound it is stored as it came and answered as the core's still.
  const std::string fine = test::picture_data_url("image/png", small);
  answer_render(json::object{{"renderedImage", fine}, {"id", "fine"}});
  auto r = invoke("rendering_generate", args());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(test::still_size(json::view(r.value.at("dataUrl").as_string())), std::pair(4u, 3u));
  // The file holds the service's bytes, while the answer above is only checked for its size of 4 x
  // 3, because the page receives a still made from the picture.
  EXPECT_EQ(test::read_text(images() / "fine.png"), small);
}

// ---- capture ---------------------------------------------------------------------------

class RenderCapture : public ::testing::Test {
 protected:
  // Goes through the command table, so the arguments are checked and errors reported as they would
  // be for a real call.
  Outcome call(json::object args) { return cad.app.invoke(command_table(), "rendering_capture", std::move(args)); }
  test::CadFixture cad;
};

TEST_F(RenderCapture, RefusalsInTheirOrder) {
  // A plug-in is connected and authenticated, so the empty message list at the end shows that the
  // calls were refused and not that nobody was listening.
  auto plugin = cad.authed(cad::CadPlatform::autocad);
  // Cases with two faults fix the order of the checks. "Revit" with a bad client id reports the
  // platform, AutoCAD with a bad client id reports the id, and AutoCAD with a bad mode reports
  // that AutoCAD is not supported. Only Rhino gets as far as the mode, which must match in case
  // and may not be empty.
  struct Case {
    json::object args;
    std::string error;
  } cases[] = {
      {{{"platform", "Revit"}, {"clientId", "a b"}}, "unknown platform: Revit"},
      {{{"platform", "autocad"}, {"clientId", "a b"}}, "invalid client id"},
      {{{"platform", "autocad"}, {"clientId", "  "}}, "invalid client id"},
      {{{"platform", "autocad"}, {"mode", "Whole"}}, "AutoCAD 캡처는 아직 지원되지 않습니다"},
      {{{"platform", "rhino"}, {"mode", "Whole"}}, "지원하지 않는 캡처 모드: Whole"},
      {{{"platform", "rhino"}, {"mode", ""}}, "지원하지 않는 캡처 모드: "},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.args).error, c.error);
  EXPECT_TRUE(plugin->messages("cad:execute-tool").empty());
}

TEST_F(RenderCapture, SendsTheToolAndJudgesTheReply) {
  auto plugin = cad.authed(cad::CadPlatform::rhino);
  // Waits until the plug-in is authenticated, since its client id is needed for the calls that
  // address it by name.
  auto client = plugin->wait_authenticated();
  ASSERT_TRUE(client.has_value());
  json::object view{{"camera", json::array{1, 2, 3}}};
  const std::string png = base64::encode(test::png_bytes(test::Raster::gradient(4, 3)));
  const std::string jpeg = "data:image/jpeg;base64," + base64::encode(test::jpeg_bytes(test::Raster::gradient(4, 3)));
  const std::string bomb = base64::encode(test::blank_png_bytes(20000, 20000));
  // Bare Base64 is given a PNG prefix, while a data URL keeps its own type. Success must be the
  // boolean true: the text "true" counts as a failure. A failed reply shows the plug-in's own
  // error if it has one, otherwise a general text.
  struct Reply {
    json::object result;
    std::optional<std::string> error;
    std::string image;  // expected on success
    json::value view;
  } replies[] = {
      {{{"success", true}, {"result", json::object{{"image", png}, {"viewState", view}}}}, {},
       "data:image/png;base64," + png, view},
      {{{"success", true}, {"result", json::object{{"image", jpeg}}}}, {}, jpeg, nullptr},
      // The page shows it: past the pixel bound, or of no size, it stays here.
      {{{"success", true}, {"result", json::object{{"image", bomb}}}}, std::string(image::kPictureTooLarge), "",
       nullptr},
      {{{"success", true}, {"result", json::object{{"image", "data:image/png;base64,iVBORw0K"}}}},
       std::string(image::kDataUrlUnsupported), "", nullptr},
      {{{"success", true}, {"result", json::object{{"viewState", view}}}}, "캡처 응답에 이미지가 없습니다", "", nullptr},
      {{{"success", true}, {"result", json::object{{"image", ""}}}}, "캡처 응답에 이미지가 없습니다", "", nullptr},
      {{{"success", "true"}, {"result", json::object{{"image", "AAAA"}}}}, "캡처에 실패했습니다", "", nullptr},
      {{{"success", false}}, "캡처에 실패했습니다", "", nullptr},
      {{{"success", false}, {"error", "No active view"}}, "No active view", "", nullptr},
  };
  std::size_t n = 0;
  for (auto& rep : replies) {
    SCOPED_TRACE(rep.error.value_or(rep.image));
    plugin->script_tool("capture-view", CadToolScript::of(CadToolScript::Kind::answer).with_result(rep.result));
    // Replies at even positions are asked for by client id and the others leave it out, so both
    // ways of addressing the plug-in are covered. This must be worked out before n is raised
    // below.
    const bool with_client = n % 2 == 0;
    json::object args{{"platform", "rhino"}};
    // The id is padded with blanks and must still find its plug-in; the result reports it trimmed.
    if (with_client) args["clientId"] = " " + *client + " ";
    if (n == 1) args["mode"] = "whole";
    auto r = call(args);
    // Raising n here makes the wait ask for the message of this very round. From this line on n
    // counts from one, so the call that set the mode at n == 1 is recognised by n == 2 below.
    auto sent = plugin->wait_message("cad:execute-tool", ++n);
    ASSERT_TRUE(sent.has_value());
    auto payload = sent->at("payload").as_object();
    EXPECT_EQ(payload.at("toolName"), "capture-view");
    // Without a mode the command asks for "current"; the long edge is the same in both modes.
    EXPECT_EQ(json::write(payload.at("parameters")),
              n == 2 ? R"({"longEdgePx":5120,"mode":"whole"})" : R"({"longEdgePx":5120,"mode":"current"})");
    // Failing replies are checked only after the message, because the tool call goes out the same
    // way whatever the plug-in answers.
    if (rep.error) {
      EXPECT_EQ(r.error, *rep.error);
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(keys_of(r.value), (std::vector<std::string>{"image", "platform", "clientId", "mode", "viewState"}));
    EXPECT_EQ(r.value.at("image"), json::value(rep.image));
    EXPECT_EQ(r.value.at("platform"), "rhino");
    // With no client id in the request the result says null and does not fill in the id of the
    // plug-in that answered.
    EXPECT_EQ(r.value.at("clientId"), with_client ? json::value(*client) : json::value(nullptr));
    EXPECT_EQ(r.value.at("viewState"), rep.view);
  }
}

// A full disk in the middle of the storing step: every file the step made is
// gone, the half-written one included, and the same id stores later. The
// disk fills through RLIMIT_FSIZE in a child, so the test process keeps its
// own limit.
TEST(RenderStoring, AWriteThatFailsLeavesNoFile) {
  // 4 MiB. The text below is one byte longer, so any single file that has to hold it cannot be
  // completed.
  constexpr rlim_t kLimit = 4 << 20;
  const std::string big(kLimit + 1, 'x');
  // A picture past the limit by what follows its end: it passes the size check.
  const std::string big_picture = rendered_bytes(big);
  const std::string rendered = rendered_bytes("");
  struct Case {
    const char* failing;
    std::string rendered, source;
    std::optional<std::string> view;
  };
  // Each case puts the oversized bytes into a different one of the item's three files, so the
  // cleanup is tried with the failure at each of them.
  const Case cases[] = {
      {"rendered", big_picture, "source", std::nullopt},
      {"source", rendered, big, R"({"camera":1})"},
      {"view", rendered, "source", "{\"pad\":\"" + big + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // A fresh studio folder for each case, so files or rows of one case cannot affect the next.
    test::TempEnv env;
    const auto dir = env.studio_dir() / "rendering-images";
    // The child reports through its return value, with one bit for each check: 1 the store
    // succeeded, 2 the wrong error, 4 files left over, 8 another id, 16 wrong contents, 32 the
    // second store failed. Together the bits reach at most 63, so 100 and 101 stay free for a
    // limit that could not be set.
    const int failures = test::run_in_child([&] {
      int failed = 0;
      // A connection of the child's own: none crosses a fork.
      auto db = test::open_test_db();
      ::signal(SIGXFSZ, SIG_IGN);
      // Going past the file size limit raises SIGXFSZ, which ends the process by default. With the
      // signal ignored, the write fails with EFBIG instead, and that is the error the storing step
      // has to handle.
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      // Only the soft limit is lowered and the hard one is left alone, because a process may raise
      // its soft limit again without special rights.
      const rlim_t unlimited = limit.rlim_cur;
      limit.rlim_cur = kLimit;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
      rendering::StoreJob job;
      job.rendered_payload = base64::encode(c.rendered);
      job.source_bytes = c.source;
      job.images_dir = dir;
      job.view_state = c.view;
      job.account = test::handle_of("k1");
      job.item.id = "render-1";
      job.item.session_id = "legacy";
      job.item.created_at = "2026-01-01T00:00:00.000Z";
      try {
        rendering::store_render(*db, job);
        failed |= 1;
      } catch (const Error& e) {
        // The message must contain the system's text for EFBIG, so a failure for some other reason
        // does not pass as the full disk.
        if (std::string(e.what()).find(std::strerror(EFBIG)) == std::string::npos) failed |= 2;
      }
      std::error_code ec;
      // The folder must exist and be empty. If it cannot be examined, is_empty returns false and
      // sets ec, and that counts as a failure too.
      if (!stdfs::is_empty(dir, ec) || ec) failed |= 4;
      limit.rlim_cur = unlimited;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 101;
      // With room again the same id is free and stores whole.
      job.rendered_payload = base64::encode(c.rendered);
      try {
        rendering::store_render(*db, job);
        // An id already in use would be replaced by a fresh one, so keeping "render-1" shows that
        // the failed try left nothing behind that claims it.
        if (job.item.id != "render-1") failed |= 8;
        if (test::read_text(dir / "render-1.png") != c.rendered) failed |= 16;
      } catch (...) {
        failed |= 32;
      }
      return failed;
    });
    EXPECT_EQ(failures, 0);
  }
}

}  // namespace
}  // namespace vq
