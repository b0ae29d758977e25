/*
 * These tests cover saved prompt templates: the save, list, use and delete commands, and the
 * function that turns a picture sent as a data URL into a small JPEG. A save trims and checks its
 * fields in a fixed order, converts the thumbnail, writes the row and answers with the record it
 * built. That answer can differ from the stored row when an existing id is saved again, so several
 * tests read the table or the list as well. The thumbnail rules are tested partly through the save
 * command and partly by calling encode_template_thumbnail directly.
 */
#include <gtest/gtest.h>

#include <regex>

#include "rendering/render_fixture.hpp"
#include "rendering/templates.hpp"
#include "support/image_fixtures.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/image.hpp"
#include "support/repeat_text.hpp"

namespace vq {
namespace {

using test::at;
using PromptTemplates = test::RenderStoreTest;

using test::str;
using test::repeat;
// Builds the JSON array that the tags argument takes.
json::array strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}
// The subtype changes just the label in the URL. The bytes are PNG in any case, so a test can send
// a picture whose label is wrong.
std::string png_url(std::uint32_t w, std::uint32_t h, std::string_view subtype = "png") {
  return "data:image/" + std::string(subtype) + ";base64," +
         base64::encode(test::png_bytes(test::Raster::gradient(w, h)));
}
// The thumbnail's bytes, checked to be a JPEG data URL.
std::string jpeg_of(const json::value& url) {
  // Copies the text out of the JSON value, so that the prefix can be tested and cut off.
  std::string text(url.as_string());
  const std::string prefix = "data:image/jpeg;base64,";
  // rfind with position 0 tests for a prefix without searching the rest. EXPECT is used because
  // ASSERT cannot stand in a function that returns a value.
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text.substr(0, 40);
  // A payload that cannot be decoded becomes an empty string, which then fails the caller's format
  // or decode check.
  return base64::decode(text.substr(prefix.size())).value_or("");
}

// The order is name, prompt, thumbnail, id. Cases with two faults pin it: an empty name hides an
// empty prompt, an empty prompt hides a bad thumbnail, and a bad thumbnail hides a bad id.
TEST_F(PromptTemplates, SaveChecksEachFieldInOrder) {
  // 120 syllables are 360 bytes in UTF-8, so passing at this length shows that the limit counts
  // characters.
  const std::string k120 = repeat("렌", 120);
  // The payload is valid base64. The capitals in the scheme are what gets it refused.
  const std::string bad_thumb = "DATA:image/png;base64,AAAA";
  struct Case {
    const char* what;
    json::object args;
    std::string error;  // empty: the save passes
    // The texts expected after trimming and cutting. Tags are expected as the JSON text kept in
    // the column, so "[]" stands for no tags.
    std::string name = {}, prompt = {}, description = {}, tags = "[]";
  };
  // A name or prompt that is too long is refused, but a long description or tag is cut: 2500
  // characters become 2000, and a tag of 50 becomes 40. Of the fifteen tags the three blank ones
  // are dropped and twelve stay, with "a" still there twice. Blanks are trimmed at the ends only,
  // so line breaks and control characters inside a text survive.
  const Case cases[] = {
      {"blank name", {{"name", " \t\u3000"}, {"prompt", "p"}}, "템플릿 이름은 1~120자여야 합니다"},
      {"120 syllables", {{"name", " " + k120 + "\n"}, {"prompt", "p"}}, "", k120, "p"},
      {"121 syllables", {{"name", k120 + "더"}, {"prompt", "p"}}, "템플릿 이름은 1~120자여야 합니다"},
      {"name before prompt", {{"name", ""}, {"prompt", ""}}, "템플릿 이름은 1~120자여야 합니다"},
      {"empty prompt", {{"name", "n"}, {"prompt", "  "}}, "프롬프트가 비었거나 너무 깁니다 (4000자 제한)"},
      {"4000 characters", {{"name", "n"}, {"prompt", repeat("가", 4000)}}, "", "n", repeat("가", 4000)},
      {"4001 characters", {{"name", "n"}, {"prompt", std::string(4001, 'a')}},
       "프롬프트가 비었거나 너무 깁니다 (4000자 제한)"},
      {"prompt before thumbnail", {{"name", "n"}, {"prompt", ""}, {"thumbnailDataUrl", bad_thumb}},
       "프롬프트가 비었거나 너무 깁니다 (4000자 제한)"},
      {"fifteen tags, three blank",
       {{"name", "n"},
        {"prompt", "p"},
        {"tags", strings({"a", " ", "b", "c", "", "d", "e", "\t", "a", "f", "g", "h", "i", "j", "k"})}},
       "",
       "n",
       "p",
       "",
       R"(["a","b","c","d","e","a","f","g","h","i","j","k"])"},
      {"a 50-character tag", {{"name", "n"}, {"prompt", "p"}, {"tags", strings({" " + repeat("태", 50)})}}, "", "n",
       "p", "", "[\"" + repeat("태", 40) + "\"]"},
      {"2500-character description", {{"name", "n"}, {"prompt", "p"}, {"description", "  " + repeat("설", 2500)}},
       "", "n", "p", repeat("설", 2000)},
      {"control characters inside",
       {{"name", " a\nb\x01" "c "}, {"prompt", "\tp\r\nq\x7f"}, {"description", "d\x02"}, {"tags", strings({"t\n\x03u"})}},
       "",
       "a\nb\x01" "c",
       "p\r\nq\x7f",
       "d\x02",
       R"(["t\n\u0003u"])"},
      {"empty id", {{"id", ""}, {"name", "n"}, {"prompt", "p"}}, "invalid render id"},
      {"id with a dot", {{"id", "a.b"}, {"name", "n"}, {"prompt", "p"}}, "invalid render id"},
      {"id with a blank", {{"id", " ab"}, {"name", "n"}, {"prompt", "p"}}, "invalid render id"},
      {"bad id and bad thumbnail", {{"id", "a.b"}, {"name", "n"}, {"prompt", "p"}, {"thumbnailDataUrl", bad_thumb}},
       "썸네일 이미지는 data:image URL이어야 합니다"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to each failure message in this pass of the loop.
    SCOPED_TRACE(c.what);
    // Earlier cases that passed have added rows, so a refusal is checked against the count just
    // before it, not against zero.
    auto before = count("SELECT COUNT(*) FROM prompt_templates");
    if (!c.error.empty()) {
      EXPECT_EQ(err("prompt_template_save", c.args), c.error);
      EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_templates"), before);
      continue;
    }
    // Each result is checked twice, in the answer and in the row, because the answer is not read
    // back from the table.
    auto t = ok("prompt_template_save", c.args);
    EXPECT_EQ(str(t.at("name")), c.name);
    EXPECT_EQ(str(t.at("prompt")), c.prompt);
    EXPECT_EQ(str(t.at("description")), c.description);
    EXPECT_EQ(str(t.at("tags")), c.tags);
    auto id = str(t.at("id"));
    EXPECT_EQ(text_of("SELECT name FROM prompt_templates WHERE id = '" + id + "'"), c.name);
    EXPECT_EQ(text_of("SELECT prompt FROM prompt_templates WHERE id = '" + id + "'"), c.prompt);
    EXPECT_EQ(text_of("SELECT description FROM prompt_templates WHERE id = '" + id + "'"), c.description);
    EXPECT_EQ(text_of("SELECT tags FROM prompt_templates WHERE id = '" + id + "'"), c.tags);
  }
  // Arguments of the wrong kind never reach the checks.
  json::array mixed = strings({"a"});
  // A single number among the tags makes the whole argument invalid.
  mixed.emplace_back(5);
  // The name is empty on purpose. The error still speaks of tags, which shows that arguments are
  // converted before the field checks run.
  for (const json::value& bad : {json::value(mixed), json::value("a")})
    EXPECT_EQ(err("prompt_template_save", {{"name", ""}, {"prompt", "p"}, {"tags", bad}}).rfind("invalid args `tags`", 0),
              0u);
  // Only the start of the message is compared, so the detail after the argument's name may vary.
  EXPECT_EQ(err("prompt_template_save", {{"prompt", "p"}}).rfind("invalid args `name`", 0), 0u);
}

TEST_F(PromptTemplates, SaveAnswersTheRecordItBuilt) {
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // UTC with exactly three decimals. The fixed width lets times be compared as plain text.
  const std::regex time(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  // Null counts as not given for id, tags and description, and a thumbnail of nothing but blanks
  // means no thumbnail.
  auto fresh = ok("prompt_template_save", {{"name", "외관"}, {"prompt", "p"}, {"id", nullptr}, {"tags", nullptr},
                                           {"description", nullptr}, {"thumbnailDataUrl", " \n"}});
  EXPECT_TRUE(std::regex_match(str(fresh.at("id")), uuid)) << fresh.at("id");
  EXPECT_TRUE(std::regex_match(str(fresh.at("createdAt")), time)) << fresh.at("createdAt");
  auto id = str(fresh.at("id"));
  // Compares the whole text, so key order counts. Both times are equal in a new record, so one
  // moment serves for the two.
  EXPECT_EQ(json::write(fresh), R"({"id":")" + id + R"(","name":"외관","prompt":"p","description":"","tags":"[]",)" +
                                    R"("thumbnailUrl":null,"createdAt":")" + str(fresh.at("createdAt")) +
                                    R"(","updatedAt":")" + str(fresh.at("createdAt")) + R"(","usageCount":0})");
  // For a new template the stored row and the answer must be identical.
  EXPECT_EQ(json::write(ok("prompt_templates_list").as_array().at(0)), json::write(fresh));

  // A second save of the id replaces the user's fields but keeps the row's
  // creation time and count.
  exec("INSERT INTO prompt_templates (id, name, prompt, description, tags, thumbnail_url, created_at, updated_at, "
       "usage_count, account) VALUES ('t1', 'old', 'old', 'desc', '[\"x\"]', 'data:image/jpeg;base64,AAAA', '" +
       at(1) + "', '" + at(1) + "', 0, '" + account() + "')");
  // Two uses bring the stored count to 2, a value that the save below must not reset.
  EXPECT_TRUE(ok("prompt_template_use", {{"id", "t1"}}).is_null());
  EXPECT_TRUE(ok("prompt_template_use", {{"id", "t1"}}).is_null());
  auto again = ok("prompt_template_save", {{"id", "t1"}, {"name", "new"}, {"prompt", "new prompt"}});
  // The answer describes the record as if it were new: both times are now and the count is 0. The
  // row checked below keeps its older creation time and its count of 2, so a caller that needs
  // those values has to read the list.
  EXPECT_EQ(again.at("createdAt"), again.at("updatedAt"));
  EXPECT_EQ(again.at("usageCount").as_int64(), 0);
  // Comparing as text works because both times have the same fixed format.
  EXPECT_GT(str(again.at("createdAt")), at(1));
  json::value row;
  // The list is kept in a variable because the loop holds a reference into it; a temporary would
  // be gone before the first pass.
  auto all = ok("prompt_templates_list");
  for (const auto& t : all.as_array())
    if (str(t.at("id")) == "t1") row = t;
  // If t1 is not in the list, row is still null, and the test stops here instead of comparing
  // nothing.
  ASSERT_TRUE(row.is_object());
  // The description and thumbnail from the first version are gone, because the second save did not
  // send them: a save replaces those fields and does not merge them.
  EXPECT_EQ(json::write(row), R"({"id":"t1","name":"new","prompt":"new prompt","description":"","tags":"[]",)"
                              R"("thumbnailUrl":null,"createdAt":")" +
                                  at(1) + R"(","updatedAt":")" + str(again.at("updatedAt")) + R"(","usageCount":2})");
}

