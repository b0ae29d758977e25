/*
 * Checks pictures given as base64 data URLs and downloads pictures that a note names by artifact
 * id. Both ways end in check_note_image_bytes, which holds size, leading bytes and pixel count
 * against the claimed media type; load_note_image then returns the text it was given, while
 * fetch_note_image builds a new data URL from the bytes received. The decoding and encoding in the
 * two coroutines run through run_blocking, and failed checks travel back as values.
 * hydrate_note_images runs three workers over one shared Hydration, where an atomic counter hands
 * out the notes, and a failed picture marks its note instead of ending the list.
 */
#include "canvas/note_image.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "api/send_mode.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/image.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vq::canvas {

namespace {

constexpr std::string_view kDataUrlStart = "data:image/";
constexpr std::string_view kBase64Mark = ";base64,";
constexpr std::string_view kDownloadFailure = "메모 이미지 다운로드 실패: ";
constexpr std::string_view kDownloadLabel = "메모 이미지";
constexpr std::string_view kDefaultContentType = "application/octet-stream";

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

// Takes `jpg` as an alias, so `JPG` gives `image/jpeg`. The views point at literals and stay valid
// for good. Nothing is thrown here because the two callers report an unknown subtype with
// different texts.
std::optional<std::string_view> media_type_of(std::string_view subtype) {
  if (text::iequals_ascii(subtype, "png")) return "image/png";
  if (text::iequals_ascii(subtype, "jpg") || text::iequals_ascii(subtype, "jpeg")) return "image/jpeg";
  if (text::iequals_ascii(subtype, "webp")) return "image/webp";
  return std::nullopt;
}

// Compares the leading bytes with the format's signature. For WebP the tag stands at offset 8,
// after `RIFF` and a four-byte length that is not looked at, hence the need for 12 bytes.
bool begins_as(std::string_view media_type, std::string_view b) {
  if (media_type == "image/png") return b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
  if (media_type == "image/jpeg") return b.starts_with("\xFF\xD8\xFF");
  if (media_type == "image/webp") return b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP";
  return false;
}

}  // namespace

std::string_view note_image_media_type(std::string_view subtype) {
  auto media = media_type_of(subtype);
  if (!media) fail(kNoteImageBadFormat);
  return *media;
}

void check_note_image_bytes(std::string_view media_type, std::string_view bytes) {
  // An empty picture gets the same text as an oversized one.
  if (bytes.empty() || bytes.size() > kNoteImageMaxBytes) fail(kNoteImageTooLarge);
  // The signature is held against the claimed type first, so JPEG bytes labelled `image/png` are a
  // mismatch even when the picture itself can be read.
  if (!begins_as(media_type, bytes)) fail(kNoteImageMismatch);
  switch (image::check_picture(bytes)) {
    case image::PictureCheck::fits: return;
    case image::PictureCheck::unreadable: fail(kNoteImageMismatch);
    case image::PictureCheck::too_large: fail(kNoteImageTooManyPixels);
  }
}

std::optional<std::string> load_note_image(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string s = std::move(*text);
  const std::string_view trimmed = text::trim(s);
  if (trimmed.empty()) return std::nullopt;
  // Measured before decoding, which bounds the decoder's input. The largest picture let through,
  // 5,900,000 bytes, takes 7,866,668 base64 characters and a prefix of at most 23, so it fits
  // under the limit of 8,000,000.
  if (trimmed.size() > kNoteImageMaxDataUrl) fail(kNoteImageTooLarge);
  if (!trimmed.starts_with(kDataUrlStart)) fail(kNoteImageNotDataUrl);
  const std::string_view rest = trimmed.substr(kDataUrlStart.size());
  const std::size_t mark = rest.find(kBase64Mark);
  if (mark == std::string_view::npos) fail(kNoteImageNotBase64);
  // What stands between `data:image/` and the first `;base64,` must be the bare subtype:
  // `png;charset=x` is refused as a bad format.
  const std::string_view media_type = note_image_media_type(rest.substr(0, mark));
  {
    // The decoded copy lives only for the check.
    const auto bytes = base64::decode(text::trim(rest.substr(mark + kBase64Mark.size())));
    if (!bytes) fail(kNoteImageUndecodable);
    check_note_image_bytes(media_type, *bytes);
  }
  // Trimmed in place: the text itself is returned, not a copy of it.
  const std::size_t start = static_cast<std::size_t>(trimmed.data() - s.data());
  // The tail is cut first, then the head. `trimmed` points into this string and must not be read
  // after this line. With two blanks before a text of 50, the string is cut to 52 and then loses
  // 2.
  s.resize(start + trimmed.size());
  if (start) s.erase(0, start);
  return s;
}

