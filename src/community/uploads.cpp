#include "community/uploads.hpp"

#include <chrono>
#include <cstring>
#include <memory>

#include "community/frame.hpp"
#include "community/states.hpp"
#include "runtime/decode_memory.hpp"
#include "util/crypto.hpp"
#include "util/image.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::community {

namespace {

constexpr std::string_view kDecodeFailedLog = "[community_image_upload] image decode/re-encode failed: ";
constexpr std::string_view kDecodeTaskLog = "[community_image_upload] decode task join failed: ";
constexpr std::string_view kImageTokenLog = "[community_image_upload] access token failed: ";
constexpr std::string_view kJpegType = "image/jpeg";

// What differs between the two uploads once the bytes are ready.
struct UploadTarget {
  std::string_view path;
  std::chrono::seconds timeout;
  std::string_view action;        // "<action> 실패 (HTTP n)"
  std::string_view send_failure;  // "<action> 실패: " + cause
  std::string_view log_prefix;    // "[<command>] backend upload failed: "
};

constexpr UploadTarget kImageTarget{"/community/uploads/images", std::chrono::seconds(60), "이미지 업로드",
                                    "이미지 업로드 실패: ", "[community_image_upload] backend upload failed: "};
constexpr UploadTarget kVideoTarget{"/community/uploads/videos", std::chrono::seconds(300), "동영상 업로드",
                                    "동영상 업로드 실패: ", "[community_video_upload] backend upload failed: "};

struct VideoType {
  std::string_view mime;
  std::string_view extension;
};
constexpr VideoType kVideoTypes[] = {{"video/mp4", "mp4"}, {"video/webm", "webm"}, {"video/quicktime", "mov"}};

constexpr std::uint64_t kOnes = 0x0101010101010101ull;

// Whether any byte of the word is below "!" or not ASCII: the only bytes that
// can be (part of) White_Space.
bool word_has_suspect(std::uint64_t x) { return ((((x - kOnes * 0x21) & ~x) | x) & (kOnes * 0x80)) != 0; }

bool byte_is_suspect(unsigned char c) { return c < 0x21 || c >= 0x80; }

// The offset of the first byte at or after `from` that may be white space,
// or s.size(). Eight bytes at a time: a Base64 payload is almost all plain.
std::size_t next_suspect(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (word_has_suspect(w)) break;
    i += 8;
  }
  while (i < s.size() && !byte_is_suspect(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// The length of the White_Space scalar at s[i], or 0 when there is none
// (also for a byte that does not start valid UTF-8: it stays and fails the
// Base64 check).
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return text::is_white_space(c) ? 1 : 0;
  const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size() || !text::is_valid_utf8(s.substr(i, len))) return 0;
  std::size_t j = i;
  return text::is_white_space(text::next_scalar(s, j)) ? len : 0;
}

// Removes every White_Space scalar from s[from..], moving the rest down in
// place; the string is left untouched when there is none.
void remove_white_space(std::string& s, std::size_t from) {
  std::string_view v(s);
  std::size_t read = next_suspect(v, from);
  std::size_t write = read;
  while (read < v.size()) {
    if (std::size_t n = white_space_at(v, read)) {
      read += n;
    } else {
      s[write++] = s[read++];
    }
    const std::size_t end = next_suspect(v, read);
    if (write != read) std::memmove(s.data() + write, s.data() + read, end - read);
    write += end - read;
    read = end;
  }
  s.resize(write);
}

std::string video_mime_type(std::string_view header) {
  return text::to_lower(text::trim(header.substr(0, header.find(';'))));
}

api::MultipartPart file_part(std::string name, std::string filename, std::string content_type, std::string bytes) {
  return api::MultipartPart::memory(std::move(name), std::move(filename), std::move(content_type),
                                    std::make_shared<const std::string>(std::move(bytes)));
}

// Sends the one-part form and reads the reply; every failure is logged with
// the target's prefix before it is thrown.
awaitable<json::value> send_upload(const api::ApiClient& api, const UploadTarget& target, std::string token,
                                   api::MultipartPart part, std::string mime_type, std::uint64_t size) {
  std::string failure;
  try {
    api::HttpRequest req;
    req.method = "POST";
    req.url = api.url(target.path);
    req.bearer = std::move(token);
    req.multipart.push_back(std::move(part));
    req.timeout = target.timeout;
    auto r = co_await api.http->send(std::move(req));
    if (!r.ok() && !r.got_head) throw Error(std::string(target.send_failure) + r.error);
    const long status = r.response.status;
    if (status < 200 || status > 299) throw Error(api::refusal_text(r, target.action));
    if (!r.ok()) throw Error(std::string(api::kParseFailurePrefix) + r.error);
    // An upload without a reply has no address: an empty body stays a parse failure.
    auto result = complete_upload_result(api::parse_answer_json(r.response.body), api.base_url, mime_type, size);
    if (!result) throw Error(std::string(target.send_failure) + std::string(kUploadReplyMalformed));
    co_return std::move(*result);
  } catch (const Error& e) {
    failure = e.what();
  }
  log::line(std::string(target.log_prefix) + failure);
  throw Error(failure);
}

// The picture's JPEG, or the text of a refused picture; a failure of the task
// itself leaves run_blocking as an exception.
struct EncodedImage {
  std::string jpeg;
  std::optional<std::string> refused;
};

}  // namespace