TEST_F(PromptTemplates, ListUseAndDelete) {
  // 501 rows are one more than the longest list the command gives, so the upper limit can be seen.
  db->with_lock([&](Connection& c) {
    Transaction tx(c);
    // Row i has the id "t" + i and the time at(i), so a higher number means a newer template, and
    // the ids show the order of the list directly.
    for (int i = 0; i < 501; ++i)
      c.prepare("INSERT INTO prompt_templates (id, name, prompt, created_at, updated_at, account) VALUES (?1, 'n', 'p', "
                "?2, ?2, ?3)")
          .bind(1, "t" + std::to_string(i))
          .bind(2, at(i))
          .bind(3, account())
          .exec();
    tx.commit();
  });
  auto list = ok("prompt_templates_list").as_array();
  // Without a limit the list holds the 100 newest, here t500 down to t401.
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(str(list[0].at("id")), "t500");
  EXPECT_EQ(str(list[99].at("id")), "t401");
  // A limit that is too high is lowered to 500, not refused.
  EXPECT_EQ(ok("prompt_templates_list", {{"limit", 1000}}).as_array().size(), 500u);
  // Null means the default of 100, while 0 in the next check is taken literally and gives an empty
  // list.
  EXPECT_EQ(ok("prompt_templates_list", {{"limit", nullptr}}).as_array().size(), 100u);
  EXPECT_EQ(json::write(ok("prompt_templates_list", {{"limit", 0}})), "[]");
  // Values that are no unsigned 32-bit integer are refused: negative, fractional, 4294967296 (one
  // past the largest) and text, even when it holds a number.
  for (json::value bad : {json::value(-1), json::value(2.5), json::value(4294967296u), json::value("5")})
    EXPECT_EQ(err("prompt_templates_list", {{"limit", bad}}).rfind("invalid args `limit`", 0), 0u) << bad;

  // Using moves nothing in the list; an unknown id is no error and adds nothing.
  EXPECT_TRUE(ok("prompt_template_use", {{"id", "t499"}}).is_null());
  EXPECT_TRUE(ok("prompt_template_use", {{"id", "t499"}}).is_null());
  EXPECT_TRUE(ok("prompt_template_use", {{"id", "nobody"}}).is_null());
  // t499 has been used twice and t500 not at all, yet t500 stays first.
  auto head = ok("prompt_templates_list", {{"limit", 2}}).as_array();
  EXPECT_EQ(str(head[0].at("id")), "t500");
  EXPECT_EQ(str(head[1].at("id")), "t499");
  EXPECT_EQ(head[1].at("usageCount").as_int64(), 2);
  // Using a template raises its count without touching updatedAt.
  EXPECT_EQ(str(head[1].at("updatedAt")), at(499));
  // The use of "nobody" must not have created a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_templates"), 501);

  EXPECT_TRUE(ok("prompt_template_delete", {{"id", "t500"}}).is_null());
  // Deleting the same id again is no error, so a repeated request does no harm.
  EXPECT_TRUE(ok("prompt_template_delete", {{"id", "t500"}}).is_null());
  EXPECT_EQ(str(ok("prompt_templates_list", {{"limit", 1}}).as_array().at(0).at("id")), "t499");
  // An id that is malformed is an error for both commands, unlike one that is well formed but
  // unknown.
  for (const char* cmd : {"prompt_template_use", "prompt_template_delete"}) {
    EXPECT_EQ(err(cmd, {{"id", "t 1"}}), "invalid render id");
    EXPECT_EQ(err(cmd, {{"id", ""}}), "invalid render id");
    EXPECT_EQ(err(cmd, {}).rfind("invalid args `id`", 0), 0u);
  }

  // One row of the wrong kind fails the whole list.
  exec("UPDATE prompt_templates SET tags = x'00' WHERE id = 't450'");
  // With t500 deleted, the default list runs from t499 to t400, so it includes the damaged t450.
  EXPECT_FALSE(call("prompt_templates_list").ok);
  // Ten rows end at t490 and do not reach t450. Rows outside the limit therefore cannot fail the
  // list.
  EXPECT_EQ(ok("prompt_templates_list", {{"limit", 10}}).as_array().size(), 10u);
  // The tags are repaired in the same statement, so the count alone is wrong for the next check.
  exec("UPDATE prompt_templates SET tags = '[]', usage_count = 'many' WHERE id = 't450'");
  EXPECT_FALSE(call("prompt_templates_list").ok);
}

