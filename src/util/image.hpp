#pragma once
// Image decoding, area-averaging reduction and JPEG encoding, with no GUI.
//
// Formats are recognised from their magic bytes only (PNG, JPEG, GIF, WebP,
// BMP); of an animated GIF or WebP the first frame is decoded. A decoded image
// keeps its colour type and sample depth. Every decode is judged by its shape
// from the header, before any buffer is allocated: its pixels, the width of
// one decoded row, and all it would hold (the codec's buffers, the whole
// picture where its form needs it, and its result), whatever the file's size.
//
// Everything here is synchronous and CPU-bound: run it as a blocking task.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace vq::image {

// What one decode may hold above its input: the codec's buffers, the whole
// picture where its form needs it (an interlaced PNG or GIF, a progressive
// JPEG's coefficients, a WebP, a BMP) and its result. A 50-megapixel
// progressive JPEG at full chroma resolution holds about 300 MiB of
// coefficients. A picture whose shape needs more is refused, with a fault
// that begins kPictureShapeRefused.
inline constexpr std::size_t kMaxDecodedBytes = std::size_t{320} << 20;
// What all decodes of the process hold at once: a decode that finds too
// little of it free waits its turn (runtime/decode_memory).
inline constexpr std::size_t kMaxDecodingBytes = std::size_t{384} << 20;
// The widest decoded row (width × channels × bytes a sample) any decode
// takes: 262,144 pixels of 16-bit RGBA, 699,050 of 8-bit RGB. A wider
// picture is refused by its shape.
inline constexpr std::size_t kMaxRowBytes = std::size_t{2} << 20;

// The one bound on a picture's pixels (width × height) in the whole app, as
// many as 8192 × 8192: nothing larger is decoded here, and nothing larger is
// handed to the page, whose web view would decode it whatever its file size
// (a 48 KB PNG can declare 20000 × 20000).
inline constexpr std::uint64_t kMaxPixels = 67'108'864;

// Why a decode gave nothing: its fault text begins with one of these (the
// user's own texts; details in parentheses follow some).
inline constexpr std::string_view kPictureTooLarge = "이미지 해상도가 허용 범위(67,108,864픽셀)를 넘습니다";
inline constexpr std::string_view kPictureShapeRefused = "이미지가 너무 커서 열 수 없습니다";
inline constexpr std::string_view kPictureDamaged = "이미지 파일이 손상되었거나 일부가 없습니다";
inline constexpr std::string_view kPictureUnsupported = "지원하지 않는 이미지 형식입니다";
inline constexpr std::string_view kStillOverBudget = "이미지를 여는 데 시간이 너무 오래 걸립니다";
inline constexpr std::string_view kStillStopped = "이미지 요청이 취소되었습니다";
// A decode that found too little of the memory decodes share free (see
// DecodeMemoryGate): its job is run again once that memory is held.
inline constexpr std::string_view kDecodeMemoryBusy = "이미지를 열 메모리가 아직 비어 있지 않습니다";

enum class Refusal { unsupported, damaged, too_many_pixels, too_large, over_budget, stopped, memory_busy };
// The cause a decode's fault text names (damaged for any other text).
Refusal refusal_of(std::string_view fault);
// The text a caller shows for the fault: its cause (kPictureTooLarge,
// kPictureShapeRefused, kStillOverBudget) without the details, or
// `undecodable` (a caller's own text for a picture it cannot read) when the
// picture is damaged or of another format.
std::string refusal_text(std::string_view fault, std::string_view undecodable);
// The cause's own text of the fault, without the details.
std::string_view cause_text(std::string_view fault);

enum class Format { png, jpeg, gif, webp, bmp };

// The format named by the leading bytes; nothing for any other content
// (TIFF, SVG, text, a too short buffer).
std::optional<Format> sniff_format(std::string_view bytes);

// A raster: rows top to bottom, pixels left to right, `channels` samples per
// pixel, no padding. Samples live in `samples8` (depth 8) or `samples16`
// (depth 16), never both. Move-only: a photo is tens of megabytes.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  std::uint8_t depth = 8;     // bits per sample: 8 or 16
  std::unique_ptr<std::uint8_t[]> samples8;
  std::unique_ptr<std::uint16_t[]> samples16;

  std::size_t sample_count() const { return std::size_t{width} * height * channels; }
  bool has_alpha() const { return channels == 2 || channels == 4; }

  // Uninitialised storage for the given shape (depth 8 or 16).
  static Image allocate(std::uint32_t width, std::uint32_t height, std::uint8_t channels, std::uint8_t depth);
};

