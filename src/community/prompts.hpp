#pragma once
// The shared-prompt gallery: list pages (first pages kept in studio.db for
// offline display), prompt submission with a JPEG thumbnail, and prompt
// translation. A failed check is thrown as vq::Error whose text goes to the
// user interface unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/db.hpp"
#include "app/dispatcher.hpp"
#include "util/json.hpp"

namespace vq::community {

inline constexpr std::string_view kPromptSortUnsupported = "지원하지 않는 정렬: ";
inline constexpr std::string_view kPromptCategoryUnsupported = "지원하지 않는 카테고리: ";
inline constexpr std::string_view kPromptListAction = "커뮤니티 프롬프트 조회";
inline constexpr std::string_view kPromptShareAction = "커뮤니티 공유";
inline constexpr std::string_view kPromptTranslateAction = "커뮤니티 프롬프트 번역";
inline constexpr std::string_view kPromptTitleInvalid = "제목은 1~120자여야 합니다";
inline constexpr std::string_view kPromptDescriptionTooLong = "설명은 2000자 이하여야 합니다";
inline constexpr std::string_view kPromptContentInvalid = "내용은 1~10000자여야 합니다";
inline constexpr std::string_view kPromptSubcategoryInvalid = "하위 카테고리 형식이 올바르지 않습니다";

inline constexpr std::uint32_t kPromptPageDefault = 24;
inline constexpr std::uint32_t kPromptPageMax = 60;
inline constexpr std::size_t kPromptSearchMax = 200;
inline constexpr std::size_t kPromptTagsMax = 10;
inline constexpr std::size_t kPromptTagLengthMax = 30;

// The list arguments after their checks.
struct PromptQuery {
  std::uint32_t limit = kPromptPageDefault;
  std::uint32_t offset = 0;
  std::string sort = "latest";
  std::optional<std::string> search;
  std::string category = "rendering";
  std::optional<std::string> locale;
};

// Checks in the order limit, offset, sort, search, category, locale.
PromptQuery read_prompt_query(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset,
                              const std::optional<std::string>& sort, const std::optional<std::string>& search,
                              const std::optional<std::string>& category, const std::optional<std::string>& locale);
// category|sort|search|limit|locale, "ko" standing for no locale. The offset
// is left out: a key names the first page of its combination.
std::string prompts_cache_key(const PromptQuery& q);
// "/community-prompts?" and the query keys in the back end's order.
std::string prompts_list_path(const PromptQuery& q);
// Every item's "imageUrl" and "user"."avatarUrl" that begin with "/" (also
// "//") get `base` in front; a reply of any other shape is left alone.
void resolve_prompt_media_urls(json::value& reply, std::string_view base);

// The first page the account fetched last, nothing when there is
// no row of it: each account's pages are its own. Runs on a blocking thread
// under the database mutex.
std::optional<std::string> read_prompts_cache(AccountRows& rows, const std::string& key);
void upsert_prompts_cache(AccountRows& rows, const std::string& key, const std::string& payload,
                          const std::string& fetched_at);

// Trimmed, "," made a space, cut to 30 characters; blanks dropped; at most
// `limit` kept.
std::vector<std::string> normalize_prompt_tags(const std::vector<std::string>& tags, std::size_t limit);

// community_prompts_list, community_prompt_submit, community_prompt_translate.
void register_prompt_commands(CommandTable& t);

}  // namespace vq::community
