// Edit intent, the selection guide of a painted mask, and the bounded
// analysis copies of prompt images.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "rendering/analysis_images.hpp"
#include "rendering/mask.hpp"
#include "rendering/render_fixture.hpp"
#include "support/image_fixtures.hpp"
#include "support/memory_probe.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"

namespace vq {
namespace {

using namespace rendering;
using image::Image;

// Fills an 8-bit RGBA image with one colour. The pixel count is computed as `std::size_t` so that
// a large width times height cannot wrap in 32 bits.
Image solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  Image img = Image::allocate(w, h, 4, 8);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) std::copy(px.begin(), px.end(), img.samples8.get() + i * 4);
  return img;
}
// Reads through `channels`, so it serves both three-channel and RGBA images; without a fourth
// channel the alpha is reported as 255. It does no bounds check, which is why callers assert the
// size of a drawn image before looping over it.
std::array<std::uint8_t, 4> pixel(const Image& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = img.samples8.get() + (std::size_t{y} * img.width + x) * img.channels;
  return {p[0], p[1], p[2], img.channels == 4 ? p[3] : std::uint8_t{255}};
}
// Unlike `pixel`, this fixes the stride at four samples, so it may be used on RGBA images such as
// those from `solid`, not on the three-channel ones from `noise`.
void set(Image& img, std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 4> px) {
  std::copy(px.begin(), px.end(), img.samples8.get() + (std::size_t{y} * img.width + x) * 4);
}
std::string png_of(const Image& img) { return *image::encode_png(img); }
std::string png_url(const Image& img) { return "data:image/png;base64," + base64::encode(png_of(img)); }

// Turns a thrown `Error` into its text so that tables can compare messages. When nothing is thrown
// the placeholder comes back, which matches none of the expected prefixes and so fails the case
// with a readable text. Exceptions of other types pass through to the test.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no failure)";
}

// The image behind a data URL.
Image image_of(const std::string& url) {
  // The 7 is the length of `base64,`, so decoding starts at the first payload character whichever
  // image type the URL names.
  auto bytes = base64::decode(url.substr(url.find("base64,") + 7));
  EXPECT_TRUE(bytes.has_value());
  auto img = image::decode(bytes.value_or(""));
  EXPECT_TRUE(img.has_value());
  if (!img) return Image{};
  // Brings each result to 8-bit RGBA, so the same `pixel` comparisons work for PNG guides and JPEG
  // copies.
  return img->depth == 8 && img->channels == 4 ? std::move(*img) : image::to_rgba8(*img);
}

// Several prompts match more than one group, and the expected value shows which wins: "add a red
// colour" holds both an addition word and a colour word and must come out as recolour. Matching
// ignores case and looks inside words, so a change to the keyword lists or to their order can flip
// cases that look unrelated.
TEST(EditIntent, ClassifiesByKeywordsInOrder) {
  struct Case {
    const char* prompt;
    EditIntent intent;
  } cases[] = {
      {"Remove the red chair", EditIntent::removal},
      {"REMOVE the lamp", EditIntent::removal},
      {"  clean up the desk  ", EditIntent::removal},
      {"put a sofa on the floor", EditIntent::addition_or_insertion},
      {"add a red colour", EditIntent::recolor_or_material},
      {"add a red colour to the wall", EditIntent::recolor_or_material},
      {"make the floor wood", EditIntent::recolor_or_material},
      {"make it look rendered", EditIntent::recolor_or_material},  // "red" inside the word
      {"fix the address sign", EditIntent::addition_or_insertion},  // "add" inside the word
      {"improve the lighting", EditIntent::general},
      {"", EditIntent::general},
      {"의자를 없애줘", EditIntent::removal},
      {"소파를 추가해줘", EditIntent::addition_or_insertion},
      {"벽을 흰색으로 바꿔", EditIntent::recolor_or_material},
      {"바닥을 바꾸자", EditIntent::recolor_or_material},
      {"조명을 더 밝게", EditIntent::general},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(classify_edit_intent(c.prompt), c.intent);
  }
  // The addition matcher is also checked by itself, since `classify_edit_intent` can hide an
  // addition match behind another group.
  EXPECT_TRUE(match_addition_keywords("PUT a lamp"));
  EXPECT_FALSE(match_addition_keywords("improve the lighting"));
  EXPECT_EQ(edit_intent_wire_name(EditIntent::removal), "removal");
  EXPECT_EQ(edit_intent_wire_name(EditIntent::addition_or_insertion), "addition_or_insertion");
  EXPECT_EQ(edit_intent_wire_name(EditIntent::recolor_or_material), "recolor_or_material");
  EXPECT_EQ(edit_intent_wire_name(EditIntent::general), "general");
}