// Decodes the image in `bytes` (format from the content) whole. Nothing when
// the format is not one of the five, the data is damaged or truncated, or the
// decode would hold more than `limit` bytes (the picture itself among them).
std::optional<Image> decode(std::string_view bytes, std::size_t limit = kMaxDecodedBytes);

// 8-bit copies: grey copied to R, G and B; 16-bit samples scaled to 8 bits
// (rounded). `to_rgb8` drops alpha without compositing (colour values kept);
// `to_rgba8` gives opaque alpha to images without one.
Image to_rgb8(const Image& img);
Image to_rgba8(const Image& img);
// One row of `width` pixels (`channels` samples of `depth` bits each) as
// to_rgb8 (out_channels 3) or to_rgba8 (4) gives it.
void row_to_8bit(const void* samples, std::uint32_t width, unsigned channels, unsigned depth, unsigned out_channels,
                 std::uint8_t* out);

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The size a picture's header declares, read as decode reads it and without
// decoding a pixel (of a GIF the logical screen, widened by a first frame
// that reaches past it). Nothing for another format or a header that cannot
// be read.
std::optional<Size> read_size(std::string_view bytes);

enum class PictureCheck { fits, unreadable, too_large };
// Whether a picture may be decoded or handed to the page: its header's size
// read, and within kMaxPixels.
PictureCheck check_picture(std::string_view bytes);
// The Base64 text of a data URL as a browser reads it: "data:image/", a
// media type whose parameters end in ";base64" at the first ",", and what
// follows that comma (White_Space trimmed at its ends). Nothing for any other
// form: a ";base64," further on is data of a URL that is no Base64.
std::optional<std::string_view> data_url_base64_payload(std::string_view data_url);
// check_picture of that payload decoded as strict standard Base64; any other
// form is unreadable.
PictureCheck check_picture_data_url(std::string_view data_url);

// The one rule by which a picture value another party wrote is taken as a
// picture source at all, exactly as it stands (nothing trimmed): an
// "https://" link (its host is judged where it is fetched) or a "data:image/"
// URL that check_picture_data_url finds fitting. The page never gets such a
// value; the core fetches, decodes and writes it again (app/pictures).
bool is_picture_source(std::string_view picture);

// The size that fits w × h into a max_side square: unchanged when it already
// fits (never enlarged); otherwise scaled by min(S/w, S/h) in double precision,
// each side rounded half away from zero and at least 1.
Size fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_side);

// Reduces to width × height (each at most the source's) by area averaging: a
// box filter where every output sample is the rounded mean of the source
// samples its area covers, edge pixels weighted by their covered fraction;
// alpha is averaged as a channel of its own (not premultiplied). Keeps the
// colour type and depth.
Image area_average(const Image& src, std::uint32_t width, std::uint32_t height);

// Baseline JPEG, three components at full chroma resolution (4:4:4), at
// `quality` (1..100). Any colour type and depth is first made 8-bit RGB as
// `to_rgb8` does. Nothing on an encoder failure.
std::optional<std::string> encode_jpeg(const Image& img, int quality);

// `decode` that says why it gave nothing (see Refusal): an unknown format, a
// damaged or truncated image, one past kMaxPixels, or one refused by its
// shape.
std::optional<Image> decode_explained(std::string_view bytes, std::string* fault,
                                      std::size_t limit = kMaxDecodedBytes);

// Resizes an 8-bit image to width × height (each at least 1), each axis on
// its own, with a separable triangle (tent) filter whose support widens with
// the reduction factor, so a reduction averages every source pixel it spans
// and an enlargement interpolates linearly. Channels are filtered one by one
// (alpha not premultiplied); results are rounded and clamped to 0..255.
Image resize_triangle(const Image& src, std::uint32_t width, std::uint32_t height);

// resize_triangle of an 8-bit image a row at a time: the same samples, with
// only the filter's taps and one row held beside the source.
class TriangleRows {
 public:
  TriangleRows(const Image& src, std::uint32_t width, std::uint32_t height);
  ~TriangleRows();
  TriangleRows(const TriangleRows&) = delete;
  TriangleRows& operator=(const TriangleRows&) = delete;
  // Output row y: width × the source's channels samples.
  void row(std::uint32_t y, std::uint8_t* out);
  struct Taps;