TEST_F(PromptTemplates, ThumbnailIsStoredAsAFittedJpeg) {
  // A PNG under a JPEG subtype: the bytes decide.
  auto saved = ok("prompt_template_save",
                  {{"name", "n"}, {"prompt", "p"}, {"thumbnailDataUrl", "  " + png_url(2000, 1000, "jpeg") + "\n"}});
  auto jpeg = jpeg_of(saved.at("thumbnailUrl"));
  // An ASSERT, because the decoding below makes no sense if the bytes are not a JPEG.
  ASSERT_EQ(image::sniff_format(jpeg), image::Format::jpeg);
  auto img = image::decode(jpeg);
  ASSERT_TRUE(img);
  // The longer side is brought to 640 and the other follows: 640 / 2000 = 0.32, and 1000 * 0.32 =
  // 320.
  EXPECT_EQ(img->width, 640u);
  EXPECT_EQ(img->height, 320u);
  // The row holds the converted picture, the same text as in the answer, and not the picture that
  // was sent.
  EXPECT_EQ(text_of("SELECT thumbnail_url FROM prompt_templates WHERE id = '" + str(saved.at("id")) + "'"),
            str(saved.at("thumbnailUrl")));

  // Sending the stored thumbnail back keeps a thumbnail (encoded again).
  auto kept = ok("prompt_template_save", {{"id", saved.at("id")},
                                          {"name", "n"},
                                          {"prompt", "p"},
                                          {"thumbnailDataUrl", saved.at("thumbnailUrl")}});
  auto again = image::decode(jpeg_of(kept.at("thumbnailUrl")));
  ASSERT_TRUE(again);
  // A picture already 640 wide keeps its size, so saving a template repeatedly does not shrink its
  // thumbnail.
  EXPECT_EQ(again->width, 640u);

  // A small picture is never enlarged.
  auto small = image::decode(jpeg_of(json::value(rendering::encode_template_thumbnail(png_url(30, 20)))));
  ASSERT_TRUE(small);
  // Both sides are below 640, so the scale stays at 1.
  EXPECT_EQ(small->width, 30u);
  EXPECT_EQ(small->height, 20u);
}

