// The photos people have: what a decode costs as its header says, the
// orientation their cameras write, the texts of a refusal, and the memory
// each decode of a large photo takes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>

#include "app/pictures.hpp"
#include "support/image_fixtures.hpp"
#include "support/memory_probe.hpp"
#include "util/image.hpp"

namespace vq::photos_clock {
bool counting();
void count();
}  // namespace vq::photos_clock

// Every reading of a clock in this program passes here, so a test can count
// the readings of the thread's CPU clock a decode makes.
extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  using Real = int (*)(clockid_t, struct timespec*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
  if (id == CLOCK_THREAD_CPUTIME_ID && vq::photos_clock::counting()) vq::photos_clock::count();
  return real(id, ts);
}

namespace vq {
namespace {
namespace photos {

using test::Raster;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// ---- what a decode costs, from the header ----------------------------------

struct Picture {
  const char* name;
  std::string bytes;
};

const std::vector<Picture>& pictures_of_every_form() {
  static const std::vector<Picture> all = [] {
    const std::vector<std::uint8_t> palette = {0, 0, 0, 255, 0, 0, 0, 255, 0};
    std::vector<std::uint8_t> indices(90 * 70);
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>(i % 3);
    return std::vector<Picture>{
        {"baseline jpeg", test::jpeg_bytes(Raster::gradient(300, 200))},
        {"grey jpeg", test::jpeg_bytes(Raster::gradient(300, 200, 1))},
        {"progressive jpeg 4:2:0", test::progressive_jpeg_bytes(640, 480, true)},
        {"progressive jpeg 4:4:4", test::progressive_jpeg_bytes(640, 480)},
        {"png", test::png_bytes(Raster::gradient(300, 200))},
        {"interlaced png", test::png_bytes(Raster::gradient(300, 200, 4), true)},
        {"16-bit png", test::png_bytes(Raster::gradient(300, 200, 4, 16))},
        {"palette png", test::palette_png_bytes(90, 70, palette, {}, indices)},
        {"gif", test::gif_bytes(90, 70, palette, {{0, 0, 90, 70, indices, -1}})},
        {"interlaced gif", test::gif_bytes(90, 70, palette, {{0, 0, 90, 70, indices, 1}}, true)},
        {"lossless webp", test::webp_bytes(Raster::gradient(300, 200, 4), true)},
        {"lossy webp", test::webp_bytes(Raster::gradient(300, 200), false)},
        {"animated webp", test::animated_webp_bytes({Raster::gradient(60, 40, 4), Raster::gradient(60, 40, 4)})},
        {"bmp", test::bmp_bytes(Raster::gradient(300, 200))},
    };
  }();
  return all;
}

std::optional<image::Image> decode_for(const std::string& bytes, const image::DecodeAim& aim, std::size_t limit,
                                       std::string* fault) {
  if (aim.max_side == 0) return image::decode_explained(bytes, fault, limit);
  return image::decode_fitted(bytes, aim.max_side, fault, limit, {}, aim.scale_jpeg);
}

// The cost is the one the decode judges: read from the file's first bytes
// alone, it is what the whole file gives; a decode allowed exactly that much
// goes through, and one allowed a byte less is refused by its shape. So a
// decode holding its predicted cost of the memory decodes share never finds
// it short.
TEST(DecodeCost, IsWhatTheDecodeJudges) {
  const image::DecodeAim aims[] = {{0, true}, {640, true}, {100, true}, {100, false}};
  for (const Picture& p : pictures_of_every_form()) {
    for (const auto& aim : aims) {
      SCOPED_TRACE(std::string(p.name) + " at " + std::to_string(aim.max_side) + (aim.scale_jpeg ? "" : " full scale"));
      std::string fault;
      const auto cost = image::predict_cost(p.bytes, aim, &fault);
      ASSERT_TRUE(cost) << fault;
      const auto from_head = image::predict_cost(std::string_view(p.bytes).substr(0, 2048), aim, &fault);
      ASSERT_TRUE(from_head) << fault;
      EXPECT_EQ(from_head->bytes, cost->bytes);
      EXPECT_EQ(from_head->rows, cost->rows);
      EXPECT_EQ(cost->size, image::read_size(p.bytes));

      EXPECT_TRUE(decode_for(p.bytes, aim, cost->bytes, &fault)) << fault;
      // A lossy WebP fitted smaller is scaled by its decoder when allowed less.
      if (cost->format == image::Format::webp && aim.max_side > 0) continue;
      EXPECT_FALSE(decode_for(p.bytes, aim, cost->bytes - 1, &fault));
      EXPECT_TRUE(fault.starts_with(image::kPictureShapeRefused)) << fault;
    }
  }
}

// What makes a picture costly is named: a progressive JPEG holds its
// coefficients at full scale whatever it is fitted to; an interlaced PNG is
// read in passes; a picture of a million rows of one pixel is a million
// rows. Headers that cannot be read, or pictures past the pixel bound, have
// no cost.
TEST(DecodeCost, NamesWhatMakesAPictureCostly) {
  const std::string progressive = test::jpeg_declaring(test::progressive_jpeg_bytes(64, 64), 4000, 3000);
  const std::string baseline = test::jpeg_declaring(test::jpeg_bytes(Raster::gradient(64, 64)), 4000, 3000);
  const std::size_t coefficients = std::size_t{4000} * 3000 / 64 * 3 * 128;

  auto fitted = image::predict_cost(progressive, {640, true});
  ASSERT_TRUE(fitted);
  EXPECT_TRUE(fitted->progressive);
  EXPECT_EQ(fitted->format, image::Format::jpeg);
  EXPECT_EQ(fitted->pixels, 12'000'000u);
  EXPECT_GE(fitted->bytes, coefficients);
  EXPECT_LT(fitted->bytes, coefficients + 8 * kMiB);
  // Read as it comes, a baseline JPEG holds a few rows of blocks.
  auto streamed = image::predict_cost(baseline, {640, true});
  ASSERT_TRUE(streamed);
  EXPECT_FALSE(streamed->progressive);
  EXPECT_LT(streamed->bytes, 8 * kMiB);

  auto passes = image::predict_cost(test::png_bytes(Raster::gradient(100, 100), true));
  ASSERT_TRUE(passes);
  EXPECT_TRUE(passes->interlaced);
  EXPECT_GT(passes->rows, 100u);
  auto tall = image::predict_cost(test::zero_png_bytes(1, 1'048'576, 8, 2), {112, true});
  ASSERT_TRUE(tall);
  EXPECT_EQ(tall->rows, 1'048'576u);
  EXPECT_EQ(tall->pixels, 1'048'576u);
  auto wide = image::predict_cost(test::zero_png_bytes(67'108'864, 1, 16, 6));
  ASSERT_TRUE(wide);
  EXPECT_GT(wide->row_bytes, image::kMaxRowBytes);
  auto lossless = image::predict_cost(test::blank_lossless_webp_bytes(4000, 3000), {640, true});
  ASSERT_TRUE(lossless);
  EXPECT_TRUE(lossless->lossless);
  EXPECT_GE(lossless->bytes, std::size_t{4} * 4000 * 3000);

  struct Unread {
    const char* name;
    std::string head;
    std::string_view says;
  };
  const Unread unread[] = {
      {"tiff", test::tiff_bytes(), image::kPictureUnsupported},
      {"past the pixel bound", test::png_header_only(20000, 20000, 1), image::kPictureTooLarge},
      {"a jpeg's first bytes", progressive.substr(0, 100), image::kPictureDamaged},
  };
  for (const Unread& u : unread) {
    SCOPED_TRACE(u.name);
    std::string fault;
    EXPECT_FALSE(image::predict_cost(u.head, {}, &fault));
    EXPECT_TRUE(fault.starts_with(u.says)) << fault;
  }
}

// ---- orientation -------------------------------------------------------------

// Six cells of clearly different colours, three across and two down, so
// every turn and mirror of the picture is told apart.
constexpr std::array<std::array<std::uint8_t, 3>, 6> kCells = {{
    {220, 30, 30}, {30, 200, 30}, {30, 30, 220}, {230, 230, 40}, {40, 220, 220}, {220, 40, 220},
}};
constexpr std::uint32_t kCell = 32;

Raster cells() {
  return Raster::make(3 * kCell, 2 * kCell, 3, 8,
                      [](std::uint32_t x, std::uint32_t y, unsigned c) { return kCells[(y / kCell) * 3 + x / kCell][c]; });
}

// Where the stored pixel (x, y) of a w x h picture stands once upright, as
// Exif defines each value by where the stored first row and first column go.
std::pair<std::uint32_t, std::uint32_t> upright_at(std::uint8_t o, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                                   std::uint32_t h) {
  switch (o) {
    case 2: return {w - 1 - x, y};          // first row at the top, first column on the right
    case 3: return {w - 1 - x, h - 1 - y};  // first row at the bottom, first column on the right
    case 4: return {x, h - 1 - y};          // first row at the bottom, first column on the left
    case 5: return {y, x};                  // first row on the left, first column at the top
    case 6: return {h - 1 - y, x};          // first row on the right, first column at the top
    case 7: return {h - 1 - y, w - 1 - x};  // first row on the right, first column at the bottom
    case 8: return {y, w - 1 - x};          // first row on the left, first column at the bottom
    default: return {x, y};
  }
}

// Each stored cell's colour is found where that cell stands upright, in a
// picture of `width` x `height` (the upright shape, reduced or not).
void expect_upright(const image::Image& got, std::uint8_t o, int tolerance) {
  const bool turned = o >= 5;
  const std::uint32_t w = 3 * kCell, h = 2 * kCell;
  ASSERT_EQ(got.width * (turned ? w : h), got.height * (turned ? h : w)) << "the shape stands " << (turned ? "turned" : "as stored");
  const image::Image rgb = image::to_rgb8(got);
  for (unsigned cell = 0; cell < kCells.size(); ++cell) {
    const std::uint32_t cx = (cell % 3) * kCell + kCell / 2, cy = (cell / 3) * kCell + kCell / 2;
    const auto [ux, uy] = upright_at(o, cx, cy, w, h);
    // Scaled to the picture's size.
    const std::uint32_t px = static_cast<std::uint32_t>(std::uint64_t{ux} * rgb.width / (turned ? h : w));
    const std::uint32_t py = static_cast<std::uint32_t>(std::uint64_t{uy} * rgb.height / (turned ? w : h));
    const std::uint8_t* s = rgb.samples8.get() + (std::size_t{py} * rgb.width + px) * 3;
    for (unsigned c = 0; c < 3; ++c)
      EXPECT_NEAR(s[c], kCells[cell][c], tolerance) << "cell " << cell << " channel " << c << " at " << px << "," << py;
  }
}

// Every value a camera writes, in each format that carries Exif, stands the
// picture upright on every way a picture is made from a photo: decoded
// whole, fitted, as the page's still, as a thumbnail and through the upload
// ladder.
TEST(Orientation, EveryValueStandsThePictureUpright) {
  struct Form {
    const char* name;
    std::string bytes;
    int tolerance;
  };
  const Form forms[] = {
      {"jpeg", test::jpeg_bytes(cells(), 95), 40},
      {"png", test::png_bytes(cells()), 0},
      {"webp", test::webp_bytes(cells(), true), 0},
  };
  for (const Form& f : forms) {
    for (std::uint8_t o = 1; o <= 8; ++o) {
      SCOPED_TRACE(std::string(f.name) + " orientation " + std::to_string(o));
      const std::string photo = test::with_exif(f.bytes, test::exif_tiff(o));
      EXPECT_EQ(image::read_orientation(photo), o);
      auto whole = image::decode(photo);
      ASSERT_TRUE(whole);
      expect_upright(*whole, o, f.tolerance);
      auto fitted = image::decode_fitted(photo, 48);
      ASSERT_TRUE(fitted);
      EXPECT_EQ(std::max(fitted->width, fitted->height), 48u);
      expect_upright(*fitted, o, f.tolerance + 8);
      std::string fault;
      auto still = image::make_still(photo, 640, &fault);
      ASSERT_TRUE(still) << fault;
      auto shown = image::decode(still->bytes);
      ASSERT_TRUE(shown);
      EXPECT_EQ(still->width, shown->width);
      expect_upright(*shown, o, 40);
      for (auto jpeg : {image::encode_jpeg_thumbnail(photo), image::encode_jpeg_upload_ladder(photo),
                        image::encode_jpeg_upload_ladder_within(photo, 0)}) {
        ASSERT_TRUE(jpeg);
        auto back = image::decode(*jpeg);
        ASSERT_TRUE(back);
        expect_upright(*back, o, 40);
      }
    }
  }
  // A value out of range, or Exif without one, leaves the rows as stored.
  for (std::uint8_t o : {0, 9, 200}) {
    const std::string photo = test::with_exif(test::png_bytes(cells()), test::exif_tiff(o));
    EXPECT_EQ(image::read_orientation(photo), 1);
    auto whole = image::decode(photo);
    ASSERT_TRUE(whole);
    expect_upright(*whole, 1, 0);
  }
}

// The small picture a camera keeps in its Exif data comes out as a JPEG of
// its own, standing as the large one is stored (so it turns upright alike).
TEST(Orientation, TheCamerasSmallPictureTurnsAlike) {
  const std::string small = test::jpeg_bytes(cells(), 95);
  for (std::uint8_t o : {1, 6}) {
    SCOPED_TRACE(int{o});
    const std::string photo = test::with_exif(test::jpeg_bytes(Raster::gradient(600, 400)), test::exif_tiff(o, small));
    auto thumbnail = image::exif_thumbnail(photo);
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(image::read_orientation(*thumbnail), o);
    auto shown = image::decode(*thumbnail);
    ASSERT_TRUE(shown);
    expect_upright(*shown, o, 40);
  }
  EXPECT_FALSE(image::exif_thumbnail(test::with_exif(small, test::exif_tiff(6))));
  EXPECT_FALSE(image::exif_thumbnail(test::png_bytes(cells())));
}

// ---- refusals say their cause ------------------------------------------------

// No word of English inside a text the user reads (format names are names).
bool has_english_word(std::string_view text) {
  int run = 0;
  for (char c : text) {
    run = c >= 'a' && c <= 'z' ? run + 1 : 0;
    if (run >= 3) return true;
  }
  return false;
}

// Each refusal says its cause in the user's language, and the cause is
// read back from it: a picture past the pixel bound, one too large to
// open, one damaged or cut short, one of another format, one past its CPU
// time or no longer asked for.
TEST(DecodeRefusal, SaysItsCauseInKorean) {
  const std::string png = test::png_bytes(Raster::gradient(64, 64));
  const std::atomic<bool> left{true};
  struct Case {
    const char* name;
    std::function<bool(std::string*)> decode;
    image::Refusal cause;
    std::string_view text;
  };
  const Case cases[] = {
      {"tiff", [](std::string* f) { return image::decode_explained(test::tiff_bytes(), f).has_value(); },
       image::Refusal::unsupported, image::kPictureUnsupported},
      {"cut short", [&](std::string* f) { return image::decode_explained(png.substr(0, png.size() / 2), f).has_value(); },
       image::Refusal::damaged, image::kPictureDamaged},
      {"scans past the cap",
       [](std::string* f) {
         return image::make_still(test::jpeg_repeating_last_scan(Raster::gradient(64, 64), 600), 64, f).has_value();
       },
       image::Refusal::damaged, image::kPictureDamaged},
      {"past the pixel bound",
       [](std::string* f) { return image::make_still(test::png_header_only(20000, 20000, 1), 64, f).has_value(); },
       image::Refusal::too_many_pixels, image::kPictureTooLarge},
      {"a row too wide",
       [](std::string* f) { return image::make_still(test::zero_png_bytes(67'108'864, 1, 16, 6), 64, f).has_value(); },
       image::Refusal::too_large, image::kPictureShapeRefused},
      {"coefficients too large",
       [](std::string* f) {
         return image::make_still(test::jpeg_declaring(test::progressive_jpeg_bytes(64, 64), 8192, 8192), 64, f)
             .has_value();
       },
       image::Refusal::too_large, image::kPictureShapeRefused},
      {"past its CPU time",
       [&](std::string* f) {
         return image::make_still(png, 64, f, image::kMaxDecodedBytes, {std::chrono::nanoseconds(1), nullptr}).has_value();
       },
       image::Refusal::over_budget, image::kStillOverBudget},
      {"no longer asked for",
       [&](std::string* f) { return image::make_still(png, 64, f, image::kMaxDecodedBytes, {{}, &left}).has_value(); },
       image::Refusal::stopped, image::kStillStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fault;
    EXPECT_FALSE(c.decode(&fault));
    EXPECT_TRUE(fault.starts_with(c.text)) << fault;
    EXPECT_FALSE(has_english_word(fault)) << fault;
    EXPECT_EQ(image::refusal_of(fault), c.cause) << fault;
    EXPECT_EQ(image::cause_text(fault), c.text);
    // A caller's own text stands for what it cannot read; a size or a cost
    // is said as it is.
    const bool unreadable = c.cause == image::Refusal::unsupported || c.cause == image::Refusal::damaged;
    EXPECT_EQ(image::refusal_text(fault, "읽을 수 없습니다"), unreadable ? "읽을 수 없습니다" : std::string(c.text));
  }
}

// ---- the CPU meter ---------------------------------------------------------

thread_local bool t_counting = false;
thread_local std::uint64_t t_thread_clock_reads = 0;

// Counts this thread's readings of its CPU clock while it lives.
struct ClockReadings {
  ClockReadings() {
    t_thread_clock_reads = 0;
    t_counting = true;
  }
  ~ClockReadings() { t_counting = false; }
  std::uint64_t count() const { return t_thread_clock_reads; }
};

// The meter reads the thread's clock (a system call) once per stretch of
// work, not at every piece of input and every row: a valid 32 x 32 PNG whose
// data comes in 700,042 chunks (each read in two or three pieces), and a
// PNG of a million rows of one pixel, are read with a few thousand readings
// at most, and made into stills.
TEST(DecodeMeter, ReadsTheClockOncePerStretchOfWork) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"700,042 chunks", test::png_in_chunks(test::png_bytes(Raster::gradient(32, 32)), 700'042)},
      {"a million rows", test::zero_png_bytes(1, 1'048'576, 8, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockReadings readings;
    std::string fault;
    EXPECT_TRUE(image::make_still(c.bytes, 112, &fault, image::kMaxDecodedBytes, {pictures::kDecodeCpuBudget, nullptr}))
        << fault;
    EXPECT_LT(readings.count(), 10'000u);
  }
}

// A valid 32 x 32 PNG whose data comes in 700,042 chunks costs a decoder
// little per chunk: it is drawn within the CPU time a still may take.
TEST(DecodeMeter, AValidPictureOfManyChunksIsDrawnWithinTheStillBudget) {
  // With some transparency, so the still is a PNG of the same samples.
  const std::string picture = test::png_bytes(Raster::gradient(32, 32, 4));
  const std::string png = test::png_in_chunks(picture, 700'042);
  ASSERT_LT(png.size(), image::kDataUrlMaxBytes);
  std::string fault;
  auto still = image::make_still(png, 112, &fault, image::kMaxDecodedBytes, {pictures::kDecodeCpuBudget, nullptr});
  ASSERT_TRUE(still) << fault;
  EXPECT_EQ(still->width, 32u);
  auto shown = image::decode(still->bytes);
  auto own = image::decode(picture);
  ASSERT_TRUE(shown && own);
  EXPECT_TRUE(std::equal(own->samples8.get(), own->samples8.get() + own->sample_count(), shown->samples8.get()));
}

// ---- the largest still that fits ---------------------------------------------

// A picture the studio keeps is shown as large as one decode may hold: at
// the side asked when that fits, else at the largest side that fits, else
// as the small picture its camera kept.
TEST(FittingStill, TheLargestThatOneDecodeHolds) {
  auto fits = [](std::string_view bytes, std::uint32_t side) {
    const auto cost = image::predict_cost(bytes, {side, true});
    return cost && cost->bytes <= image::kMaxDecodedBytes;
  };
  const std::string photo = test::jpeg_bytes(Raster::gradient(600, 400));
  EXPECT_EQ(image::fitting_still(photo, 2048).max_side, 2048u);
  EXPECT_FALSE(image::fitting_still(photo, 2048).thumbnail);

  // Held whole at its own size, in sums of eight bytes a sample smaller.
  const std::string passes = test::zero_png_bytes(8192, 8192, 16, 6, true);
  const auto reduced = image::fitting_still(passes, 8192);
  EXPECT_LT(reduced.max_side, 8192u);
  EXPECT_TRUE(fits(passes, reduced.max_side));
  EXPECT_FALSE(fits(passes, reduced.max_side + 1));
  EXPECT_FALSE(reduced.thumbnail);

  // Coefficients held at full scale whatever the side: the camera's picture.
  const std::string small = test::jpeg_bytes(cells(), 95);
  const std::string huge = test::jpeg_declaring(test::progressive_jpeg_bytes(64, 64), 8192, 8192);
  const auto kept = image::fitting_still(test::with_exif(huge, test::exif_tiff(6, small)), 2048);
  ASSERT_TRUE(kept.thumbnail);
  EXPECT_EQ(image::read_orientation(*kept.thumbnail), 6);
  EXPECT_EQ(kept.max_side, 2048u);
  // Without one, the picture itself: its decode says why.
  const auto none = image::fitting_still(huge, 2048);
  EXPECT_FALSE(none.thumbnail);
  EXPECT_EQ(none.max_side, 2048u);
}

// ---- the memory each decode of a photo takes ---------------------------------

// The photos of phones and cameras, as their tools write them: progressive
// JPEGs (the default of many) of 12, 24 and 50 megapixels, with chroma
// halved (4:2:0) and at full resolution (4:4:4), a 4K lossless WebP and an
// 8K PNG.
struct Photo {
  const char* name;
  std::function<std::string()> make;
};

const Photo kPhotos[] = {
    {"24 MP progressive 4:2:0", [] { return test::progressive_jpeg_bytes(6000, 4000, true); }},
    {"24 MP progressive 4:4:4", [] { return test::progressive_jpeg_bytes(6000, 4000); }},
    {"12 MP progressive 4:4:4", [] { return test::progressive_jpeg_bytes(4000, 3000); }},
    {"50 MP progressive 4:2:0", [] { return test::progressive_jpeg_bytes(8688, 5792, true); }},
    {"50 MP progressive 4:4:4", [] { return test::progressive_jpeg_bytes(8688, 5792); }},
    {"4K lossless WebP", [] { return test::lossless_webp_bytes(3840, 2160); }},
    {"8K PNG", [] { return test::ramp_png_bytes(7680, 4320); }},
};

// Every way a photo is made into a picture opens each of them, and holds no
// more than its header said (the figure it takes of the memory decodes
// share), measured in a forked child; that figure is within one decode's
// bound. The ways: the page's full view (2048) and a list's still (640),
// the thumbnails (also the avatar's and a template's fit), the upload
// ladder (two decodes, one after the other) and the analysis copy (2048).
TEST(DecodeMemory, PhotosPeopleHaveOpenWithinTheirPrediction) {
  if (!test::kResidentFiguresHold) GTEST_SKIP() << "resident figures say nothing under the address sanitizer";
  struct Way {
    const char* name;
    image::DecodeAim aim;
    std::function<bool(const std::string&)> run;
  };
  const Way ways[] = {
      {"full view", {2048, true}, [](const std::string& b) { return image::make_still(b, 2048).has_value(); }},
      {"list still", {640, true}, [](const std::string& b) { return image::make_still(b, 640).has_value(); }},
      {"thumbnail", {640, false}, [](const std::string& b) { return image::encode_jpeg_thumbnail(b).has_value(); }},
      {"upload ladder", {1600, false},
       [](const std::string& b) { return image::encode_jpeg_upload_ladder_within(b, 0).has_value(); }},
      {"analysis copy", {2048, true}, [](const std::string& b) { return image::decode_fitted(b, 2048).has_value(); }},
  };
  for (const Photo& photo : kPhotos) {
    const std::string bytes = photo.make();
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(photo.name) + ", " + way.name);
      std::string fault;
      const auto cost = image::predict_cost(bytes, way.aim, &fault);
      ASSERT_TRUE(cost) << fault;
      EXPECT_LE(cost->bytes, image::kMaxDecodedBytes);
      const auto peak = test::peak_in_child([&] { return way.run(bytes); }, std::size_t{1536} << 20);
      ASSERT_TRUE(peak.measured);
      EXPECT_TRUE(peak.result) << "refused";
      // The ladder's later steps decode once more, for three sizes at once.
      const std::size_t allowed = way.aim.max_side == 1600 ? image::kMaxDecodedBytes : cost->bytes;
      EXPECT_LE(peak.growth, allowed + 4 * kMiB) << peak.growth / kMiB << " MiB";
      std::printf("%-26s %-14s predicted %4zu MiB, peak %4zu MiB (file %zu KB)\n", photo.name, way.name,
                  cost->bytes / kMiB, peak.growth / kMiB, bytes.size() / 1024);
    }
  }
}

}  // namespace photos
}  // namespace

namespace photos_clock {
bool counting() { return photos::t_counting; }
void count() { ++photos::t_thread_clock_reads; }
}  // namespace photos_clock

}  // namespace vq
