/*
 * Fetches an image with one request whose answer is judged while it arrives. Two callbacks share a
 * Sink with the coroutine: one checks the head, the other collects the body under the size cap,
 * and either stops the transfer by noting a refusal and returning false. Once send has finished,
 * the coroutine turns a refusal or transport error into a thrown Error, or moves the bytes out.
 */
#include "api/remote_image.hpp"

#include <fmt/format.h>

#include <memory>

#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::api {

// An absent or unusable type becomes image/png and so passes the image/ test in
// download_remote_image.
std::string remote_image_media_type(const std::optional<std::string>& content_type) {
  return header_media_type(content_type).value_or(std::string(kRemoteImageDefaultType));
}

awaitable<RemoteImage> download_remote_image(const HttpClient& client, std::string url,
                                             std::chrono::milliseconds timeout,
                                             std::optional<HttpRequest::Pin> pin, DownloadFlow flow) {
  // Filled on the transfer thread; read here once the transfer has ended.
  struct Sink {
    std::string bytes;
    std::string mime_type;
    enum class Refusal { none, status, not_image, too_large } refusal = Refusal::none;
    bool accepted = false;  // the head passed; what fails after it fails the body
    bool framed = false;    // the head says where the body ends
  };
  // Shared ownership keeps the sink alive for as long as either callback exists.
  auto sink = std::make_shared<Sink>();
  HttpRequest req;
  req.url = std::move(url);
  req.timeout = timeout;
  req.pin = std::move(pin);
  req.gate = std::move(flow.gate);
  // Copies flow.moved, which on_chunk below moves from, so this lambda has to be built first.
  req.accept_head = [sink, moved = flow.moved](long status, const Headers& headers) {
    if (status < 200 || status > 299) {
      sink->refusal = Sink::Refusal::status;
      return false;
    }
    std::optional<std::string> content_type;
    bool chunked = false;
    for (auto& [name, value] : headers) {
      // The first Content-Type wins; the comparison relies on lower-case header names.
      if (name == "content-type" && !content_type) content_type = value;
      if (name == "transfer-encoding" && text::ascii_lower(value).find("chunked") != std::string::npos) chunked = true;
    }
    sink->mime_type = remote_image_media_type(content_type);
    if (!sink->mime_type.starts_with("image/")) {
      sink->refusal = Sink::Refusal::not_image;
      return false;
    }
    const auto length = declared_body_length(headers);
    if (length && *length > kRemoteImageMaxBytes) {
      sink->refusal = Sink::Refusal::too_large;
      return false;
    }
    // Runs after the cap test, so a declared length can reserve 10,000,000 bytes at most.
    if (length) sink->bytes.reserve(static_cast<std::size_t>(*length));
    sink->framed = length.has_value() || chunked;
    sink->accepted = true;
    if (moved) moved(0);
    return true;
  };
  req.on_chunk = [sink, moved = std::move(flow.moved)](std::string_view piece) {
    // Subtracting cannot wrap, as the bytes held never exceed the cap. With 9,999,000 held, a
    // piece of 1,000 fits and one of 1,001 is refused.
    if (piece.size() > kRemoteImageMaxBytes - sink->bytes.size()) {
      sink->refusal = Sink::Refusal::too_large;
      return false;
    }
    sink->bytes.append(piece);
    if (moved) moved(piece.size());
    return true;
  };

  HttpResult r = co_await client.send(std::move(req));
  // Looked at before r.ok(), so that a stop made by a callback gets its own text and not the
  // transport's.
  switch (sink->refusal) {
    case Sink::Refusal::status:
      throw Error(fmt::format("이미지 다운로드 실패 (HTTP {})", r.response.status));
    case Sink::Refusal::not_image: throw Error(std::string(kRemoteImageNotImage));
    case Sink::Refusal::too_large: throw Error(std::string(kRemoteImageTooLarge));
    case Sink::Refusal::none: break;
  }
  if (!r.ok()) {
    if (!sink->accepted) throw Error(std::string(kRemoteImageSendFailure) + r.error);
    throw Error(std::string(kRemoteImageStreamFailure) + r.error);
  }
  co_return RemoteImage{std::move(sink->bytes), std::move(sink->mime_type), sink->framed};
}

}  // namespace vq::api
