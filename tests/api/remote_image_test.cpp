/*
 * Runs download_remote_image against a fake backend and checks which media types it accepts, how
 * it treats a redirect, where the size cap lies and how transport failures are worded. A test
 * routes an answer and calls the fixture's fetch, which gives either the image or, for a thrown
 * Error, an empty optional plus the failure text. The media type and size tables route the same
 * path again for each row, so they depend on the latest route replacing the one before.
 */
#include "api/remote_image.hpp"

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_backend.hpp"
#include "util/error.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::FakeBackend;
using test::FakeResponse;

constexpr std::size_t kCap = api::kRemoteImageMaxBytes;

struct RemoteImageFixture : ::testing::Test {
  test::AppFixture app;
  FakeBackend backend;
  // Declared after backend because its initialiser asks backend for the base URL.
  std::shared_ptr<api::ApiClient> client = api::make_api_client(backend.base_url());

  // The result, or the failure text in `error`.
  std::optional<api::RemoteImage> fetch(const std::string& path, std::string& error,
                                        std::chrono::milliseconds timeout = api::kRemoteImageTimeout) {
    // Error is the one exception turned into text; another type leaves fetch and fails the test.
    try {
      return app.run(api::download_remote_image(*client->http_no_redirect, backend.url(path), timeout));
    } catch (const Error& e) {
      error = e.what();
      return std::nullopt;
    }
  }
};

FakeResponse with_type(std::string body, std::string type) {
  FakeResponse r = FakeResponse::empty(200);
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(type));
  return r;
}

// A chunked answer (no length) of `total` bytes in 1 MiB pieces.
FakeResponse chunked(std::size_t total) {
  FakeResponse r;
  r.headers.emplace_back("Content-Type", "image/png");
  r.stream = [total](test::StreamWriter& w) {
    // Upper bound of one send: a total of 1 MiB + 1 goes out as 1048576 bytes and then 1. A false
    // from send ends the stream early, so the loop does not go on for a reader that gave up.
    const std::string piece(1 << 20, 'p');
    for (std::size_t sent = 0; sent < total;) {
      const std::size_t n = std::min(piece.size(), total - sent);
      if (!w.send(std::string_view(piece).substr(0, n))) return;
      sent += n;
    }
  };
  return r;
}