// The name is compared after trimming and without regard to case, and it must be the whole text or
// be followed by a dash. So "gpt-image-20" fails although it begins with the name, "gpt-image-2-"
// passes with nothing after the dash, and "xgpt-image-2" fails because the match starts at the
// first character.
TEST(EditIntent, RecognisesGptImage2AndItsDatedVariants) {
  struct Case {
    std::optional<std::string> model;
    bool yes;
  } cases[] = {{std::nullopt, false},        {"gpt-image-2", true},          {" GPT-Image-2-2025 ", true},
               {"gpt-image-20", false},      {"gpt-image-1", false},         {"gemini-2.5-flash-image", false},
               {"gpt-image-2-", true},       {"xgpt-image-2", false}};
  for (const auto& c : cases) {
    // An absent model has no text to print, so the trace shows a placeholder for it.
    SCOPED_TRACE(c.model.value_or("(none)"));
    EXPECT_EQ(is_gpt_image_2_model(c.model), c.yes);
  }
}

// The colour rule is on the sum of red, green and blue, not on one channel: 17 + 17 + 17 = 51 is
// selected, while 17 + 17 + 16 = 50 and 50 + 0 + 0 = 50 are not. Alpha is a separate condition,
// with 16 refused and 17 accepted.
TEST(SelectionGuide, SelectedPixelNeedsAlphaAbove16AndColourAbove50) {
  struct Case {
    std::array<std::uint8_t, 4> px;
    bool selected;
  } cases[] = {{{255, 0, 0, 16}, false}, {{255, 0, 0, 17}, true},  {{50, 0, 0, 255}, false},
               {{17, 17, 17, 255}, true}, {{17, 17, 16, 255}, false}, {{255, 255, 255, 255}, true}};
  for (const auto& c : cases) EXPECT_EQ(is_selected_pixel(c.px.data()), c.selected);

  // Only near-black or near-transparent strokes: no selection at all.
  Image mask = solid(8, 6, {0, 0, 0, 0});
  set(mask, 1, 1, {20, 20, 10, 255});
  set(mask, 2, 2, {255, 255, 255, 16});
  // The first stroke has full alpha but a colour sum of 20 + 20 + 10 = 50, and the second is white
  // with alpha 16, so each misses one limit by one step. An empty selection is reported as no
  // value rather than as an `Error`.
  EXPECT_FALSE(load_source_and_mask(png_url(solid(8, 6, {9, 9, 9, 255})), png_url(mask)).has_value());
}