std::optional<std::string> note_image_or_none(std::optional<std::string> text) {
  try {
    return load_note_image(std::move(text));
  } catch (const Error&) {
    return std::nullopt;
  }
}

awaitable<std::optional<std::string>> load_note_image_off_runtime(std::optional<std::string> text) {
  struct Outcome {
    std::optional<std::string> data_url;
    std::optional<std::string> error;
  };
  // A failed check is caught inside the task and handed back as text, so an Error that comes out
  // of run_blocking itself can be told apart and reported as kNoteImageTaskFailed.
  auto job = [text = std::move(text)]() mutable -> Outcome {
    try {
      return {load_note_image(std::move(text)), std::nullopt};
    } catch (const Error& e) {
      return {std::nullopt, e.what()};
    }
  };
  Outcome outcome;
  try {
    outcome = co_await run_blocking(job);
  } catch (const Error&) {
    fail(kNoteImageTaskFailed);
  }
  if (outcome.error) throw Error(std::move(*outcome.error));
  co_return std::move(outcome.data_url);
}

std::string encode_note_image_data_url(std::string_view content_type, std::string_view bytes) {
  // Parameters after `;` are dropped: `image/PNG; q=1` is read as `image/PNG`. Without a `;`, find
  // gives npos and the whole value stays.
  const std::string_view type = text::trim(content_type.substr(0, content_type.find(';')));
  constexpr std::string_view kImage = "image/";
  if (!type.starts_with(kImage) || type.size() == kImage.size()) fail(kNoteImageBadResponseType);
  const auto media_type = media_type_of(type.substr(kImage.size()));
  if (!media_type) fail(kNoteImageBadResponseType);
  check_note_image_bytes(*media_type, bytes);
  std::string out;
  // 5 is the length of `data:`. Base64 writes 4 characters for each started group of 3 bytes: 10
  // bytes give (10 + 2) / 3 * 4 = 16.
  out.reserve(5 + media_type->size() + kBase64Mark.size() + (bytes.size() + 2) / 3 * 4);
  out.append("data:").append(*media_type).append(kBase64Mark);
  base64::encode_append(out, bytes);
  return out;
}

awaitable<std::string> fetch_note_image(const api::ApiClient& api, std::string token, std::string artifact_id) {
  if (!api::is_valid_project_id(artifact_id)) fail(kNoteImageBadId);
  // Filled on the transfer thread; read here once the transfer has ended.
  struct Sink {
    std::string bytes;
    std::string content_type;
    bool over = false;
  };
  // Shared by the two callbacks, the encoding task and this coroutine, so the buffer lives as long
  // as whichever of them ends last.
  auto sink = std::make_shared<Sink>();
  api::HttpRequest req;
  req.url = api.url("/send-mode/notify-images/" + artifact_id + "/download");
  req.bearer = std::move(token);
  req.timeout = kNoteImageTimeout;
  req.accept_head = [sink](long status, const api::Headers& headers) {
    if (status < 200 || status > 299) return true;  // the error body is kept for its detail
    std::optional<std::string> header;
    for (auto& [name, value] : headers)
      if (name == "content-type") {
        header = value;
        break;
      }
    auto media = api::header_media_type(header);
    // Without a usable type the default stands in, and encode_note_image_data_url later refuses it
    // because it does not begin with `image/`.
    sink->content_type = media && !media->empty() ? std::move(*media) : std::string(kDefaultContentType);
    const auto length = api::declared_body_length(headers);
    // A declared length over the limit is turned down here, before any body is stored. The test
    // also bounds the reserve below, which takes its size from the header.
    if (length && *length > kNoteImageMaxDownload) {
      sink->over = true;
      return false;
    }
    if (length) sink->bytes.reserve(static_cast<std::size_t>(*length));
    return true;
  };
  req.on_chunk = [sink](std::string_view piece) {
    // The stored size never passes the limit, so the subtraction cannot wrap. With 6,291,000 bytes
    // stored, a piece of 456 fits and one of 457 sets `over`. This also covers answers that
    // declare no length or a wrong one.
    if (piece.size() > kNoteImageMaxDownload - sink->bytes.size()) {
      sink->over = true;
      return false;
    }
    sink->bytes.append(piece);
    return true;
  };

  api::HttpResult r = co_await api.http->send(std::move(req));
  // Looked at before the result, so that a transfer refused for its size is reported as such,
  // whatever error the result carries.
  if (sink->over)
    throw Error(fmt::format("{} 응답이 허용 크기 {}바이트를 초과했습니다", kDownloadLabel, kNoteImageMaxDownload));
  if (!r.got_head) throw Error(std::string(kDownloadFailure) + r.error);
  const long status = r.response.status;
  if (status < 200 || status > 299)
    throw Error(fmt::format("메모 이미지 다운로드 실패 (HTTP {}){}", status,
                            api::api_error_detail(r.ok() ? std::string_view(r.response.body) : std::string_view())));
  // The head was a success but the transfer still failed; what has arrived so far must not reach
  // the encoder.
  if (!r.ok()) throw Error(fmt::format("{} 스트림 오류: {}", kDownloadLabel, r.error));

  auto job = [sink]() -> std::pair<bool, std::string> {
    try {
      return {true, encode_note_image_data_url(sink->content_type, sink->bytes)};
    } catch (const Error& e) {
      return {false, e.what()};
    }
  };
  std::pair<bool, std::string> converted;
  try {
    converted = co_await run_blocking(job);
  } catch (const Error&) {
    fail(kNoteImageTaskFailed);
  }
  if (!converted.first) throw Error(std::move(converted.second));
  co_return std::move(converted.second);
}