DecodedVideo decode_video_data_url(std::string data_url) {
  constexpr std::string_view kPrefix = "data:";
  if (!std::string_view(data_url).starts_with(kPrefix)) throw Error(std::string(kVideoDataUrlMalformed));
  const std::size_t comma = data_url.find(',', kPrefix.size());
  if (comma == std::string::npos) throw Error(std::string(kVideoDataUrlMalformed));
  const std::string_view header = std::string_view(data_url).substr(kPrefix.size(), comma - kPrefix.size());
  if (header.find("base64") == std::string_view::npos) throw Error(std::string(kVideoDataUrlMalformed));

  DecodedVideo video;
  video.mime_type = video_mime_type(header);
  for (const auto& t : kVideoTypes)
    if (video.mime_type == t.mime) video.extension = t.extension;
  if (video.extension.empty()) throw Error(std::string(kVideoTypeUnsupported));

  remove_white_space(data_url, comma + 1);
  auto bytes = base64::decode(std::string_view(data_url).substr(comma + 1));
  if (!bytes) throw Error(std::string(kVideoBase64Invalid));
  if (bytes->empty() || bytes->size() > kVideoMaxBytes) throw Error(std::string(kVideoTooLarge));
  video.bytes = std::move(*bytes);
  return video;
}

std::optional<json::value> complete_upload_result(json::value reply, std::string_view base,
                                                  std::string_view mime_type, std::uint64_t size) {
  if (reply.is_null()) return json::value(json::object{{"mimeType", mime_type}, {"sizeBytes", size}});
  auto* object = reply.if_object();
  if (!object) return std::nullopt;
  if (auto* url = object->if_contains("url"))
    if (auto* s = url->if_string()) *s = resolve_backend_relative_url(json::view(*s), base);
  (*object)["mimeType"] = mime_type;
  (*object)["sizeBytes"] = size;
  return reply;
}

void register_upload_commands(CommandTable& t) {
  t.async("community_image_upload", [](Call& c) -> awaitable<json::value> {
    States s(c);
    auto encode = [data_url = c.text("imageDataUrl")]() {
      EncodedImage out;
      try {
        out.jpeg = image::decode_image_data_url(data_url, image::encode_jpeg_upload_ladder);
      } catch (const Error& e) {
        out.refused = e.what();
      }
      return out;
    };
    EncodedImage encoded;
    std::optional<std::string> task_failure;
    try {
      encoded = co_await decode_blocking(encode);
    } catch (const std::exception& e) {
      task_failure = e.what();
    }
    if (task_failure) {
      log::line(std::string(kDecodeTaskLog) + *task_failure);
      throw Error(*task_failure);
    }
    if (encoded.refused) {
      log::line(std::string(kDecodeFailedLog) + *encoded.refused);
      throw Error(*encoded.refused);
    }

    std::string token;
    std::optional<std::string> token_failure;
    try {
      token = co_await s.account.access_token();
    } catch (const Error& e) {
      token_failure = e.what();
    }
    if (token_failure) {
      log::line(std::string(kImageTokenLog) + *token_failure);
      throw Error(*token_failure);
    }
    const std::uint64_t size = encoded.jpeg.size();
    auto part = file_part("image", "community-post-image.jpg", std::string(kJpegType), std::move(encoded.jpeg));
    co_return co_await send_upload(*s.api, kImageTarget, std::move(token), std::move(part),
                                   std::string(kJpegType), size);
  });

  t.async("community_video_upload", [](Call& c) -> awaitable<json::value> {
    States s(c);
    // Checked and decoded off the runtime's threads: up to 50 MB of Base64.
    auto decode = [data_url = c.text("videoDataUrl")]() mutable {
      return decode_video_data_url(std::move(data_url));
    };
    auto video = co_await run_blocking(decode);
    auto token = co_await s.account.access_token();
    const std::uint64_t size = video.bytes.size();
    auto part = file_part("video", "community-post-video." + video.extension, video.mime_type, std::move(video.bytes));
    co_return co_await send_upload(*s.api, kVideoTarget, std::move(token), std::move(part),
                                   std::move(video.mime_type), size);
  });
}

}  // namespace vq::community
