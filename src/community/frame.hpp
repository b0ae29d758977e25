#pragma once
// The community request frame. Every community command reaches the back end
// through the six request functions here and checks and cleans its arguments
// with the input functions beside them. A failure is thrown as vq::Error
// whose text goes to the user interface unchanged.
//
// The reply reading is the common one (api_send) with the 300-character
// detail of format_api_error_detail: a 2xx body is one JSON document, or
// "응답 파싱 실패: " (or JSON null where the caller asks for it); any other
// status is action + " 실패 (HTTP " + status + ")" + detail.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/pictures.hpp"
#include "api/client.hpp"
#include "app/account.hpp"
#include "auth/service.hpp"
#include "util/url.hpp"

namespace vq::community {

inline constexpr std::string_view kCommunityUrlInvalid = "백엔드 URL 설정이 올바르지 않습니다";
inline constexpr std::string_view kCommunityIdInvalidSuffix = " 형식이 올바르지 않습니다";
inline constexpr std::string_view kBoardUnsupported = "지원하지 않는 게시판입니다";
inline constexpr std::string_view kLocaleUnsupported = "지원하지 않는 언어: ";

inline constexpr std::chrono::seconds kCommunityReadTimeout{20};
inline constexpr std::chrono::seconds kCommunityWriteTimeout{30};

// ---- Requests ---------------------------------------------------------------

// base_url + path parsed as an absolute URL and serialised; throws
// kCommunityUrlInvalid when the two do not form one.
std::string build_community_url(const api::ApiClient& api, std::string_view path);

// The bearer token is always the command's account's: a token of a session
// begun since is never sent.

// GET with the bearer token (required: the sign-in text is thrown and nothing
// is sent); the URL is built before the token is taken. 20 s.
awaitable<json::value> community_get_json(const api::ApiClient& api, const AccountHandle& account, std::string path,
                                          url::QueryPairs query, std::string action);
// GET with the bearer token when one is available, else anonymous; a 401 or
// 403 to the signed request is answered by one anonymous retry. 20 s each.
awaitable<json::value> community_get_with_locale(const api::ApiClient& api, const AccountHandle& account, std::string path,
                                                 url::QueryPairs query, std::string action);
// GET without a token. 20 s.
awaitable<json::value> community_get_comments(const api::ApiClient& api, std::string path, url::QueryPairs query,
                                              std::string action);
// POST of a JSON body with the bearer token (taken before the URL is built)
// and the caller's time-out. `empty` says whether an empty 2xx is JSON null
// (an action such as a like or a report) or the parse failure (a create or a
// translation, whose reply is the result).
awaitable<json::value> community_post_json(const api::ApiClient& api, const AccountHandle& account, std::string path,
                                           json::value body, std::chrono::milliseconds timeout, std::string action,
                                           api::EmptyAnswer empty);
// PATCH of a JSON body with the bearer token; an empty 2xx is JSON null. 30 s.
awaitable<json::value> community_patch_json(const api::ApiClient& api, const AccountHandle& account, std::string path,
                                            json::value body, std::string action);
// DELETE with the bearer token; an empty 2xx is JSON null. 30 s.
awaitable<json::value> community_delete_request(const api::ApiClient& api, const AccountHandle& account, std::string path,
                                                std::string action);

// ---- Input functions --------------------------------------------------------

// The trimmed id, 1 to 80 ASCII letters, digits, "-" and "_"; otherwise
// throws label + " 형식이 올바르지 않습니다".
std::string validate_community_id(std::string_view value, std::string_view label);
// CR LF and CR made LF, every other control character dropped, cut after
// `max` characters (scalar values), then trimmed. Never fails.
std::string sanitize_community_text(std::string_view text, std::size_t max);
// Trimmed and ASCII lower-cased, one of free, jobs, autocad, rhino, sketchup
// and revit; otherwise throws kBoardUnsupported.
std::string normalize_board_id(std::string_view text);
// Absent or blank: no locale. Trimmed "ko", "en" or "zh": that locale.
// Otherwise throws "지원하지 않는 언어: " + the trimmed value.
std::optional<std::string> parse_optional_locale(const std::optional<std::string>& value);
// Trimmed "ko", "en" or "zh"; anything else (blank included) throws as above.
std::string normalize_translation_locale(std::string_view value);
// A text that begins with "/" but not "//" gets `base` in front of it; any
// other text is returned as it is.
std::string resolve_backend_relative_url(std::string_view url, std::string_view base);
// The string members imageUrl, fileUrl and linkUrl of a post object, and the
// string url of every object in its attachments array, made absolute.
void resolve_post_media_urls(json::value& post, std::string_view base);
// Posts as the page gets them: their media made absolute, then each picture
// (imageUrl, the url of every attachment of type "image") that is a text
// made the core's picture reference for `account` when the page may draw it,
// else its kept reference; any other picture value is set to null. The posts
// and their other media stay.
awaitable<void> prepare_posts_for_page(std::vector<json::value*> posts, std::string_view base,
                                       pictures::PictureService& pictures, const Account& account);

// A stored picture the page may not draw is still the post's: the page gets a
// kept reference, which it never draws and an edit gives back for the value
// as stored.
inline constexpr std::string_view kKeptRefPrefix = "vqkeep:";
// The kept reference of a picture value as the page's post carries it.
std::string kept_reference(std::string_view picture);
// Whether a value is a picture reference or a kept reference, exactly.
bool is_page_reference(std::string_view value);
// The pictures of a post as the back end stores them (imageUrl and the url of
// every image attachment, untouched), by each reference the page may hold
// for one of them.
std::unordered_map<std::string, std::string> stored_pictures_by_reference(const json::value& post,
                                                                          std::string_view base);

}  // namespace vq::community