 private:
  const Image& src_;
  std::unique_ptr<Taps> taps_;
};

// PNG of an 8-bit image in its own colour type and size. Nothing on an
// encoder failure, with the encoder's text in `fault`.
std::optional<std::string> encode_png(const Image& img, std::string* fault = nullptr);

// ---- JPEG fitting ----------------------------------------------------------

// JPEG of the image fitted into a max_side square (see `fitted_size`), reduced
// by area averaging when it does not fit (of bytes, while they are decoded:
// decode_fitted at full scale), converted to 8-bit RGB, encoded at `quality`.
// Nothing when decoding or encoding fails.
std::optional<std::string> encode_jpeg_fitted(std::string_view bytes, std::uint32_t max_side, std::uint8_t quality);
std::optional<std::string> encode_jpeg_fitted(const Image& img, std::uint32_t max_side, std::uint8_t quality);

// 640 px, quality 80. Nothing, and why in `fault`, when refused.
std::optional<std::string> encode_jpeg_thumbnail(std::string_view bytes, std::string* fault = nullptr);

struct LadderStep {
  std::uint32_t max_side;
  std::uint8_t quality;
};
inline constexpr LadderStep kUploadLadder[] = {{1600, 84}, {1440, 82}, {1280, 80}, {1024, 78}};
inline constexpr std::size_t kUploadMaxBytes = 5'242'880;

// The first ladder step whose JPEG is at most 5,242,880 bytes, else the last
// step's JPEG whatever its size. Each step gives what `encode_jpeg_fitted`
// of the bytes gives, fitted from the original (decoded once for the first
// step and once more for all the others, never held whole). Nothing as soon
// as a step fails, and why in `fault`.
std::optional<std::string> encode_jpeg_upload_ladder(std::string_view bytes, std::string* fault = nullptr);
// The same with the size bound given.
std::optional<std::string> encode_jpeg_upload_ladder_within(std::string_view bytes, std::size_t bound,
                                                            std::string* fault = nullptr);

// ---- Image data URLs -------------------------------------------------------

// Image bytes to JPEG bytes, or nothing and why (encode_jpeg_upload_ladder,
// encode_jpeg_thumbnail).
using JpegEncoder = std::function<std::optional<std::string>(std::string_view, std::string* fault)>;

inline constexpr std::size_t kDataUrlMaxBytes = 10'000'000;
inline constexpr std::string_view kDataUrlNotImage = "이미지 데이터 형식이 아닙니다";
inline constexpr std::string_view kDataUrlBadBase64 = "이미지 데이터를 해석할 수 없습니다";
inline constexpr std::string_view kDataUrlTooLarge = "이미지 크기는 10MB 이하여야 합니다";
inline constexpr std::string_view kDataUrlUnsupported = kPictureUnsupported;

// "data:image/<anything>;base64,<payload>" to the encoder's JPEG. The declared
// subtype is not looked at; the payload is trimmed of White_Space at its ends
// and decoded as strict standard Base64 into 1..10,000,000 bytes. Throws
// vq::Error with the texts above; a picture the encoder refuses for its size
// or its cost, with the cause's text (see refusal_text).
std::string decode_image_data_url(std::string_view data_url, const JpegEncoder& encoder);

// ---- Stills for the page --------------------------------------------------

// The largest side of a still the page is given, in device pixels: a full
// view on a large high-density screen; asks above it get this.
inline constexpr std::uint32_t kPageStillMaxSide = 2048;
inline constexpr int kPageStillQuality = 82;