KnownImageIds read_known_image_ids(const std::optional<std::vector<std::string>>& ids) {
  KnownImageIds known;
  if (!ids) return known;
  // Counted before duplicates collapse in the set: 101 copies of one id are refused.
  if (ids->size() > kMaxKnownImageIds) fail(kTooManyKnownImageIds);
  for (const std::string& id : *ids) {
    if (!api::is_valid_project_id(id)) fail(kNoteImageBadId);
    known.insert(id);
  }
  return known;
}

namespace {

// State shared by the workers of one hydrate_note_images call. `known` and `api` are references,
// so the caller's objects must outlive the awaited work. `notes` must not grow or shrink
// meanwhile, since workers hold references to its elements across a download.
struct Hydration {
  std::vector<WorkshareNote> notes;
  const KnownImageIds& known;
  const api::ApiClient& api;
  std::string token;
  std::atomic<std::size_t> next{0};
};

// Takes the next note in answer order until none is left.
awaitable<void> hydrate_worker(Hydration& h) {
  for (;;) {
    // An index goes to a single worker, so no two fill the same note. With 5 notes, the indexes 5,
    // 6 and 7 are what end the three workers.
    const std::size_t i = h.next.fetch_add(1);
    if (i >= h.notes.size()) co_return;
    WorkshareNote& note = h.notes[i];
    if (note.image_data_url || !note.image_artifact_id || h.known.contains(*note.image_artifact_id)) continue;
    std::string error;
    // Caught per note, so one failed download leaves the worker free to take the next note.
    try {
      note.image_data_url = co_await fetch_note_image(h.api, h.token, *note.image_artifact_id);
    } catch (const Error& e) {
      error = e.what();
    }
    if (!note.image_data_url) {
      // The id may be one the path check refused: no line ends of its own.
      log::line(fmt::format("[workshare] notify image hydration failed ({}): {}",
                            text::strip_controls(*note.image_artifact_id), error));
      note.image_load_failed = true;
    }
  }
}

}  // namespace

awaitable<std::vector<WorkshareNote>> hydrate_note_images(std::vector<WorkshareNote> notes, const KnownImageIds& known,
                                                         const api::ApiClient& api, std::string token) {
  using namespace asio::experimental::awaitable_operators;
  static_assert(kNoteImageDownloadsInFlight == 3, "one worker per download in flight");
  Hydration h{std::move(notes), known, api, std::move(token)};
  // Resumes once all three workers have returned, after which the notes can be moved out. The
  // number of operands has to match kNoteImageDownloadsInFlight, which the assertion above ties to
  // 3.
  co_await (hydrate_worker(h) && hydrate_worker(h) && hydrate_worker(h));
  co_return std::move(h.notes);
}

}  // namespace vq::canvas