// An 8 x 6 source with a 4 x 3 mask whose right half is painted: stretched,
// columns 3..7 are selected over the full height, so the selection touches
// three edges.
TEST(SelectionGuide, StretchedMaskDrawsBorderAndInteriorOverTheSource) {
  // The half-transparent source and the odd pixel at 0,0 make it visible whether pixels outside
  // the selection keep their own colour and alpha.
  Image source = solid(8, 6, {100, 50, 200, 128});
  set(source, 0, 0, {1, 2, 3, 4});
  // Columns 2 and 3 of 4 are painted. Plain doubling would select columns 4 to 7; the expected box
  // starts at 3 because the resize blends across the painted edge and the faint column still
  // passes both selection limits. Another resize filter would move this box.
  Image small = solid(4, 3, {0, 0, 0, 0});
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 2; x < 4; ++x) set(small, x, y, {255, 255, 255, 255});

  auto guide = load_source_and_mask(png_url(source), png_url(small));
  ASSERT_TRUE(guide.has_value());
  // The area is 5 x 6 = 30 of 48 pixels, hence 62.5%. The words come from the centre of the box:
  // 5.5 / 8 = 0.69 across gives "right side", and 3 / 6 = 0.5 down gives "middle".
  EXPECT_EQ(guide->selection_description,
            "the user-painted selection is in the middle right side of the full source image; its "
            "bounding box is x=3, y=0, width=5, height=6 within a 8x6 image, covering about 62.5% of the image");
  ASSERT_TRUE(guide->selection_guide_image.starts_with("data:image/png;base64,"));
  Image drawn = image_of(guide->selection_guide_image);
  // The size is asserted, not just expected, because the loop below would otherwise read outside a
  // smaller image.
  ASSERT_EQ(drawn.width, 8u);
  ASSERT_EQ(drawn.height, 6u);

  // Both drawn colours are fully opaque although the source has alpha 128; pixels outside the
  // selection keep the 128.
  const std::array<std::uint8_t, 4> border = {18, 188, 245, 255}, interior = {156, 32, 194, 255},
                                    untouched = {100, 50, 200, 128};
  // The edge of the image counts as an edge of the selection, so row 0, row 5 and column 7 are
  // border like column 3. That leaves columns 4 to 6 of rows 1 to 4 as interior.
  for (std::uint32_t y = 0; y < 6; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      if (x < 3) EXPECT_EQ(pixel(drawn, x, y), (x == 0 && y == 0 ? std::array<std::uint8_t, 4>{1, 2, 3, 4} : untouched));
      else if (x == 3 || x == 7 || y == 0 || y == 5) EXPECT_EQ(pixel(drawn, x, y), border);
      else EXPECT_EQ(pixel(drawn, x, y), interior);
    }
  }

  // One painted pixel is all border; its box is 1 x 1.
  Image dot = solid(8, 6, {0, 0, 0, 0});
  set(dot, 4, 2, {0, 255, 0, 255});
  // This mask has the size of the source, so no stretching widens the dot. Its pure green also
  // shows that the paint colour need not be white.
  auto one = load_source_and_mask(png_url(source), png_url(dot));
  ASSERT_TRUE(one.has_value());
  EXPECT_NE(one->selection_description.find("x=4, y=2, width=1, height=1 within a 8x6 image"), std::string::npos);
  Image drawn_dot = image_of(one->selection_guide_image);
  EXPECT_EQ(pixel(drawn_dot, 4, 2), border);
  // The neighbour keeps the source colour: the border is drawn on the selected pixels themselves
  // and not around them.
  EXPECT_EQ(pixel(drawn_dot, 3, 2), untouched);
}

// A phone's photo stored on its side (Exif orientation 6) was shown upright
// when its mask was painted: the mask is of the upright shape, the guide
// stands upright with the tint where the user painted, and the box is told
// in the upright picture.
TEST(SelectionGuide, ASourceStoredOnItsSideIsGuidedUpright) {
  // Stored 8 x 6; upright 6 x 8. The mask's top left 3 x 2 of the upright picture.
  Image stored = solid(8, 6, {100, 50, 200, 255});
  // The tag is added to the encoded bytes, leaving the stored pixels at 8 x 6; only a decode that
  // honours the orientation yields 6 x 8.
  const std::string source = test::with_exif(png_of(stored), test::exif_tiff(6));
  Image mask = solid(6, 8, {0, 0, 0, 0});
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 3; ++x) set(mask, x, y, {255, 255, 255, 255});
  auto guide = load_source_and_mask("data:image/png;base64," + base64::encode(source), png_url(mask));
  ASSERT_TRUE(guide.has_value());
  // A box worked out in the stored frame would name an 8x6 image, so the size in the text tells
  // the two frames apart.
  EXPECT_NE(guide->selection_description.find("x=0, y=0, width=3, height=2 within a 6x8 image"), std::string::npos)
      << guide->selection_description;
  Image drawn = image_of(guide->selection_guide_image);
  ASSERT_EQ(drawn.width, 6u);
  ASSERT_EQ(drawn.height, 8u);
  // No interior colour is needed here, because in a selection two rows high each pixel lies on the
  // edge.
  const std::array<std::uint8_t, 4> border = {18, 188, 245, 255}, untouched = {100, 50, 200, 255};
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 6; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      EXPECT_EQ(pixel(drawn, x, y), x < 3 && y < 2 ? border : untouched);
    }
}