// A phone's photo (12 megapixels, progressive at full chroma resolution,
// held upright: Exif orientation 8) is stored as an upright thumbnail.
TEST_F(PromptTemplates, ThumbnailOfAPhotoStandsUpright) {
  // The pixels are stored as 4000 by 3000, and the orientation is only a note in the Exif data. A
  // converter that ignored it would give a thumbnail lying on its side.
  const std::string phone = test::with_exif(test::progressive_jpeg_bytes(4000, 3000), test::exif_tiff(8));
  auto saved = ok("prompt_template_save", {{"name", "n"},
                                           {"prompt", "p"},
                                           {"thumbnailDataUrl", "data:image/jpeg;base64," + base64::encode(phone)}});
  auto img = image::decode(jpeg_of(saved.at("thumbnailUrl")));
  ASSERT_TRUE(img);
  // Turning the photo gives 3000 by 4000. The scale is then 640 / 4000 = 0.16, which makes 480 by
  // 640.
  EXPECT_EQ(img->width, 480u);
  EXPECT_EQ(img->height, 640u);
  // The gradient runs left to right as stored: turned a quarter anticlockwise,
  // the stored left edge (dark) is at the bottom.
  const image::Image rgb = image::to_rgb8(*img);
  // Samples lie row by row with three for each pixel, so red(240, 5) reads index (5 * 480 + 240) *
  // 3 = 7920. Widening y first keeps the product in size_t.
  auto red = [&](std::uint32_t x, std::uint32_t y) { return rgb.samples8[(std::size_t{y} * rgb.width + x) * 3]; };
  // Compares the middle column 5 rows from the top and 5 rows from the bottom. The margin of 100
  // leaves room for JPEG losses, and a turn in the wrong direction would put the dark end at the
  // top and fail.
  EXPECT_GT(red(240, 5), red(240, 634) + 100);
}

