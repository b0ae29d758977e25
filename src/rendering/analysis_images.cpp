/*
 * Turns pictures into data URLs small enough for prompt analysis. Reference images arrive as data
 * URLs and attachments as file paths; both are decoded to a fitted raster and sent down a ladder
 * of sizes and JPEG qualities until a copy meets the limits. A bad reference image throws, whereas
 * a bad attachment is listed as rejected and the loop goes on to the next path. Encoded input is
 * released as soon as it is decoded, before the JPEG copies are made.
 */
#include "rendering/analysis_images.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include "util/crypto.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vq::rendering {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kFallbackName = "attached-file";

// 8-bit RGB or RGBA: what the resize and the JPEG encoder take as they are.
// An opaque image keeps three channels, which gives the same copy as RGBA.
image::Image analysis_raster(image::Image img) {
  if (img.depth == 8 && (img.channels == 3 || img.channels == 4)) return img;
  return img.has_alpha() ? image::to_rgba8(img) : image::to_rgb8(img);
}

// Scales one side and keeps it at 1 or more, so a very thin picture does not lose a side: with f =
// 0.25, 4000 x 1 becomes 1000 x 1, although 0.25 rounds to 0.
std::uint32_t scaled_side(std::uint32_t v, float f) {
  return static_cast<std::uint32_t>(std::max(1.0f, std::round(static_cast<float>(v) * f)));
}

std::optional<std::string_view> mime_for_extension(std::string_view ext) {
  const std::string e = text::ascii_lower(ext);
  if (e == "png") return "image/png";
  if (e == "jpg" || e == "jpeg" || e == "jfif") return "image/jpeg";
  if (e == "webp") return "image/webp";
  if (e == "gif") return "image/gif";
  if (e == "bmp") return "image/bmp";
  return std::nullopt;
}

// The last component of a path (trailing separators ignored); nothing for
// a root, ".", ".." or an empty path.
std::optional<std::string> last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto name = stdfs::path(std::string(path)).filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// The name is trimmed after the cut, as cutting can leave a blank at the end. A name that is
// missing, not UTF-8 or empty after cleaning becomes the fallback.
std::string display_name(const std::optional<std::string>& component) {
  if (!component || !text::is_valid_utf8(*component)) return kFallbackName;
  const std::string cleaned = text::strip_controls(*component);
  std::string name(text::trim(text::cut_scalars(cleaned, kMaxAttachmentNameChars)));
  return name.empty() ? kFallbackName : name;
}

// The text after the last dot: "a.tar.PNG" gives "PNG", while ".png" has no extension because its
// only dot comes first. The result is a view into `component`, which must outlive it.
std::optional<std::string_view> extension_of(const std::optional<std::string>& component) {
  if (!component || *component == "..") return std::nullopt;
  const auto dot = component->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return std::string_view(*component).substr(dot + 1);
}

}  // namespace

std::optional<image::Image> analysis_picture(std::string_view bytes, std::string* fault) {
  auto img = image::decode_fitted(bytes, kAttachmentLongSide, fault);
  if (!img) return std::nullopt;
  return analysis_raster(std::move(*img));
}

std::string downsize_for_prompt_analysis(const image::Image& img) {
  const std::uint32_t longer = std::max(img.width, img.height);
  // Every step starts again from the full raster, so losses from earlier steps do not add up.
  for (const AnalysisStep& step : kAnalysisLadder) {
    std::optional<std::string> jpeg;
    // Pictures are shrunk but not enlarged. For 2000 x 1000 and a side of 1000, f is 0.5 and the
    // copy is 1000 x 500; a picture that already fits is encoded at its own size with the step's
    // quality. The test also means `longer` is above zero when it divides.
    if (step.side < longer) {
      const float f = static_cast<float>(step.side) / static_cast<float>(longer);
      jpeg = image::encode_jpeg(image::resize_triangle(img, scaled_side(img.width, f), scaled_side(img.height, f)),
                                step.quality);
    } else {
      jpeg = image::encode_jpeg(img, step.quality);
    }
    // An encoder failure ends the search at once; only a result that is too large moves on to the
    // next step.
    if (!jpeg) throw Error("JPEG 인코딩 실패: 인코더가 이미지를 압축하지 못했습니다");
    // The byte limit is tested first, which saves the base64 work for a JPEG that is too large.
    // The URL has its own limit because base64 writes 4 characters for 3 bytes: 300 bytes become
    // 400 characters plus the 23 of the prefix.
    if (jpeg->size() > kMaxAnalysisJpegBytes) continue;
    std::string url = "data:image/jpeg;base64,";
    base64::encode_append(url, *jpeg);
    if (url.size() <= kMaxAnalysisDataUrlChars) return url;
  }
  throw Error("이미지를 프롬프트 분석용 크기로 줄일 수 없습니다");
}

