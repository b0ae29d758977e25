#pragma once
// Bounded analysis copies of the images that go with a render prompt: files
// the user picked, and data URLs the screen already holds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/image.hpp"
#include "util/json.hpp"

namespace vq::rendering {

inline constexpr std::size_t kMaxPromptAttachments = 8;
inline constexpr std::uint64_t kMaxAttachmentFileBytes = 52'428'800;
inline constexpr std::size_t kMaxAttachmentNameChars = 160;
inline constexpr std::uint32_t kAttachmentLongSide = 2048;
inline constexpr std::size_t kMaxAnalysisJpegBytes = 10'485'760;
inline constexpr std::size_t kMaxAnalysisDataUrlChars = 14'680'064;
inline constexpr std::size_t kMaxReferenceDataUrlBytes = 52'428'800;

struct AnalysisStep {
  std::uint32_t side;
  int quality;
};
inline constexpr AnalysisStep kAnalysisLadder[] = {{2048, 88}, {1600, 84}, {1280, 82}};

// The picture in `bytes` decoded fitted into a 2048 square (image::decode_fitted,
// so never held whole) and made 8-bit RGB, or RGBA when it has alpha.
// Nothing, with the reason in `fault`, when it cannot be decoded.
std::optional<image::Image> analysis_picture(std::string_view bytes, std::string* fault);

// The first ladder step whose JPEG (alpha dropped, colours kept) fits the
// byte and character bounds, as a JPEG data URL; every step starts from `img`.
// Throws vq::Error with "JPEG 인코딩 실패: …" or the too-large text.
std::string downsize_for_prompt_analysis(const image::Image& img);

// A data URL within the pass-through limits comes back trimmed and unchanged
// (never decoded as an image); a larger one as a JPEG analysis copy. Throws
// vq::Error with texts that begin with `label`, or a ladder text.
std::string decode_reference_image(std::string_view data_url, std::string_view label);

// {attachments, rejected} for picked files: at most eight attachments, one
// rejection text per refused path. Blocking.
json::object read_prompt_attachments(const std::vector<std::string>& paths);

}  // namespace vq::rendering