TEST_F(PromptTemplates, ThumbnailRefusals) {
  // Small, so that the limit case can be filled up with zero bytes; bytes after the end of a PNG
  // do not stop it from being read.
  const std::string png = test::png_bytes(test::Raster::gradient(4, 4));
  const std::string b64 = base64::encode(png);
  // Exactly at the limit: a PNG with filler after its end; one byte more is too large.
  std::string full = png + std::string(rendering::kMaxTemplateThumbnailBytes - png.size(), '\0');
  struct Case {
    const char* what;
    std::string url;
    std::string error;  // empty: a JPEG comes out
  };
  // The cases follow the checks from outside to inside: the data:image prefix, the ";base64,"
  // marker, the decoding, the size, then the picture itself. Blanks around the URL or the payload
  // are trimmed, but one inside the payload is an error. An empty payload decodes without error
  // and is refused by the size check, so it gets the 10MB message. The limit is 10 * 1024 * 1024 =
  // 10,485,760 bytes after decoding, not the length of the URL.
  const Case cases[] = {
      {"blanks around", " \t" + std::string("data:image/png;base64,") + b64 + " ", ""},
      {"blanks around the payload", "data:image/png;base64,\n" + b64 + "\n", ""},
      {"upper-case scheme", "DATA:image/png;base64," + b64, "썸네일 이미지는 data:image URL이어야 합니다"},
      {"text type", "data:text/plain;base64," + b64, "썸네일 이미지는 data:image URL이어야 합니다"},
      {"too short", "data:image", "썸네일 이미지는 data:image URL이어야 합니다"},
      {"no ;base64,", "data:image/png," + b64, "썸네일 이미지는 base64 data URL이어야 합니다"},
      {"base64, without ;", "data:image/pngbase64," + b64, "썸네일 이미지는 base64 data URL이어야 합니다"},
      {"line break inside", "data:image/png;base64," + b64.substr(0, 8) + "\n" + b64.substr(8),
       "썸네일 이미지를 해석할 수 없습니다"},
      {"missing padding", "data:image/png;base64,AAA", "썸네일 이미지를 해석할 수 없습니다"},
      {"empty payload", "data:image/png;base64,", "썸네일 이미지는 10MB 이하여야 합니다"},
      {"10,485,760 bytes", "data:image/png;base64," + base64::encode(full), ""},
      {"10,485,761 bytes", "data:image/png;base64," + base64::encode(full + '\0'),
       "썸네일 이미지는 10MB 이하여야 합니다"},
      {"TIFF", "data:image/tiff;base64," + base64::encode(test::tiff_bytes()), "지원하지 않는 썸네일 이미지 형식입니다"},
      {"damaged PNG", "data:image/png;base64," + base64::encode(png.substr(0, 40)),
       "지원하지 않는 썸네일 이미지 형식입니다"},
      // A picture refused for its size says so.
      {"past the pixel bound", "data:image/png;base64," + base64::encode(test::png_header_only(20000, 20000, 1)),
       std::string(image::kPictureTooLarge)},
      {"too large to open",
       "data:image/jpeg;base64," +
           base64::encode(test::jpeg_declaring(test::progressive_jpeg_bytes(64, 64), 8192, 8192)),
       std::string(image::kPictureShapeRefused)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An accepted case checks the format of the result and not its size, since the fitting has a
    // test of its own.
    if (c.error.empty()) {
      EXPECT_EQ(image::sniff_format(jpeg_of(json::value(rendering::encode_template_thumbnail(c.url)))),
                image::Format::jpeg);
    } else {
      try {
        // The result is dropped on purpose: the call has to throw, and ADD_FAILURE reports it if
        // it returns.
        rendering::encode_template_thumbnail(c.url);
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        // Compares the full message, because several refusals differ in nothing but their wording.
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
  // Through the command the refusal ends the save with nothing written.
  EXPECT_EQ(err("prompt_template_save",
                {{"name", "n"}, {"prompt", "p"}, {"thumbnailDataUrl", "data:image/png;base64,"}}),
            "썸네일 이미지는 10MB 이하여야 합니다");
  // The loop above called the converter directly and stored nothing, so zero rows here speaks for
  // the refused save alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_templates"), 0);
}

}  // namespace
}  // namespace vq
