#pragma once
// Writing and editing board posts: the field checks of a post draft and the
// two commands that send it. Every check is a plain function; a failure is
// thrown as vq::Error whose text goes to the user interface unchanged.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "util/json.hpp"

namespace vq::community {

inline constexpr std::size_t kMaxPostTitleLength = 120;
inline constexpr std::size_t kMaxPostBodyLength = 20000;
inline constexpr std::size_t kMaxPostTags = 8;
inline constexpr std::size_t kMaxPostTagLength = 24;
inline constexpr std::size_t kMaxShareSourceLength = 32;
inline constexpr std::size_t kMaxPostAttachments = 30;
inline constexpr std::size_t kMaxAttachmentLabelLength = 120;
inline constexpr std::size_t kMaxAttachmentMimeLength = 120;
inline constexpr std::int64_t kMaxAttachmentBytes = 52'428'800;

inline constexpr std::string_view kTitleTooShort = "제목은 2자 이상 입력해 주세요";
inline constexpr std::string_view kShareTypeUnsupported = "지원하지 않는 공유 유형입니다";
inline constexpr std::string_view kShareSourceLabel = "공유 출처";
inline constexpr std::string_view kShareSourceIdLabel = "공유 원본 ID";
inline constexpr std::string_view kAttachmentPathRefused = "첨부 URL 경로는 허용되지 않습니다";
inline constexpr std::string_view kAttachmentUrlMalformed = "첨부 URL 형식이 올바르지 않습니다";
inline constexpr std::string_view kAttachmentUrlNotHttps = "첨부 URL은 인증 정보가 없는 https 주소만 허용됩니다";
inline constexpr std::string_view kAttachmentHostRefused = "첨부 URL의 호스트는 허용되지 않습니다";
inline constexpr std::string_view kAttachmentNotObject = "첨부 항목 형식이 올바르지 않습니다";
inline constexpr std::string_view kAttachmentTypeMissing = "첨부 유형이 필요합니다";
inline constexpr std::string_view kAttachmentTypeUnsupported = "지원하지 않는 첨부 유형입니다";
inline constexpr std::string_view kAttachmentUrlMissing = "첨부 URL이 필요합니다";
inline constexpr std::string_view kAttachmentMimeMalformed = "첨부 MIME 형식이 올바르지 않습니다";
inline constexpr std::string_view kAttachmentImageMime = "이미지 첨부는 image MIME만 허용됩니다";
inline constexpr std::string_view kAttachmentSizeMalformed = "첨부 파일 크기 형식이 올바르지 않습니다";
inline constexpr std::string_view kAttachmentSizeTooLarge = "첨부 파일 크기는 50MB 이하여야 합니다";
inline constexpr std::string_view kPictureReferenceUnknown =
    "게시글의 이미지를 확인하지 못했습니다. 게시글을 다시 열어 수정해 주세요";

// Cleaned by sanitize_community_text to 120 characters; fewer than 2 left
// throws kTitleTooShort.
std::string validate_post_title(std::string_view title);
// Trimmed, leading "#" off, only letters, digits, "-" and "_" kept, cut to 24;
// empty tags and exact repeats skipped; at most 8.
std::vector<std::string> normalize_post_tags(const std::optional<std::vector<std::string>>& tags);
// The CAD category sent for a text of the table; nothing for any other.
std::optional<std::string> normalize_cad_category(const std::optional<std::string>& value);
// "general" when absent or blank; else exactly general, rendering_prompt or
// modeling_asset after trimming, or kShareTypeUnsupported.
std::string validate_share_type(const std::optional<std::string>& value);
// Nothing when absent or blank; else ASCII lower-cased letters, digits, "-"
// and "_" (at most 32); nothing kept throws "공유 출처 형식이 올바르지 않습니다".
std::optional<std::string> validate_share_source(const std::optional<std::string>& value);
// Nothing when absent or blank; else the https URL in the parser's own
// serialisation, after the raw-text, scheme, host and path checks.
std::optional<std::string> validate_attachment_url(const std::optional<std::string>& value);
// Loopback, private and link-local hosts by their text. An IPv6 host is also
// judged by its address (all of fe80::/10, an embedded IPv4 by the IPv4
// rules) and an IPv4 host in 0.0.0.0/8 is refused.
bool is_private_or_local_host(std::string_view host);
// The checked attachment list: the given entries, then the image, file and
// link addresses as entries; type:URL repeats dropped, at most 30 kept.
json::array parse_post_attachments(const std::optional<json::array>& attachments,
                                   const std::optional<std::string>& image_url,
                                   const std::optional<std::string>& file_url,
                                   const std::optional<std::string>& link_url);

// community_post_create and community_post_update.
void register_post_commands(CommandTable& t);

}  // namespace vq::community