// Position words depend on the box centre divided by the image size. In the first case that is 400
// / 1000 = 0.4 across, "slightly left of center", and 100 / 800 = 0.125 down, "upper". A centre at
// 0.33 still counts as "slightly" off and one at 0.55 is already "center". The share is rounded to
// one decimal, so 4 of 10000 pixels reads 0.0%. An image size of zero is treated as 1, which
// avoids dividing by zero.
TEST(SelectionGuide, DescriptionWordsAndThresholds) {
  struct Case {
    SelectionBox box;
    std::uint32_t w, h;
    std::string text;
  } cases[] = {
      {{300, 50, 200, 100}, 1000, 800,
       "the user-painted selection is in the upper slightly left of center of the full source image; its bounding "
       "box is x=300, y=50, width=200, height=100 within a 1000x800 image, covering about 2.5% of the image"},
      {{32, 32, 2, 2}, 100, 100,
       "the user-painted selection is in the slightly above middle slightly left of center of the full source "
       "image; its bounding box is x=32, y=32, width=2, height=2 within a 100x100 image, covering about 0.0% of the "
       "image"},
      {{54, 54, 2, 2}, 100, 100,
       "the user-painted selection is in the middle center of the full source image; its bounding box is x=54, "
       "y=54, width=2, height=2 within a 100x100 image, covering about 0.0% of the image"},
      {{90, 90, 10, 10}, 100, 100,
       "the user-painted selection is in the lower right side of the full source image; its bounding box is x=90, "
       "y=90, width=10, height=10 within a 100x100 image, covering about 1.0% of the image"},
      {{0, 0, 1, 1}, 0, 0,
       "the user-painted selection is in the middle center of the full source image; its bounding box is x=0, "
       "y=0, width=1, height=1 within a 1x1 image, covering about 100.0% of the image"},
  };
  // The function is called directly with numbers, so sizes that no real image could have, such as
  // 0 x 0, can be tried too.
  for (const auto& c : cases) EXPECT_EQ(describe_selection_position(c.box, c.w, c.h), c.text);
}

// The long side is reduced to 1280 and the other follows: 3000 x 1280 / 4000 = 960. The box is
// still told in the 4000 x 3000 frame, so the description and the guide differ in scale on purpose
// of this test.
TEST(SelectionGuide, LargeSourceGivesA1280GuideWithTheBoxInSourcePixels) {
  Image source = solid(4000, 3000, {10, 20, 30, 255});
  Image mask = solid(400, 300, {0, 0, 0, 0});
  set(mask, 100, 100, {255, 255, 255, 255});
  auto guide = load_source_and_mask(png_url(source), png_url(mask));
  ASSERT_TRUE(guide.has_value());
  Image drawn = image_of(guide->selection_guide_image);
  EXPECT_EQ(drawn.width, 1280u);
  EXPECT_EQ(drawn.height, 960u);
  EXPECT_NE(guide->selection_description.find("within a 4000x3000 image"), std::string::npos);
}

TEST(SelectionGuide, StrictBase64AndLoadFailures) {
  const std::string src = base64::encode(png_of(solid(4, 4, {9, 9, 9, 255})));
  // The "missing padding" case below cuts this text at its first `=`. Should another mask encode
  // without padding, `find` would give `npos`, the text would stay whole and the case would no
  // longer fail as expected.
  const std::string msk = base64::encode(png_of(solid(4, 4, {255, 255, 255, 255})));
  const std::string url = "data:image/png;base64,";
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  auto starts = [](const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; };
  struct Case {
    const char* what;
    std::string source, mask, prefix;
  } cases[] = {
      {"line break in the source", url + src.substr(0, 8) + "\n" + src.substr(8), url + msk, "소스 이미지 디코드 실패: "},
      {"blank inside the mask", url + src, url + msk.substr(0, 8) + " " + msk.substr(8), "마스크 디코드 실패: "},
      {"missing padding", url + src, url + msk.substr(0, msk.find('=')), "마스크 디코드 실패: "},
      // Both payloads are decoded before either image.
      {"bad mask Base64 beats a bad source image", url + base64::encode("not an image"), url + "@@@@",
       "마스크 디코드 실패: "},
      {"source not an image", url + base64::encode("not an image"), url + msk, "소스 이미지 로드 실패: "},
      {"mask not an image", url + src, url + base64::encode("not an image"), "마스크 이미지 로드 실패: "},
      {"mask is the bare prefix", url + src, "data:image/", "마스크 디코드 실패: "},
      {"source declaring 20000 x 20000", url + base64::encode(test::png_header_only(20000, 20000, 1)), url + msk,
       "소스 이미지 로드 실패: "},
  };
  // Each message must begin with its prefix and go on after it, so a bare prefix without the
  // decoder's reason does not pass. The prefix also tells which input failed, source or mask, and
  // at which step, Base64 or image.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto text = failure([&] { load_source_and_mask(c.source, c.mask); });
    EXPECT_TRUE(starts(text, c.prefix)) << text;
    EXPECT_GT(text.size(), c.prefix.size()) << text;
  }
  // No "base64," marker: the whole text is bare Base64.
  EXPECT_TRUE(load_source_and_mask(src, msk).has_value());
}