TEST_F(RemoteImageFixture, MediaTypeRules) {
  FakeResponse untyped = FakeResponse::empty(200);
  untyped.body = "png-bytes";
  struct Row {
    const char* name;
    FakeResponse answer;
    std::string want_type;  // or the failure text
    bool ok;
  };
  // The type is what precedes the semicolon, stripped of blanks and compared with case. A missing
  // or non-ASCII header falls back to image/png, whereas a readable header with an empty type is
  // refused.
  const std::vector<Row> rows = {
      {"parameter", with_type("jpeg-bytes", "image/jpeg; charset=binary"), "image/jpeg", true},
      {"blanks around", with_type("x", " \timage/webp ;q=1"), "image/webp", true},
      {"no content type", untyped, "image/png", true},
      {"non-ascii value", with_type("x", "text/html\xC3\xA9"), "image/png", true},
      {"html", with_type("<html>", "text/html"), std::string(api::kRemoteImageNotImage), false},
      {"upper case", with_type("x", "IMAGE/PNG"), std::string(api::kRemoteImageNotImage), false},
      {"empty", with_type("x", ";charset=x"), std::string(api::kRemoteImageNotImage), false},
      {"not found", FakeResponse::text(404, "nope"), "이미지 다운로드 실패 (HTTP 404)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    backend.route("GET", "/img", row.answer);
    std::string error;
    auto got = fetch("/img", error);
    // Fatal on a mismatch, because the success branch dereferences got.
    ASSERT_EQ(got.has_value(), row.ok) << error;
    if (row.ok) {
      EXPECT_EQ(got->mime_type, row.want_type);
      EXPECT_EQ(got->bytes, row.answer.body);
    } else {
      EXPECT_EQ(error, row.want_type);
    }
  }
  // Nothing of its own on the request: no credentials.
  auto sent = backend.requests("GET", "/img");
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(sent[0].has_header("authorization"));
  EXPECT_FALSE(sent[0].has_header("cookie"));
}

TEST_F(RemoteImageFixture, RedirectIsAStatusNotFollowed) {
  backend.route("GET", "/moved", FakeResponse::redirect(302, backend.url("/elsewhere")));
  // The target would pass as an image, so following the redirect would make the fetch succeed and
  // raise the count above 0.
  backend.route("GET", "/elsewhere", with_type("x", "image/png"));
  std::string error;
  EXPECT_FALSE(fetch("/moved", error));
  EXPECT_EQ(error, "이미지 다운로드 실패 (HTTP 302)");
  EXPECT_EQ(backend.count("GET", "/elsewhere"), 0u);
}

TEST_F(RemoteImageFixture, SizeCap) {
  // Declared too large, then nothing: refused from the head, long before the
  // time-out a body wait would run into.
  FakeResponse declared;
  declared.headers.emplace_back("Content-Type", "image/png");
  // The empty first chunk puts the oversized body 30 s behind the head. With the 10 s time-out
  // used below, code that waited for the body would not come back with the size text in time.
  declared.chunks = {"", std::string(kCap + 1, 'd')};
  declared.chunk_delay = 30s;
  struct Row {
    const char* name;
    FakeResponse answer;
    // Empty means that the size refusal is expected. The rows set kCap against kCap + 1, with a
    // length and chunked, so the cap itself must still be accepted both ways.
    std::optional<std::size_t> accepted_size;
  };
  const std::vector<Row> rows = {
      {"declared one byte over", declared, std::nullopt},
      {"exactly the cap, with a length", with_type(std::string(kCap, 'e'), "image/png"), kCap},
      {"one over, with a length", with_type(std::string(kCap + 1, 'o'), "image/png"), std::nullopt},
      {"exactly the cap, chunked", chunked(kCap), kCap},
      {"one over, chunked", chunked(kCap + 1), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    backend.route("GET", "/big", row.answer);
    std::string error;
    const auto t0 = std::chrono::steady_clock::now();
    auto got = fetch("/big", error, 10s);
    if (row.accepted_size) {
      ASSERT_TRUE(got.has_value()) << error;
      EXPECT_EQ(got->bytes.size(), *row.accepted_size);
    } else {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(error, api::kRemoteImageTooLarge);
      // Stays under the 10 s time-out, so a refusal that came from waiting it out cannot pass.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
    }
  }
}

TEST_F(RemoteImageFixture, TransportFailures) {
  FakeResponse stalls;
  stalls.headers.emplace_back("Content-Type", "image/png");
  // The 3 s delays here and in the silent answer both exceed the 1 s time-out passed below. What
  // differs is whether the head arrived, and that decides between the stream and the send failure
  // text.
  stalls.chunks = {"first part", "rest"};
  stalls.chunk_delay = 3s;
  backend.route("GET", "/stalls", stalls);
  FakeResponse silent = with_type("x", "image/png");
  silent.delay = 3s;
  backend.route("GET", "/silent", silent);
  FakeResponse cut = with_type(std::string(5000, 'c'), "image/png");
  // Breaks off early in a 5000-byte answer whose head was good, so it counts as a stream failure
  // although no time-out is involved.
  cut.abort_after = 100;
  backend.route("GET", "/cut", cut);
  FakeResponse dropped;
  dropped.drop = true;
  backend.route("GET", "/dropped", dropped);
  struct Row {
    const char* path;
    std::string_view prefix;
  };
  const Row rows[] = {
      {"/stalls", api::kRemoteImageStreamFailure},  // the body outlives the time-out
      {"/cut", api::kRemoteImageStreamFailure},
      {"/silent", api::kRemoteImageSendFailure},  // no answer in time
      {"/dropped", api::kRemoteImageSendFailure},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    std::string error;
    EXPECT_FALSE(fetch(row.path, error, 1s));
    // Being longer than the prefix means that some cause follows the fixed text.
    EXPECT_TRUE(error.starts_with(row.prefix) && error.size() > row.prefix.size()) << error;
  }
}

}  // namespace
}  // namespace vq