struct Still {
  std::string bytes;
  std::string_view mime;  // "image/jpeg" or "image/png"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What one still may cost: this thread's CPU time (zero: no bound), and a
// flag set when its asker has left. A still that runs past either ends, and
// its `fault` is the matching text below.
struct StillBudget {
  std::chrono::nanoseconds cpu{0};
  const std::atomic<bool>* stop = nullptr;
};

// A still of the picture in `bytes` that fits a max_side square (clamped to
// 1..kPageStillMaxSide; never enlarged): decode_fitted within `limit` and
// `budget` (of an animation the first frame only, progressive JPEG scans
// capped), re-encoded as JPEG when every pixel is opaque, else as PNG.
// Nothing (and the reason in `fault`) when the picture is refused or the
// budget ends it.
std::optional<Still> make_still(std::string_view bytes, std::uint32_t max_side, std::string* fault = nullptr,
                                std::size_t limit = kMaxDecodedBytes, const StillBudget& budget = {});

// "data:<mime>;base64,<bytes>".
std::string still_data_url(const Still& still);

// What a still of a picture the studio keeps is made from, as large as one
// decode may hold: the picture at max_side when its decode fits
// kMaxDecodedBytes (judged from the header, as predict_cost judges it),
// else at the largest side that fits, else the small JPEG its Exif data
// keeps (`thumbnail`, fitted to max_side). When nothing fits, or the header
// cannot be read, the picture at max_side: its decode then says why.
struct FittingStill {
  std::uint32_t max_side = 0;
  std::optional<std::string> thumbnail;
  // The bytes to decode.
  std::string_view source(std::string_view picture) const { return thumbnail ? *thumbnail : picture; }
};
FittingStill fitting_still(std::string_view bytes, std::uint32_t max_side, bool scale_jpeg = true);

// encode_jpeg_fitted with the decode held to `budget` as make_still's is.
// Nothing (and the reason in `fault`) when refused or ended.
std::optional<std::string> encode_jpeg_fitted_bounded(std::string_view bytes, std::uint32_t max_side,
                                                      std::uint8_t quality, std::string* fault = nullptr,
                                                      std::size_t limit = kMaxDecodedBytes,
                                                      const StillBudget& budget = {});

// ---- Decoding row by row ---------------------------------------------------

// The rows a decode hands on: `channels` samples a pixel of `depth` bits (8
// or 16), rows top to bottom without padding.
struct RowFormat {
  Size size;
  unsigned channels = 0;
  unsigned depth = 8;
  std::size_t row_bytes() const { return std::size_t{size.width} * channels * (depth / 8); }
  std::size_t image_bytes() const { return row_bytes() * size.height; }
};

// Where a decode's rows go. The decode first asks what the sink will hold for
// the rows' format and judges that, with its own buffers, against its limit;
// then it starts the sink, hands every row top to bottom, and ends it. A
// picture the decoder had to hold whole comes through `whole` instead, and a
// form whose pixels come out of order (an interlaced PNG or GIF) through
// `pixels` when the sink takes them so for less than the whole.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual std::size_t holds(const RowFormat& format) const = 0;
  virtual void start(const RowFormat& format) = 0;
  // width × channels samples: std::uint8_t at depth 8, std::uint16_t at 16.
  virtual void row(const void* samples) = 0;
  virtual void end() {}

  // Whether `whole` keeps the picture as it is (nothing held beside it).
  virtual bool keeps_whole(const RowFormat&) const { return false; }
  // By default: started, and handed the picture's rows.
  virtual void whole(Image picture);

  // What taking pixels in any order would hold; nothing when the sink cannot.
  virtual std::optional<std::size_t> holds_scattered(const RowFormat&) const { return std::nullopt; }
  virtual void start_scattered(const RowFormat&) {}
  // `count` pixels of row y from column x0, every `step` columns.
  virtual void pixels(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, const void*) {}
};

struct DecodeCost;

struct DecodeOptions {
  std::size_t limit = kMaxDecodedBytes;
  StillBudget budget{};
  // The size the rows will be fitted to (zero: taken whole). Where a decoder
  // reduces for less it hands rows already reduced, never below this: a JPEG
  // (when `scale_jpeg`) at the smallest of libjpeg's scales (n/8) that covers
  // it, a WebP too large to hold whole scaled to it by libwebp.
  Size fit{};
  bool scale_jpeg = true;
  // When given, the decode stops once its header is judged and says here
  // what it would cost; the sink is asked what it would hold, never started.
  DecodeCost* probe = nullptr;
};

// Decodes `bytes` into `sink`. The declared size is what kMaxPixels judges.
// False, with the reason in `fault`, when the picture is unreadable, refused
// (past kMaxPixels, or by its shape: a row past kMaxRowBytes or more than
// `limit` held) or ended by the budget (kStillOverBudget, kStillStopped;
// the CPU time is read within rows, not only between them).
bool decode_rows(std::string_view bytes, RowSink& sink, const DecodeOptions& options, std::string* fault = nullptr);

// `decode` with the options: a JPEG or WebP may come reduced toward
// `options.fit`.
std::optional<Image> decode(std::string_view bytes, const DecodeOptions& options, std::string* fault = nullptr);