// ---- analysis copies ---------------------------------------------------------

// Noise, so the PNG stays large.
Image noise(std::uint32_t w, std::uint32_t h, std::uint32_t noisy_rows) {
  // Three channels, so the row index below divides by `w * 3`.
  Image img = Image::allocate(w, h, 3, 8);
  // A fixed seed gives the same bytes, and so the same file size, on each run.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < img.sample_count(); ++i) {
    // The unsigned product wraps modulo 2^32, which is well defined. The top byte is used because
    // the low bits of such a generator repeat after short periods.
    state = state * 1664525u + 1013904223u;
    // Rows from `noisy_rows` on are flat grey and compress to almost nothing, so that argument
    // sets the size of the PNG without changing the picture's dimensions.
    img.samples8[i] = i / (std::size_t{w} * 3) < noisy_rows ? static_cast<std::uint8_t>(state >> 24) : 128;
  }
  return img;
}

TEST(AnalysisImages, ReferenceImagePassesThroughOrBecomesAJpegCopy) {
  // Not an image at all, yet within the limits: returned as it is, trimmed.
  const std::string small = "data:image/png;base64," + base64::encode("these bytes are no picture");
  // Coming back unchanged although the payload is no picture proves that an input within the
  // limits is not decoded as an image.
  EXPECT_EQ(decode_reference_image(small, "메인"), small);
  EXPECT_EQ(decode_reference_image(" \n" + small + "\t ", "참고"), small);

  // 1100 noisy rows of 4000 x 3 bytes are about 13 MB that hardly compress. The assertion after it
  // guards the premise: a PNG within the limit would be handed back as it is and no JPEG copy
  // would be made.
  const std::string big_png = png_of(noise(4000, 3000, 1100));
  ASSERT_GT(big_png.size(), kMaxAnalysisJpegBytes);
  const std::string copy = decode_reference_image("data:image/png;base64," + base64::encode(big_png), "메인");
  ASSERT_TRUE(copy.starts_with("data:image/jpeg;base64,"));
  Image back = image_of(copy);
  // The longer side becomes 2048 and the shorter 3000 x 2048 / 4000 = 1536.
  EXPECT_EQ(back.width, 2048u);
  EXPECT_EQ(back.height, 1536u);

  // The overlong text of `x` is no data URL either, yet it is reported as too large, so length is
  // checked before form. The last case is valid Base64 one byte over the pass-through limit; it
  // has to be decoded as an image and fails there, where a smaller payload of the same kind would
  // be returned.
  struct Case {
    std::string url, label, text;
  } cases[] = {
      {"  ", "메인", "메인 이미지가 비어 있습니다"},
      {std::string(kMaxReferenceDataUrlBytes + 1, 'x'), "참고", "참고 이미지가 너무 큽니다"},
      {"data:image/", "메인", "메인 이미지는 data:image URL이어야 합니다"},
      {"data:text/plain;base64,QUJD", "참고", "참고 이미지는 data:image URL이어야 합니다"},
      {"data:image/png;QUJD", "참고", "참고 이미지는 data:image URL이어야 합니다"},
      {"data:image/png;base64,QUJ\nD", "메인", "메인 이미지 디코드 실패: "},
      {"data:image/png;base64," + base64::encode(std::string(kMaxAnalysisJpegBytes + 1, '\0')), "참고",
       "참고 이미지 로드 실패: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = failure([&] { decode_reference_image(c.url, c.label); });
    // Comparing just the first `c.text.size()` bytes lets one table hold complete messages and
    // prefixes that a decoder's reason follows.
    EXPECT_EQ(text.substr(0, c.text.size()), c.text);
  }
}

// The picture is fully transparent, and JPEG has no alpha. Blending onto a background would lose
// the stored colour; dropping the alpha keeps 200, 40, 40.
TEST(AnalysisImages, LadderDropsAlphaAndKeepsStoredColours) {
  Image clear = solid(40, 30, {200, 40, 40, 0});
  const std::string url = downsize_for_prompt_analysis(clear);
  ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,"));
  auto px = pixel(image_of(url), 20, 15);
  // JPEG is lossy, so a few steps of difference are allowed.
  EXPECT_NEAR(px[0], 200, 4);
  EXPECT_NEAR(px[1], 40, 4);
}

// Puts the picked files under the test's own root and hands out their paths as strings, the form
// the attachment reader takes.
class Attachments : public test::RenderStoreTest {
 protected:
  std::filesystem::path dir() const { return env.root() / "picked"; }
  std::string file(const std::string& name, const std::string& bytes) {
    auto p = dir() / name;
    test::write_text(p, bytes);
    return p.string();
  }
  // Growing an empty file makes it read as zeros without writing them, so files at the size limit
  // cost little to make.
  std::string sparse(const std::string& name, std::uintmax_t size) {
    auto p = dir() / name;
    test::write_text(p, "");
    std::filesystem::resize_file(p, size);
    return p.string();
  }
  static std::vector<std::string> texts(const json::value& v) {
    std::vector<std::string> out;
    for (const auto& t : v.as_array()) out.emplace_back(t.as_string());
    return out;
  }
  const std::string png = png_of(solid(30, 20, {10, 200, 30, 255}));
};

// Twelve paths go in: three bad ones, then nine good pictures. The bad ones are reported in order
// and use up none of the eight places; the ninth picture meets the limit, which is reported once
// and without a file name.
TEST_F(Attachments, WalkStopsAfterEightAndRejectsBadPathsOneByOne) {
  std::vector<std::string> paths = {"   ", file("notes.txt", "text"), (dir() / "missing.png").string()};
  for (int i = 0; i < 9; ++i) paths.push_back(file("pic" + std::to_string(i) + ".png", png));
  auto result = read_prompt_attachments(paths);
  EXPECT_EQ(texts(result["rejected"]),
            (std::vector<std::string>{"첨부 경로가 비어 있습니다", "notes.txt: 지원하지 않는 파일 형식입니다",
                                      "missing.png: 첨부를 읽지 못했습니다", "첨부는 최대 8개까지 가능합니다"}));
  const auto& atts = result["attachments"].as_array();
  ASSERT_EQ(atts.size(), 8u);
  for (std::size_t i = 0; i < atts.size(); ++i) {
    const auto& a = atts[i].as_object();
    std::vector<std::string> keys;
    for (const auto& kv : a) keys.emplace_back(kv.key());
    // The keys are compared as a list, so their order counts as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "mimeType", "size", "kind", "dataUrl"}));
    EXPECT_EQ(a.at("name").as_string(), "pic" + std::to_string(i) + ".png");
    EXPECT_TRUE(std::string_view(a.at("id").as_string()).starts_with("att-"));
    // Four characters of `att-` and 36 after them.
    EXPECT_EQ(a.at("id").as_string().size(), 40u);
    // This is the size of the file on disk, not of the longer data URL.
    EXPECT_EQ(a.at("size").to_number<std::uint64_t>(), png.size());
    EXPECT_EQ(a.at("kind").as_string(), "image");
    EXPECT_EQ(a.at("mimeType").as_string(), "image/png");
  }
  // Both files hold the same bytes, so an id cannot come from the content alone.
  EXPECT_NE(atts[0].at("id"), atts[1].at("id"));

  // With no paths, both arrays are still present, and empty.
  auto empty = read_prompt_attachments({});
  EXPECT_TRUE(empty["attachments"].as_array().empty());
  EXPECT_TRUE(empty["rejected"].as_array().empty());
}

TEST_F(Attachments, EachCheckWithItsText) {
  // A folder with a picture's extension gets past the extension check and so reaches the check for
  // a regular file.
  std::filesystem::create_directories(dir() / "render.png");
  // 200 characters in all. The reported name is cut to 160, which here removes the extension too,
  // while the type check still accepts the file.
  const std::string long_name = std::string(196, 'n') + ".png";
  // `.png`, `notes.txt` and `scene.tar.gz` are not created here, yet they are refused for their
  // type, so the extension is checked before the disk. A name that is just `.png` has no extension
  // in `std::filesystem` terms. The two sparse files sit on either side of the size limit: at the
  // limit a file is read, one byte over it is refused by size.
  auto result = read_prompt_attachments({
      (dir() / ".png").string(),
      (dir() / "notes.txt").string(),
      (dir() / "scene.tar.gz").string(),
      (dir() / "render.png").string(),
      file("a.png", "just some text"),
      sparse("exact.png", kMaxAttachmentFileBytes),
      sparse("over.png", kMaxAttachmentFileBytes + 1),
      file("tab\tname.PNG", png),
      file(long_name, png),
      file("scan.jpg", png),
  });
  EXPECT_EQ(texts(result["rejected"]), (std::vector<std::string>{
                                           ".png: 지원하지 않는 파일 형식입니다",
                                           "notes.txt: 지원하지 않는 파일 형식입니다",
                                           "scene.tar.gz: 지원하지 않는 파일 형식입니다",
                                           "render.png: 파일만 첨부할 수 있습니다",
                                           "a.png: 이미지를 읽지 못했습니다",
                                           "exact.png: 이미지를 읽지 못했습니다",  // read in full, then undecodable
                                           "over.png: 파일이 너무 큽니다",
                                       }));
  const auto& atts = result["attachments"].as_array();
  ASSERT_EQ(atts.size(), 3u);
  // The tab is removed from the reported name, and the upper-case extension is accepted.
  EXPECT_EQ(atts[0].at("name").as_string(), "tabname.PNG");
  EXPECT_EQ(atts[0].at("mimeType").as_string(), "image/png");
  EXPECT_EQ(atts[1].at("name").as_string(), std::string(160, 'n'));
  EXPECT_EQ(atts[2].at("name").as_string(), "scan.jpg");
  // The bytes are PNG; the type follows the extension `.jpg`, and the data URL carries the same
  // type.
  EXPECT_EQ(atts[2].at("mimeType").as_string(), "image/jpeg");
  EXPECT_TRUE(std::string_view(atts[2].at("dataUrl").as_string()).starts_with("data:image/jpeg;base64,"));
}

TEST_F(Attachments, LargePhotoBecomesA2048CopyThroughTheCommand) {
  Image photo = Image::allocate(6000, 4000, 3, 8);
  // The period of 251 does not divide the row length of 18000 samples, so successive rows differ
  // and the picture has detail to compress.
  for (std::size_t i = 0; i < photo.sample_count(); ++i) photo.samples8[i] = static_cast<std::uint8_t>(i % 251);
  const std::string path = file("photo.jpeg", *image::encode_jpeg(photo, 80));
  json::array paths{path};
  auto result = ok("rendering_prompt_attachments_from_paths", {{"filePaths", paths}});
  const auto& atts = result.at("attachments").as_array();
  ASSERT_EQ(atts.size(), 1u);
  Image copy = image_of(std::string(atts[0].at("dataUrl").as_string()));
  EXPECT_EQ(copy.width, 2048u);
  // 4000 x 2048 / 6000 = 1365.3, taken down to 1365.
  EXPECT_EQ(copy.height, 1365u);
}

// A phone's photo (12 megapixels, progressive at full chroma resolution,
// held upright: Exif orientation 6), whose coefficients were past the old
// bound, becomes an upright 2048 copy, and as the source of a painted mask
// gives its guide; one no decode may hold says so, in the user's words.
TEST_F(Attachments, PhotosPeopleHaveBecomeCopiesAndGuides) {
  const std::string phone = test::with_exif(test::progressive_jpeg_bytes(4000, 3000), test::exif_tiff(6));
  // The data is that of a 64 x 64 picture and the header declares 8192 x 8192, so the refusal
  // rests on the declared shape while the fixture stays small.
  const std::string huge = test::jpeg_declaring(test::progressive_jpeg_bytes(64, 64), 8192, 8192);
  json::array paths{file("phone.jpg", phone), file("huge.jpg", huge)};
  auto result = ok("rendering_prompt_attachments_from_paths", {{"filePaths", paths}});
  const auto& atts = result.at("attachments").as_array();
  ASSERT_EQ(atts.size(), 1u) << json::write(result);
  Image copy = image_of(std::string(atts[0].at("dataUrl").as_string()));
  // Stored 4000 x 3000 stands upright as 3000 x 4000, so the long side is now the height: 3000 x
  // 2048 / 4000 = 1536.
  EXPECT_EQ(copy.width, 1536u);
  EXPECT_EQ(copy.height, 2048u);
  EXPECT_EQ(texts(result.at("rejected")), std::vector<std::string>{"huge.jpg: " + std::string(image::kPictureShapeRefused)});

  // The mask's shape differs from the upright photo's. It is stretched to fit, and the test asks
  // only that a guide results.
  Image painted = solid(64, 48, {0, 0, 0, 0});
  for (std::uint32_t y = 10; y < 30; ++y)
    for (std::uint32_t x = 20; x < 50; ++x) set(painted, x, y, {255, 40, 200, 255});
  auto guide = load_source_and_mask("data:image/jpeg;base64," + base64::encode(phone), png_url(painted));
  ASSERT_TRUE(guide.has_value());
  // The guide path must give the same refusal text as the attachment path, behind its own prefix
  // for a source that fails to load.
  const std::string refused =
      failure([&] { load_source_and_mask("data:image/jpeg;base64," + base64::encode(huge), png_url(painted)); });
  EXPECT_TRUE(refused.starts_with("소스 이미지 로드 실패: " + std::string(image::kPictureShapeRefused))) << refused;
}

// The selection guide and the attachment copy of a picture whose shape
// costs the most, each in a forked child: neither holds more than one
// decode's bound above its input, whether it gives its picture (P) or
// refuses it (R).
TEST_F(Attachments, CostlyShapesStayWithinTheBoundHereAndInTheGuide) {
  if (!test::kResidentFiguresHold) GTEST_SKIP() << "resident figures say nothing under the address sanitizer";
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  Image painted = solid(64, 48, {0, 0, 0, 0});
  for (std::uint32_t y = 10; y < 30; ++y)
    for (std::uint32_t x = 20; x < 50; ++x) set(painted, x, y, {255, 40, 200, 255});
  const std::string mask_url = png_url(painted);
  struct Case {
    const char* name;
    std::string bytes;
    const char* outcomes;  // the guide, the attachment
  } cases[] = {
      {"8192 x 8192 1-bit grey", test::blank_png_bytes(8192, 8192), "PP"},
      {"67108864 x 1 RGBA 16-bit", test::zero_png_bytes(67'108'864, 1, 16, 6), "RR"},
      {"8192 x 8192 interlaced RGBA 16-bit", test::zero_png_bytes(8192, 8192, 16, 6, true), "RP"},
  };
  for (const Case& c : cases) {
    const std::string url = "data:image/png;base64," + base64::encode(c.bytes);
    const std::string path = file("costly.png", c.bytes);
    // The order must match the letters in `outcomes`: guide first, attachment second. The two
    // refuse differently, the guide by throwing and the attachment by leaving its array empty, and
    // both end as false. The lambdas hold references to `url` and `path`, so they must run within
    // this iteration.
    const std::function<bool()> ways[] = {
        [&] { return load_source_and_mask(url, mask_url).has_value(); },
        [&] { return read_prompt_attachments({path})["attachments"].as_array().size() == 1; },
    };
    for (std::size_t w = 0; w < std::size(ways); ++w) {
      SCOPED_TRACE(std::string(c.name) + (w == 0 ? ", guide" : ", attachment"));
      const auto peak = test::peak_in_child(
          [&] {
            // A refusal is an expected outcome, so it is caught inside the child and returned as
            // false; the child then still ends normally and its peak can be measured.
            try {
              return ways[w]();
            } catch (const Error&) {
              return false;
            }
          },
          std::size_t{1536} << 20);
      EXPECT_TRUE(peak.measured) << "the work failed past its address space";
      // Without a measurement, the growth and the result say nothing, so the checks below are
      // skipped for this case.
      if (!peak.measured) continue;
      // The allowance is the input text plus a single decode; holding two full decodes at once
      // would go past it.
      EXPECT_LT(peak.growth, url.size() + image::kMaxDecodedBytes) << peak.growth / kMiB << " MiB";
      EXPECT_EQ(peak.result ? 'P' : 'R', c.outcomes[w]);
    }
  }
}

}  // namespace
}  // namespace vq