std::string decode_reference_image(std::string_view data_url, std::string_view label) {
  const std::string_view trimmed = text::trim(data_url);
  const std::string name(label);
  if (trimmed.empty()) throw Error(name + " 이미지가 비어 있습니다");
  // Tested before decoding, so oversized text costs no further memory.
  if (trimmed.size() > kMaxReferenceDataUrlBytes) throw Error(name + " 이미지가 너무 큽니다");
  const auto marker = trimmed.find("base64,");
  if (trimmed.size() < 11 || !trimmed.starts_with("data:image/") || marker == std::string_view::npos)
    throw Error(name + " 이미지는 data:image URL이어야 합니다");
  std::string fault;
  // The payload starts 7 characters after the marker, the length of "base64,". In
  // "data:image/png;base64,..." the marker is at 15 and the payload at 22.
  auto bytes = base64::decode_checked(trimmed.substr(marker + 7), &fault);
  if (!bytes) throw Error(name + " 이미지 디코드 실패: " + fault);
  // Input within both limits is returned in its own format, trimmed but not re-encoded; the
  // picture itself is not decoded on this path.
  if (trimmed.size() <= kMaxAnalysisDataUrlChars && bytes->size() <= kMaxAnalysisJpegBytes)
    return std::string(trimmed);
  auto img = analysis_picture(*bytes, &fault);
  bytes.reset();
  if (!img) throw Error(name + " 이미지 로드 실패: " + fault);
  return downsize_for_prompt_analysis(*img);
}

json::object read_prompt_attachments(const std::vector<std::string>& paths) {
  json::array attachments;
  json::array rejected;
  for (const std::string& raw : paths) {
    // Only accepted pictures count towards the maximum, so rejected paths use up no place. Once it
    // is reached, one text stands for all remaining paths and they are not looked at.
    if (attachments.size() >= kMaxPromptAttachments) {
      rejected.emplace_back("첨부는 최대 8개까지 가능합니다");
      break;
    }
    const std::string_view path = text::trim(raw);
    if (path.empty()) {
      rejected.emplace_back("첨부 경로가 비어 있습니다");
      continue;
    }
    const auto component = last_component(path);
    const std::string name = display_name(component);
    auto refuse = [&](std::string_view why) { rejected.emplace_back(name + ": " + std::string(why)); };

    // The extension alone decides whether the type is supported, before the disk is touched;
    // whether the content is a picture shows later, when it is decoded.
    const auto ext = extension_of(component);
    const auto mime = ext ? mime_for_extension(*ext) : std::nullopt;
    if (!mime) {
      refuse("지원하지 않는 파일 형식입니다");
      continue;
    }
    const stdfs::path file{std::string(path)};
    std::error_code ec;
    // The status follows symbolic links, so a link to a regular file is accepted.
    const auto status = stdfs::status(file, ec);
    if (ec) {
      refuse("첨부를 읽지 못했습니다");
      continue;
    }
    if (!stdfs::is_regular_file(status)) {
      refuse("파일만 첨부할 수 있습니다");
      continue;
    }
    const std::uintmax_t size = stdfs::file_size(file, ec);
    if (ec) {
      refuse("첨부를 읽지 못했습니다");
      continue;
    }
    // Refuses a large file by its size on disk, before any of it is read.
    if (size > kMaxAttachmentFileBytes) {
      refuse("파일이 너무 큽니다");
      continue;
    }
    // Capped, so a file that grew after the size check is still refused.
    auto bytes = fs::read_file_capped(file, kMaxAttachmentFileBytes);
    if (!bytes) {
      refuse("첨부를 읽지 못했습니다");
      continue;
    }
    if (bytes->size() > kMaxAttachmentFileBytes) {
      refuse("파일이 너무 큽니다");
      continue;
    }
    std::string fault;
    auto img = analysis_picture(*bytes, &fault);
    bytes.reset();
    if (!img) {
      refuse(image::refusal_text(fault, "이미지를 읽지 못했습니다"));
      continue;
    }
    std::string url;
    try {
      url = downsize_for_prompt_analysis(*img);
    } catch (const Error& e) {
      rejected.emplace_back(e.what());
      continue;
    }
    json::object att;
    att["id"] = "att-" + crypto::uuid_v4();
    att["name"] = name;
    // Type and size describe the file that was picked, while `dataUrl` holds the JPEG copy made
    // from it; the two need not agree.
    att["mimeType"] = *mime;
    att["size"] = static_cast<std::uint64_t>(size);
    att["kind"] = "image";
    att["dataUrl"] = std::move(url);
    attachments.emplace_back(std::move(att));
  }
  json::object out;
  out["attachments"] = std::move(attachments);
  out["rejected"] = std::move(rejected);
  return out;
}

}  // namespace vq::rendering
