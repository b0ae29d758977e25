// Picture and video uploads for posts, driven through the command table
// against the fake back end; the multipart bodies it received are read back.
#include "community/uploads.hpp"

#include "auth/auth_fixture.hpp"
#include "support/image_fixtures.hpp"
#include "support/multipart.hpp"
#include "util/crypto.hpp"
#include "util/image.hpp"
#include "util/log.hpp"

namespace vq {
namespace {

using test::FakeResponse;

// Runs both upload commands through one helper that reduces a call to three things: the answer as
// text, the multipart parts sent and the log lines written. Tests compare these with tables of
// data URLs or back-end replies. The fixture starts signed out, so a test that expects a request
// must call sign_in() first. A few cases call the video data URL decoder directly, because they
// need thousands of small inputs and no request.
constexpr std::string_view kImages = "/community/uploads/images";
constexpr std::string_view kVideos = "/community/uploads/videos";

using test::png_data_url;

// Bytes that are not a picture of any kind: a video is sent as it is.
std::string noise(std::size_t n, std::uint32_t seed = 7) {
  std::string out(n, '\0');
  for (char& c : out) {
    // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same bytes on every
    // platform and a failure can be repeated. The byte is taken from the top bits because the low
    // bits of such a generator repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// The Base64 text broken into lines of 76 characters.
std::string mime_lines(std::string_view b64) {
  std::string out;
  for (std::size_t i = 0; i < b64.size(); i += 76) {
    // The break goes between lines only, never before the first or after the last. 3000 bytes give
    // 4000 characters: 52 full lines, a last one of 48, and 52 breaks.
    if (i) out += "\r\n";
    out += b64.substr(i, 76);
  }
  return out;
}

struct Uploads : test::AuthFixture {
  Uploads() {
    // Neither default reply holds mimeType or sizeBytes, so when a result shows them, the command
    // added them.
    backend.route("POST", std::string(kImages), FakeResponse::json(201, json::object{{"id", "m1"}}));
    backend.route("POST", std::string(kVideos), FakeResponse::json(201, json::object{{"id", "m2"}}));
  }

  struct Sent {
    std::string result;                // the answer as JSON text, or "ERR:" and the text
    std::vector<test::FormPart> parts;  // of the one request, when one went out
    std::vector<std::string> logged;    // this command's log lines
  };

  // Runs one command with a single argument and gathers everything the tests compare. The key must
  // be the command's own argument name, or the call ends as invalid args.
  Sent upload(std::string_view command, std::string_view path, std::string_view key, std::string data_url) {
    // Requests of earlier calls are dropped first, so the parts read below and any later
    // backend.count() belong to this command alone.
    backend.clear_requests();
    Sent out;
    Outcome r;
    {
      // The capture lives only in this block, around the one call, so lines logged before or after
      // it cannot get in. The prefix filter then drops what other components log during the call.
      log::Capture logs;
      r = invoke(command, {{key, std::move(data_url)}});
      for (auto& line : logs.lines())
        if (line.starts_with("[community_")) out.logged.push_back(line);
    }
    // JSON text cannot begin with E, so one string tells success from failure without ambiguity.
    out.result = r.ok ? json::write(r.value) : "ERR:" + r.error;
    // The last one: libcurl sends again once when a reused connection
    // closes before any answer.
    auto sent = backend.requests("POST", path);
    // Without a request the parts stay empty, which is how the tests see that nothing was sent.
    // The token check therefore applies to every upload that did go out.
    if (!sent.empty()) {
      EXPECT_EQ(sent.back().header("authorization"), "Bearer acc-1");
      out.parts = test::read_multipart(sent.back());
    }
    return out;
  }
  Sent image(std::string data_url) { return upload("community_image_upload", kImages, "imageDataUrl", std::move(data_url)); }
  Sent video(std::string data_url) { return upload("community_video_upload", kVideos, "videoDataUrl", std::move(data_url)); }
};

TEST_F(Uploads, LargePictureIsSentAsJpegFittedTo1600) {
  sign_in();
  auto sent = image(png_data_url(3000, 2000));
  ASSERT_EQ(test::part_names(sent.parts), "image");
  const auto& part = sent.parts[0];
  EXPECT_EQ(part.filename, "community-post-image.jpg");
  EXPECT_EQ(part.content_type, "image/jpeg");
  EXPECT_EQ(image::sniff_format(part.body), image::Format::jpeg);
  auto img = image::decode(part.body);
  ASSERT_TRUE(img);
  // The longer side sets the scale: 2000 * 1600 / 3000 is 1066.67, rounded to 1067.
  EXPECT_EQ(img->width, 1600u);
  EXPECT_EQ(img->height, 1067u);
  // sizeBytes counts the re-encoded JPEG that was sent, not the picture handed in, so it is taken
  // from the received part.
  EXPECT_EQ(sent.result, R"({"id":"m1","mimeType":"image/jpeg","sizeBytes":)" + std::to_string(part.body.size()) + "}");
  EXPECT_TRUE(sent.logged.empty());

  // A small picture keeps its size, but is re-encoded all the same; blanks
  // after the comma and a line end after the payload are allowed.
  auto small = test::png_bytes(test::Raster::gradient(40, 30));
  // The payload is PNG behind an image/jpeg label, so this also shows that the declared type does
  // not have to match the bytes.
  sent = image("data:image/jpeg;base64, " + base64::encode(small) + "\n");
  ASSERT_EQ(sent.parts.size(), 1u);
  EXPECT_EQ(image::sniff_format(sent.parts[0].body), image::Format::jpeg);
  img = image::decode(sent.parts[0].body);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 40u);
  EXPECT_EQ(img->height, 30u);
}

// A camera's photo (24 megapixels, progressive at full chroma resolution,
// whose coefficients were past the old bound, held upright: Exif
// orientation 6) goes up standing, fitted to 1600; one no decode may hold,
// or past the pixel bound, is refused for that, not for its format.
TEST_F(Uploads, PhotosGoUpUprightAndARefusalSaysItsCause) {
  sign_in();
  // Orientation 6 turns the stored 6000x4000 into a standing 4000x6000. Fitted to 1600 high, the
  // width is 4000 * 1600 / 6000, rounded to 1067. Swapped numbers below would mean the turn was
  // lost.
  const std::string photo = test::with_exif(test::progressive_jpeg_bytes(6000, 4000), test::exif_tiff(6));
  auto sent = image(test::picture_data_url("image/jpeg", photo));
  ASSERT_EQ(sent.parts.size(), 1u) << sent.result;
  auto img = image::decode(sent.parts[0].body);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 1067u);
  EXPECT_EQ(img->height, 1600u);

  // Both pictures only declare their size, 8192x8192 and 20000x20000, and carry little data, so
  // the refusal has to come from the headers and the test itself needs no large buffers.
  const std::pair<std::string, std::string_view> refused[] = {
      {test::jpeg_declaring(test::progressive_jpeg_bytes(64, 64), 8192, 8192), image::kPictureShapeRefused},
      {test::png_header_only(20000, 20000, 1), image::kPictureTooLarge},
  };
  for (const auto& [bytes, says] : refused) {
    auto r = image(test::picture_data_url("image/png", bytes));
    EXPECT_EQ(r.result, "ERR:" + std::string(says));
    EXPECT_TRUE(r.parts.empty());
  }
}

TEST_F(Uploads, PictureIsCheckedBeforeTheToken) {
  const std::string decode_log = "[community_image_upload] image decode/re-encode failed: ";
  const std::string payload = base64::encode(test::png_bytes(test::Raster::gradient(8, 8)));
  struct Case {
    std::string data_url;
    std::string error;
  };
  // The prefix is matched by exact case, and ";base64," must be there. A line end inside the
  // payload fails, although one after it is accepted elsewhere in these tests. An empty payload
  // gets the size text, not the decoding one. The SVG passes the prefix and Base64 steps and fails
  // only on its format.
  const std::vector<Case> cases = {
      {"DATA:IMAGE/png;base64," + payload, "이미지 데이터 형식이 아닙니다"},
      {"data:Image/png;base64," + payload, "이미지 데이터 형식이 아닙니다"},
      {"data:image/png," + payload, "이미지 데이터 형식이 아닙니다"},
      {"data:image/png;base64," + payload.substr(0, 8) + "\n" + payload.substr(8), "이미지 데이터를 해석할 수 없습니다"},
      {"data:image/png;base64,", "이미지 크기는 10MB 이하여야 합니다"},
      {"data:image/svg+xml;base64," + base64::encode(test::svg_bytes()), "지원하지 않는 이미지 형식입니다"},
  };
  // Signed out: the picture's own text, one line logged, nothing sent.
  for (const auto& c : cases) {
    auto sent = image(c.data_url);
    EXPECT_EQ(sent.result, "ERR:" + c.error) << c.data_url.substr(0, 30);
    EXPECT_EQ(sent.logged, std::vector<std::string>{decode_log + c.error}) << c.data_url.substr(0, 30);
    EXPECT_TRUE(sent.parts.empty());
  }
  EXPECT_EQ(backend.count("POST", kImages), 0u);

  // A sound picture while signed out: the token's text, logged as such.
  auto sent = image("data:image/png;base64," + payload);
  EXPECT_EQ(sent.result, "ERR:로그인이 필요합니다");
  EXPECT_EQ(sent.logged, std::vector<std::string>{"[community_image_upload] access token failed: 로그인이 필요합니다"});
  EXPECT_EQ(backend.count("POST", kImages), 0u);

  // These call invoke() directly because upload() can only pass a string under a key: here the
  // argument is missing, then a number.
  EXPECT_TRUE(invoke("community_image_upload", {}).error.starts_with("invalid args"));
  EXPECT_TRUE(invoke("community_image_upload", {{"imageDataUrl", 5}}).error.starts_with("invalid args"));
}

TEST_F(Uploads, VideoChecksAndParts) {
  // 3000 is a multiple of 3, so the Base64 text is 4000 characters without padding. Cutting one
  // character then leaves 3999, which no longer forms whole groups of four.
  const std::string bytes = noise(3000);
  const std::string b64 = base64::encode(bytes);
  struct Case {
    std::string data_url;
    std::string error;  // empty: uploaded
    std::string content_type = "video/mp4";
    std::string filename = "community-post-video.mp4";
  };
  // The media type is trimmed and compared without regard to case, while "data:" and "base64" must
  // be lower case. Putting "@" in place of the first character keeps the length, so only the
  // alphabet is wrong. "QR==" is refused for its spare bits: Q is 16 and R is 17, which gives the
  // byte 65 and leaves 0001 over, where canonical text has zeros. A payload that is empty once
  // blanks are removed gets the size text.
  const std::vector<Case> cases = {
      {"data:video/mp4;base64," + b64, ""},
      {"data:VIDEO/MP4;base64," + b64, ""},
      {"data:video/mp4;codecs=avc1.42E01E;base64," + b64, ""},
      {"data: Video/WebM \t;base64," + b64, "", "video/webm", "community-post-video.webm"},
      {"data:video/quicktime;base64," + b64, "", "video/quicktime", "community-post-video.mov"},
      // "base64" anywhere in the header counts.
      {"data:video/mp4;x=base64ish," + b64, ""},
      {"data:video/mp4;base64," + mime_lines(b64), ""},
      {"data:video/mp4;base64,\n " + b64.substr(0, 10) + "\t\u00a0\u3000" + b64.substr(10) + "\r\n", ""},
      {"data:video/mp4," + b64, std::string(community::kVideoDataUrlMalformed)},
      {"data:video/mp4;BASE64," + b64, std::string(community::kVideoDataUrlMalformed)},
      {"DATA:video/mp4;base64," + b64, std::string(community::kVideoDataUrlMalformed)},
      {" data:video/mp4;base64," + b64, std::string(community::kVideoDataUrlMalformed)},
      {"data:video/mp4;base64", std::string(community::kVideoDataUrlMalformed)},
      {"data:video/x-matroska;base64," + b64, std::string(community::kVideoTypeUnsupported)},
      {"data:;base64," + b64, std::string(community::kVideoTypeUnsupported)},
      {"data:video/mp4s;base64," + b64, std::string(community::kVideoTypeUnsupported)},
      {"data:video/mp4;base64,@" + b64.substr(1), std::string(community::kVideoBase64Invalid)},
      {"data:video/mp4;base64," + b64.substr(1), std::string(community::kVideoBase64Invalid)},
      {"data:video/mp4;base64,QR==", std::string(community::kVideoBase64Invalid)},
      // A zero-width space is not white space.
      {"data:video/mp4;base64," + b64.substr(0, 4) + "\u200b" + b64.substr(4), std::string(community::kVideoBase64Invalid)},
      {"data:video/mp4;base64,", std::string(community::kVideoTooLarge)},
      {"data:video/mp4;base64, \r\n", std::string(community::kVideoTooLarge)},
      // The first failing check wins.
      {"data:video/x-matroska," + b64, std::string(community::kVideoDataUrlMalformed)},
      {"data:video/x-matroska;base64,@@", std::string(community::kVideoTypeUnsupported)},
      {"data:video/webm;base64,@@", std::string(community::kVideoBase64Invalid)},
  };
  // Signed out: a refused video gets its own text, the rest the token's;
  // nothing is logged and nothing sent.
  for (const auto& c : cases) {
    auto sent = video(c.data_url);
    // The token is looked at only after all checks of the video, so a row without an error of its
    // own ends with the sign-in text.
    EXPECT_EQ(sent.result, "ERR:" + (c.error.empty() ? std::string("로그인이 필요합니다") : c.error))
        << c.data_url.substr(0, 40);
    EXPECT_TRUE(sent.logged.empty());
  }
  EXPECT_EQ(backend.count("POST", kVideos), 0u);

  // The same table runs again signed in: the refusals must not change, and the other rows must now
  // upload.
  sign_in();
  for (const auto& c : cases) {
    auto sent = video(c.data_url);
    EXPECT_TRUE(sent.logged.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(sent.result, "ERR:" + c.error) << c.data_url.substr(0, 40);
      EXPECT_TRUE(sent.parts.empty());
      continue;
    }
    // The size is that of the 3000 decoded bytes, whatever blanks the text held.
    EXPECT_EQ(sent.result, R"({"id":"m2","mimeType":")" + c.content_type + R"(","sizeBytes":3000})")
        << c.data_url.substr(0, 40);
    EXPECT_EQ(backend.count("POST", kVideos), 1u);
    ASSERT_EQ(test::part_names(sent.parts), "video") << c.data_url.substr(0, 40);
    EXPECT_EQ(sent.parts[0].filename, c.filename);
    EXPECT_EQ(sent.parts[0].content_type, c.content_type);
    // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of raw bytes.
    EXPECT_TRUE(sent.parts[0].body == bytes) << c.data_url.substr(0, 40);
  }
}

TEST_F(Uploads, VideoOfFiftyMegabytesAtMost) {
  sign_in();
  std::string bytes = noise(community::kVideoMaxBytes, 11);
  // The limit applies to decoded bytes, not to the text: 52428800 bytes become 69905068
  // characters, and the line breaks add 1839606 more.
  auto sent = video("data:video/webm;base64," + mime_lines(base64::encode(bytes)));
  ASSERT_EQ(sent.parts.size(), 1u) << sent.result.substr(0, 200);
  EXPECT_EQ(sent.result, R"({"id":"m2","mimeType":"video/webm","sizeBytes":52428800})");
  EXPECT_EQ(sent.parts[0].body.size(), bytes.size());
  EXPECT_TRUE(sent.parts[0].body == bytes);

  // One byte over fills the last group of three, so the Base64 text keeps its length and only
  // loses its "=". A limit judged by text length alone would miss it.
  bytes.push_back('x');
  sent = video("data:video/webm;base64," + base64::encode(bytes));
  EXPECT_EQ(sent.result, "ERR:" + std::string(community::kVideoTooLarge));
  EXPECT_TRUE(sent.parts.empty());
}

// White space is removed wherever it stands, whatever its width in UTF-8;
// every other byte stays and fails the decoding.
TEST(VideoDataUrl, WhiteSpaceAnywhere) {
  const std::string bytes = noise(40, 3);
  // 40 bytes leave one over after 13 groups of three, so the text is 56 characters ending in "==".
  // The positions tried below thus include those before, between and after the padding.
  const std::string b64 = base64::encode(bytes);
  const std::vector<std::string> blanks = {" ", "\n", "\r\n", "\t", "\v", "\f", "\u0085", "\u00a0", "\u2028", "\u3000",
                                           "  \n\n\t\u2003"};
  // Besides control characters and the zero-width space, these hold broken UTF-8, such as the
  // first two of the three bytes of U+3000, and "-" from the URL-safe alphabet.
  const std::vector<std::string> others = {"\x01", "\x1f", "\x7f", "\u200b", "\xc2", "\x80", "\xe3\x80", "\xff", "-"};
  for (std::size_t at = 0; at <= b64.size(); ++at) {
    for (const auto& blank : blanks) {
      auto text = "data:video/mp4;base64," + b64.substr(0, at) + blank + b64.substr(at);
      auto video = community::decode_video_data_url(text);
      EXPECT_TRUE(video.bytes == bytes) << at << " " << blank.size();
    }
    for (const auto& other : others) {
      auto text = "data:video/mp4;base64," + b64.substr(0, at) + other + b64.substr(at);
      try {
        community::decode_video_data_url(text);
        // Reached only when nothing was thrown; a refusal goes to the handler, which also checks
        // its text.
        ADD_FAILURE() << "accepted " << at << " " << other.size();
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), community::kVideoBase64Invalid);
      }
    }
  }
  // Blanks at every spacing, long runs included.
  for (std::size_t step : {1, 3, 7, 8, 9, 64}) {
    std::string spaced;
    // The run length follows the step: 2, 4, 3, 4, 5 and 5 blanks. Step 64 exceeds the 56
    // characters, so it only adds blanks at the end.
    for (std::size_t i = 0; i < b64.size(); i += step) spaced += b64.substr(i, step) + std::string(step % 5 + 1, ' ');
    EXPECT_TRUE(community::decode_video_data_url("data:video/mp4;base64," + spaced).bytes == bytes) << step;
  }
}