// The picture fitted into a max_side square (see `fitted_size`) by area
// averaging while it is decoded: only rows and the result are held, or the
// whole where the form needs it. Of a JPEG decoded scaled (`scale_jpeg`) the
// size it came at is fitted. Keeps the colour type and depth.
std::optional<Image> decode_fitted(std::string_view bytes, std::uint32_t max_side, std::string* fault = nullptr,
                                   std::size_t limit = kMaxDecodedBytes, const StillBudget& budget = {},
                                   bool scale_jpeg = true);

// ---- Orientation -------------------------------------------------------------

// The orientation a photo's Exif data gives (a JPEG's APP1 segment, a PNG's
// eXIf chunk, a WebP's EXIF chunk): 1 to 8 as Exif numbers them, 1 (rows
// as stored) when there is none or it cannot be read.
std::uint8_t read_orientation(std::string_view bytes);
// The size of a picture stored at `stored` once it stands upright.
Size upright_size(Size stored, std::uint8_t orientation);
// Turns the rows as stored to stand upright, in place (a bit a pixel beside
// them when width and height change places).
void orient(Image& img, std::uint8_t orientation);
// The small JPEG a camera keeps in a JPEG's Exif data, given the large
// picture's orientation; nothing when there is none.
std::optional<std::string> exif_thumbnail(std::string_view bytes);

// ---- What a decode will cost, from the header ----------------------------

// What a decode is for: a picture fitted into a max_side square as
// decode_fitted and make_still make it (0: the whole picture, as decode
// gives it), and whether a JPEG may be read at a smaller scale toward it
// (stills: yes; the fitted JPEGs read a JPEG at full scale).
struct DecodeAim {
  std::uint32_t max_side = 0;
  bool scale_jpeg = true;
};

// A decode's cost as its header gives it, before any pixel is read.
struct DecodeCost {
  Format format = Format::png;
  Size size;                  // declared (a GIF's or an animated WebP's canvas)
  std::uint64_t pixels = 0;   // width × height
  std::uint64_t rows = 0;     // rows the decoder reads (of an interlaced PNG, every pass's)
  std::size_t row_bytes = 0;  // one decoded row, as judged against kMaxRowBytes
  bool progressive = false;   // a JPEG of several scans: its coefficients held whole
  bool interlaced = false;    // an interlaced PNG or GIF: pixels come out of order
  bool lossless = false;      // a lossless WebP: decoded whole as 32-bit pixels
  // All the decode holds above its input for the aim: the figure the
  // one-decode bound (the decode's limit) and the memory decodes share judge.
  std::size_t bytes = 0;
};

// The cost of decoding the picture whose first bytes are `head` for `aim`,
// found by the decode's own reading of the header, stopped before anything
// of the picture's size is allocated: a decode of the whole bytes for the
// same aim holds no more than `bytes`. Nothing (the reason in `fault`) when
// the header cannot be read from `head` (too short, another format,
// damaged) or the picture is past kMaxPixels. A cost whose `bytes` pass
// kMaxDecodedBytes, or whose `row_bytes` pass kMaxRowBytes, is one a decode
// refuses. Headers sit in a file's first bytes (a JPEG's after its metadata
// segments, up to some hundred kilobytes); the whole file always serves.
std::optional<DecodeCost> predict_cost(std::string_view head, const DecodeAim& aim = {}, std::string* fault = nullptr);

// ---- The memory decodes share ----------------------------------------------

// Where the decodes run on this thread take what they hold: the core gives
// each job that decodes a gate into the memory every decode of the process
// shares (runtime/decode_memory), set on the job's thread while it runs. A
// decode asks once, when its header is judged and before it allocates
// anything of the picture's size; what is granted stays held until the
// gate's owner lets it go. A decode on a thread without a gate is held to
// its own limit alone.
class DecodeMemoryGate {
 public:
  virtual ~DecodeMemoryGate() = default;
  // Whether a decode that holds `bytes` may begin now, without waiting.
  virtual bool take(std::size_t bytes) = 0;
};

// Sets the gate on this thread for the scope's life.
class DecodeMemoryScope {
 public:
  explicit DecodeMemoryScope(DecodeMemoryGate& gate);
  ~DecodeMemoryScope();
  DecodeMemoryScope(const DecodeMemoryScope&) = delete;
  DecodeMemoryScope& operator=(const DecodeMemoryScope&) = delete;

 private:
  DecodeMemoryGate* before_;
};

}  // namespace vq::image