TEST_F(Uploads, RepliesOfBothUploads) {
  sign_in();
  const std::string b = backend.base_url();
  const std::string picture = png_data_url(12, 9);
  const std::string clip = "data:video/quicktime;base64," + base64::encode(noise(500));
  struct Case {
    FakeResponse answer;
    // "{size}" and "{mime}" stand for the size and type sent; "{base}" for
    // the back end's address; "{what}" for 이미지 or 동영상.
    std::string result;
  };
  // A refusal shows the server's message whenever it is a string, even an empty one; otherwise the
  // text names the HTTP status. In an accepted object, mimeType and sizeBytes are overwritten
  // where they stand, or appended in that order. Only a url with a single leading slash gets the
  // base address; "//" and non-strings stay. A null reply counts as an empty object, while arrays,
  // strings and booleans are refused.
  const std::vector<Case> cases = {
      {FakeResponse::json(413, json::object{{"message", "파일이 너무 큽니다"}}), "ERR:파일이 너무 큽니다"},
      {FakeResponse::json(400, json::object{{"message", ""}}), "ERR:"},
      {FakeResponse::json(413, json::object{{"message", 5}}), "ERR:{what} 업로드 실패 (HTTP 413)"},
      {FakeResponse::text(413, "<html>too large</html>", "text/html"), "ERR:{what} 업로드 실패 (HTTP 413)"},
      {FakeResponse::json(500, json::array{json::object{{"message", "x"}}}), "ERR:{what} 업로드 실패 (HTTP 500)"},
      {FakeResponse::json(200, json::object{{"id", "u7"}, {"url", "/uploads/x.jpg"}}),
       R"({"id":"u7","url":"{base}/uploads/x.jpg","mimeType":"{mime}","sizeBytes":{size}})"},
      {FakeResponse::json(201, json::object{{"sizeBytes", 1}, {"url", "https://cdn.example.com/x"}, {"mimeType", "a/b"}, {"k", 1}}),
       R"({"sizeBytes":{size},"url":"https://cdn.example.com/x","mimeType":"{mime}","k":1})"},
      {FakeResponse::json(200, json::object{{"url", nullptr}}), R"({"url":null,"mimeType":"{mime}","sizeBytes":{size}})"},
      {FakeResponse::json(200, json::object{{"url", "//cdn.example.com/y"}}),
       R"({"url":"//cdn.example.com/y","mimeType":"{mime}","sizeBytes":{size}})"},
      {FakeResponse::json(200, json::object{{"url", 5}}), R"({"url":5,"mimeType":"{mime}","sizeBytes":{size}})"},
      {FakeResponse::text(200, "null", "application/json"), R"({"mimeType":"{mime}","sizeBytes":{size}})"},
      {FakeResponse::json(201, json::array{1}), "ERR:{what} 업로드 실패: 응답 형식이 올바르지 않습니다"},
      {FakeResponse::text(200, "\"ok\"", "application/json"), "ERR:{what} 업로드 실패: 응답 형식이 올바르지 않습니다"},
      {FakeResponse::text(200, "true", "application/json"), "ERR:{what} 업로드 실패: 응답 형식이 올바르지 않습니다"},
  };
  auto fill = [&](std::string text, std::string_view what, std::string_view mime, std::size_t size) {
    auto put = [&](std::string_view key, std::string_view value) {
      // The search resumes after the inserted value, so a value that held its own key could not
      // loop forever.
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    };
    put("{base}", b);
    put("{what}", what);
    put("{mime}", mime);
    put("{size}", std::to_string(size));
    return text;
  };
  struct Kind {
    std::string_view what;
    std::string_view path;
    std::function<Sent()> run;
    std::string log_prefix;
    std::string mime;
  };
  const std::vector<Kind> kinds = {
      {"이미지", kImages, [&] { return image(picture); }, "[community_image_upload] backend upload failed: ", "image/jpeg"},
      {"동영상", kVideos, [&] { return video(clip); }, "[community_video_upload] backend upload failed: ",
       "video/quicktime"},
  };
  for (const auto& kind : kinds) {
    for (const auto& c : cases) {
      // Replaces the fixture's default reply for this path, so each row is answered by its own
      // response.
      backend.route("POST", std::string(kind.path), c.answer);
      auto sent = kind.run();
      EXPECT_EQ(backend.count("POST", kind.path), 1u);
      ASSERT_EQ(sent.parts.size(), 1u) << kind.what;
      // The JPEG's size is not known beforehand, so the expected text is filled from the part the
      // back end received.
      const auto want = fill(c.result, kind.what, kind.mime, sent.parts[0].body.size());
      EXPECT_EQ(sent.result, want) << kind.what << " " << c.answer.status << " " << c.answer.body;
      // The log line repeats the caller's text without the four characters of "ERR:". An empty
      // message therefore logs the bare prefix.
      if (want.starts_with("ERR:"))
        EXPECT_EQ(sent.logged, std::vector<std::string>{kind.log_prefix + want.substr(4)}) << kind.what;
      else
        EXPECT_TRUE(sent.logged.empty()) << kind.what;
    }

    // An accepted upload without a readable reply has no address.
    for (auto answer : {FakeResponse::empty(200), FakeResponse::text(200, "<html>ok</html>", "text/html")}) {
      backend.route("POST", std::string(kind.path), answer);
      auto sent = kind.run();
      // The parser's detail after the colon is left open here, but the log must carry the same
      // text in full.
      EXPECT_TRUE(sent.result.starts_with("ERR:응답 파싱 실패: ")) << kind.what << " " << sent.result;
      ASSERT_EQ(sent.logged.size(), 1u);
      EXPECT_EQ(sent.logged[0], kind.log_prefix + sent.result.substr(4));
    }

    // The connection closes without an answer.
    FakeResponse gone;
    gone.drop = true;
    backend.route("POST", std::string(kind.path), gone);
    auto sent = kind.run();
    const std::string send_failure = "ERR:" + std::string(kind.what) + " 업로드 실패: ";
    // The size comparison demands some cause after the colon. The number of requests is not
    // checked, since a dropped connection may lead to a second send.
    EXPECT_TRUE(sent.result.starts_with(send_failure) && sent.result.size() > send_failure.size())
        << kind.what << " " << sent.result;
    ASSERT_EQ(sent.logged.size(), 1u);
    EXPECT_EQ(sent.logged[0], kind.log_prefix + sent.result.substr(4));
  }
}

}  // namespace
}  // namespace vq
