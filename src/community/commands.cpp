/*
 * Registers the community commands on the command table. A handler reads its arguments from the
 * call, checks and cleans them, builds a path with a query or JSON body, and awaits one of the
 * request functions of community/frame.hpp, whose reply it returns. The checks throw before a
 * request starts, so a refused argument costs no network traffic. Feed and single-post replies
 * take one more step: their pictures are replaced in place by page references before the reply is
 * returned. Ids are joined into paths unescaped, so they have to pass validate_community_id first.
 */
#include "community/commands.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "community/frame.hpp"
#include "community/posts.hpp"
#include "community/prompt_images.hpp"
#include "community/prompts.hpp"
#include "community/states.hpp"
#include "community/uploads.hpp"
#include "util/text.hpp"

namespace vq::community {

namespace {

constexpr std::string_view kTabUnsupported = "지원하지 않는 탭입니다";
constexpr std::string_view kSortUnsupported = "지원하지 않는 정렬입니다";
constexpr std::string_view kPostIdLabel = "게시글 ID";
// The action labels open the text of a failed request: a 500 on the feed reads "커뮤니티 게시글 조회 실패
// (HTTP 500)" plus the detail.
constexpr std::string_view kListAction = "커뮤니티 게시글 조회";
constexpr std::string_view kGetAction = "커뮤니티 게시글 상세 조회";
constexpr std::string_view kTranslateAction = "커뮤니티 게시글 번역";
// A translation waits up to 180 seconds, in place of the 30 that the other writes here get from
// kCommunityWriteTimeout.
constexpr std::chrono::seconds kTranslateTimeout{180};
constexpr std::string_view kReactAction = "커뮤니티 좋아요";
constexpr std::string_view kReportAction = "커뮤니티 신고";
constexpr std::string_view kPinAction = "커뮤니티 관리자 고정";
constexpr std::string_view kAdminDeleteAction = "커뮤니티 관리자 삭제";
constexpr std::string_view kProfileGetAction = "커뮤니티 프로필 조회";
constexpr std::string_view kProfileSaveAction = "커뮤니티 프로필 저장";
constexpr std::string_view kNotificationsAction = "커뮤니티 알림 조회";
constexpr std::string_view kNotificationReadAction = "커뮤니티 알림 읽음 처리";
constexpr std::string_view kNotificationsReadAllAction = "커뮤니티 알림 모두 읽음 처리";
constexpr std::string_view kCommentsAction = "커뮤니티 댓글 조회";
constexpr std::string_view kCommentCreateAction = "커뮤니티 댓글 등록";
constexpr std::string_view kCommentDeleteAction = "커뮤니티 댓글 삭제";
constexpr std::string_view kPromptCommentsAction = "커뮤니티 프롬프트 댓글 조회";
constexpr std::string_view kPromptCommentCreateAction = "커뮤니티 프롬프트 댓글 작성";
constexpr std::string_view kProfilePath = "/community/profile/me";
constexpr std::string_view kNotificationsPath = "/community/notifications";

constexpr std::string_view kReasonUnsupported = "지원하지 않는 신고 사유입니다";
constexpr std::string_view kNicknameInvalid = "닉네임은 2~24자의 한글, 영문, 숫자, 밑줄, 하이픈만 허용됩니다";
constexpr std::string_view kCommentEmpty = "댓글 내용을 입력해 주세요";
constexpr std::string_view kCursorInvalid = "댓글 커서가 올바르지 않습니다";
constexpr std::string_view kCommentIdLabel = "댓글 ID";
constexpr std::string_view kNotificationIdLabel = "알림 ID";
constexpr std::string_view kPromptIdLabel = "프롬프트 ID";
// Compared exactly after trimming, so " spam " is taken and "Spam" is refused. The array size is
// part of the type and has to change with the list.
constexpr std::array<std::string_view, 6> kReportReasons = {"spam", "abuse", "copyright", "off_topic", "unsafe",
                                                            "other"};
// The note, nickname and comment limits count characters (scalar values), and longer text is cut.
// The cursor limit counts bytes, and a longer cursor is refused.
constexpr std::size_t kMaxNoteLength = 1000;
constexpr std::size_t kMaxNicknameLength = 24;
constexpr std::size_t kMaxCommentLength = 5000;
constexpr std::size_t kMaxCursorBytes = 400;
constexpr std::uint32_t kMaxCommentPage = 100;

constexpr std::size_t kMaxSearchLength = 80;
// The feed's page bounds: limit is held between 1 and 50 and is 30 when absent; offset stops at
// 10000.
constexpr std::uint32_t kDefaultLimit = 30;
constexpr std::uint32_t kMaxLimit = 50;
constexpr std::uint32_t kMaxOffset = 10000;

// No board filter when absent, blank or exactly "all" after trimming.
std::optional<std::string> board_filter(const std::optional<std::string>& value) {
  // "all" is matched before any lower-casing, so "ALL" goes on to normalize_board_id and is
  // refused as a board, while " Revit " becomes "revit".
  if (!value) return std::nullopt;
  auto board = text::trim(*value);
  if (board.empty() || board == "all") return std::nullopt;
  return normalize_board_id(board);
}

// Absent or blank means "realtime", and "live" is a second name for it. Other spellings, "Best"
// included, throw. The result is never empty, so the frame keeps the tab pair in the query.
std::string feed_tab(const std::optional<std::string>& value) {
  auto tab = value ? text::trim(*value) : std::string_view{};
  if (tab.empty() || tab == "realtime" || tab == "live") return "realtime";
  if (tab == "best") return "best";
  throw Error(std::string(kTabUnsupported));
}

// Absent or blank means "latest". As with the tab, matching is case-sensitive and an unknown value
// throws instead of falling back to the default.
std::string feed_sort(const std::optional<std::string>& value) {
  auto sort = value ? text::trim(*value) : std::string_view{};
  if (sort.empty() || sort == "latest") return "latest";
  if (sort == "popular" || sort == "comments") return std::string(sort);
  throw Error(std::string(kSortUnsupported));
}

// Joins the id as it is, so pass only the result of validate_community_id: a "/" or "?" in it
// would change which path is requested. Callers add suffixes such as "/reports" or put "/admin" in
// front.
std::string post_path(std::string_view id) { return "/community/posts/" + std::string(id); }

void register_feed_commands(CommandTable& t) {
  // Like the other handlers here, this coroutine lambda captures nothing: captures live in the
  // closure object, not in the coroutine frame, and could dangle after a suspension. What is
  // needed from the call is also read before the first co_await.
  t.async("community_posts_list", [](Call& c) -> awaitable<json::value> {
    States s(c);
    auto& pictures = pictures::picture_service(c.app());
    const auto& account = s.account.account();
    // All arguments are read before the first one is checked, so an error raised by reading a
    // later argument comes ahead of the refusal of an unsupported board, tab or sort.
    auto board_arg = c.opt_text("boardId");
    auto tab_arg = c.opt_text("feedTab");
    auto sort_arg = c.opt_text("sort");
    auto search_arg = c.opt_text("search");
    bool mine = c.opt_boolean("mine").value_or(false);
    auto limit_arg = c.opt_uint32("limit");
    auto offset_arg = c.opt_uint32("offset");
    auto locale_arg = c.opt_text("locale");

    auto board = board_filter(board_arg);
    auto tab = feed_tab(tab_arg);
    auto sort = feed_sort(sort_arg);
    // Search text is cut to 80 characters, not refused. Text that is blank after cleaning becomes
    // empty, which leaves the search pair out of the query.
    auto search = search_arg ? sanitize_community_text(*search_arg, kMaxSearchLength) : std::string();
    // Out-of-range numbers are corrected silently: limit 0 becomes 1, 200 becomes 50 and an absent
    // one 30. The offset is unsigned, so it needs an upper bound only; 20000 becomes 10000.
    auto limit = std::clamp(limit_arg.value_or(kDefaultLimit), 1u, kMaxLimit);
    auto offset = std::min(offset_arg.value_or(0), kMaxOffset);
    auto locale = parse_optional_locale(locale_arg);

    // Pairs with an empty value are left out by the frame.
    url::QueryPairs query = {{"tab", tab},
                             {"sort", sort},
                             {"limit", std::to_string(limit)},
                             {"offset", std::to_string(offset)},
                             {"boardId", board.value_or("")},
                             {"search", search},
                             {"locale", locale.value_or("")},
                             {"mine", mine ? "true" : ""}};
    std::string path = "/community/posts";
    std::string action(kListAction);
    json::value reply;
    // The caller's own posts need an account, so this branch takes the request that throws when
    // nobody is signed in. The other one may fall back to an anonymous read, which could not tell
    // whose posts are meant.
    if (mine)
      reply = co_await community_get_json(*s.api, s.account, std::move(path), std::move(query), std::move(action));
    else
      reply = co_await community_get_with_locale(*s.api, s.account, std::move(path), std::move(query),
                                                 std::move(action));
    // Every list the page reads as the feed: the reply itself or its "items".
    json::value* items = &reply;
    // An object without "items" gives a null pointer here. That case, and any "items" that is not
    // an array, skips the picture step and returns the reply as received.
    if (auto* list = reply.if_object()) items = list->if_contains("items");
    if (items && items->is_array()) {
      // These pointers lead into reply, which lives in the coroutine frame. Don't move reply or
      // resize its list until prepare_posts_for_page has finished, or they would dangle.
      std::vector<json::value*> posts;
      for (auto& post : items->get_array()) posts.push_back(&post);
      co_await prepare_posts_for_page(std::move(posts), s.api->base_url, pictures, account);
    }
    co_return reply;
  });

  // Returns one post, readable without signing in through the same fallback as the feed. The
  // locale is optional; a blank one counts as absent.
  t.async("community_post_get", [](Call& c) -> awaitable<json::value> {
    States s(c);
    auto& pictures = pictures::picture_service(c.app());
    const auto& account = s.account.account();
    auto id_arg = c.text("postId");
    auto locale_arg = c.opt_text("locale");
    auto id = validate_community_id(id_arg, kPostIdLabel);
    auto locale = parse_optional_locale(locale_arg);
    url::QueryPairs query;
    if (locale) query.emplace_back("locale", *locale);
    auto reply = co_await community_get_with_locale(*s.api, s.account, post_path(id), std::move(query),
                                                    std::string(kGetAction));
    // The reply itself is the post, so the list has one entry. If the reply is not an object,
    // prepare_posts_for_page leaves it unchanged.
    std::vector<json::value*> posts{&reply};
    co_await prepare_posts_for_page(std::move(posts), s.api->base_url, pictures, account);
    co_return reply;
  });

  t.async("community_post_translate", [](Call& c) -> awaitable<json::value> {
    States s(c);
    auto id_arg = c.text("postId");
    auto locale_arg = c.text("locale");
    auto id = validate_community_id(id_arg, kPostIdLabel);
    // Here the locale is required: a blank one throws, whereas the two read commands above treat
    // it as no locale.
    auto locale = normalize_translation_locale(locale_arg);
    json::object body{{"locale", locale}};
    // The translation is the reply: an empty one is the parse failure.
    co_return co_await community_post_json(*s.api, s.account, post_path(id) + "/translations", std::move(body),
                                           kTranslateTimeout, std::string(kTranslateAction),
                                           api::EmptyAnswer::ParseFailure);
  });
}

// The trimmed reason when it is one of the six, else the refusal.
std::string report_reason(std::string_view value) {
  // The trimmed view points into the caller's text, so the match is copied into a new string on
  // return.
  auto reason = text::trim(value);
  if (std::find(kReportReasons.begin(), kReportReasons.end(), reason) == kReportReasons.end())
    throw Error(std::string(kReasonUnsupported));
  return std::string(reason);
}

// Cleaned to 24 characters, then 2 or more letters, digits, "-" and "_".
std::string public_nickname(std::string_view value) {
  // Cleaning comes before the check, so a nickname of 30 letters is shortened to 24 and accepted.
  // Control characters such as a tab vanish, but a line end survives cleaning and then fails the
  // character test, as does an inner space.
  auto nickname = sanitize_community_text(value, kMaxNicknameLength);
  // Counts scalar values, not bytes: a single Hangul syllable takes three bytes in UTF-8 but is
  // still one character, so it is refused.
  bool ok = text::scalar_count(nickname) >= 2;
  // The loop has no step of its own because next_scalar moves i past the character it reads. It
  // stops at the first character that is not allowed.
  for (std::size_t i = 0; ok && i < nickname.size();) {
    char32_t cp = text::next_scalar(nickname, i);
    ok = text::is_alphanumeric(cp) || cp == '-' || cp == '_';
  }
  if (!ok) throw Error(std::string(kNicknameInvalid));
  return nickname;
}

void register_post_action_commands(CommandTable& t) {
  t.async("community_post_react", [](Call& c) -> awaitable<json::value> {
    States s(c);
    auto id = validate_community_id(c.text("postId"), kPostIdLabel);
    // The value is fixed: this command sends "like" and takes no argument that would choose
    // another reaction.
    json::object body{{"value", "like"}};
    // A like is an action: an empty 2xx is success.
    co_return co_await community_post_json(*s.api, s.account, post_path(id) + "/reactions", std::move(body),
                                           kCommunityWriteTimeout, std::string(kReactAction),
                                           api::EmptyAnswer::Null);
  });

  t.async("community_post_report", [](Call& c) -> awaitable<json::value> {
    States s(c);
    auto id_arg = c.text("postId");
    auto reason_arg = c.text("reason");
    auto note_arg = c.opt_text("note");
    auto id = validate_community_id(id_arg, kPostIdLabel);
    auto reason = report_reason(reason_arg);
    // Stays JSON null when the note is absent or blank after cleaning, so the body carries the
    // "note" key in either case.
    json::value note = nullptr;
    if (note_arg) {
      auto cleaned = sanitize_community_text(*note_arg, kMaxNoteLength);
      if (!cleaned.empty()) note = cleaned;
    }
    json::object body{{"reason", reason}, {"note", note}};
    co_return co_await community_post_json(*s.api, s.account, post_path(id) + "/reports", std::move(body),
                                           kCommunityWriteTimeout, std::string(kReportAction),
                                           api::EmptyAnswer::Null);
  });

  // One command both pins and unpins: the flag is sent as given. The "/admin" prefix goes before
  // the whole post path, giving "/admin/community/posts/<id>/pin".
  t.async("community_admin_pin_post", [](Call& c) -> awaitable<json::value> {
    States s(c);
    auto id_arg = c.text("postId");
    bool pinned = c.boolean("pinned");
    auto id = validate_community_id(id_arg, kPostIdLabel);
    json::object body{{"pinned", pinned}};
    co_return co_await community_patch_json(*s.api, s.account, "/admin" + post_path(id) + "/pin", std::move(body),
                                            std::string(kPinAction));
  });

  t.async("community_admin_delete_post", [](Call& c) -> awaitable<json::value> {
    States s(c);
    auto id = validate_community_id(c.text("postId"), kPostIdLabel);
    // Uses the same "/admin" prefix as pinning. An empty success reply comes back as JSON null, so
    // the caller can't expect the deleted post in the result.
    co_return co_await community_delete_request(*s.api, s.account, "/admin" + post_path(id),
                                                std::string(kAdminDeleteAction));
  });
}

void register_profile_commands(CommandTable& t) {
  // Takes no arguments: the path ends in "me", and the bearer token says whose profile is meant.
  // Without a sign-in it throws and sends nothing.
  t.async("community_profile_get", [](Call& c) -> awaitable<json::value> {
    States s(c);
    co_return co_await community_get_json(*s.api, s.account, std::string(kProfilePath), url::QueryPairs{},
                                          std::string(kProfileGetAction));
  });

  t.async("community_profile_update", [](Call& c) -> awaitable<json::value> {
    States s(c);
    // public_nickname throws before the request starts. The body holds the cleaned nickname, which
    // can be shorter than what was typed.
    json::object body{{"publicNickname", public_nickname(c.text("publicNickname"))}};
    co_return co_await community_patch_json(*s.api, s.account, std::string(kProfilePath), std::move(body),
                                            std::string(kProfileSaveAction));
  });

  t.async("community_notifications", [](Call& c) -> awaitable<json::value> {
    States s(c);
    co_return co_await community_get_json(*s.api, s.account, std::string(kNotificationsPath), url::QueryPairs{},
                                          std::string(kNotificationsAction));
  });

  t.async("community_notification_read", [](Call& c) -> awaitable<json::value> {
    States s(c);
    // The id becomes a path segment between the notifications path and "/read", so it follows the
    // same character rules as a post id.
    auto id = validate_community_id(c.text("id"), kNotificationIdLabel);
    auto path = std::string(kNotificationsPath) + "/" + id + "/read";
    // There is nothing to change but the read state named by the path, so the body is an empty
    // JSON object, which is sent as {} and not as null.
    co_return co_await community_patch_json(*s.api, s.account, std::move(path), json::object(),
                                            std::string(kNotificationReadAction));
  });

  t.async("community_notifications_read_all", [](Call& c) -> awaitable<json::value> {
    States s(c);
    auto path = std::string(kNotificationsPath) + "/read-all";
    co_return co_await community_patch_json(*s.api, s.account, std::move(path), json::object(),
                                            std::string(kNotificationsReadAllAction));
  });
}

void register_comment_commands(CommandTable& t) {
  t.async("community_comments_list", [](Call& c) -> awaitable<json::value> {
    // Takes just the API client and no account: comments are read without a token, so listing them
    // works when signed out.
    auto api = c.state<api::ApiClient>("api");
    auto id_arg = c.text("postId");
    auto cursor_arg = c.opt_text("cursor");
    auto limit_arg = c.opt_uint32("limit");
    auto id = validate_community_id(id_arg, kPostIdLabel);
    url::QueryPairs query;
    if (cursor_arg) {
      auto cursor = text::trim(*cursor_arg);
      // A long cursor is refused instead of cut, because a shortened cursor would no longer be the
      // one that was handed in. A blank cursor counts as none.
      if (cursor.size() > kMaxCursorBytes) throw Error(std::string(kCursorInvalid));
      if (!cursor.empty()) query.emplace_back("cursor", std::string(cursor));
    }
    // Unlike the feed, an absent limit is left out of the query and no default is filled in. A
    // given one is held between 1 and 100: 0 becomes 1 and 500 becomes 100.
    if (limit_arg) query.emplace_back("limit", std::to_string(std::clamp(*limit_arg, 1u, kMaxCommentPage)));
    co_return co_await community_get_comments(*api, post_path(id) + "/comments", std::move(query),
                                              std::string(kCommentsAction));
  });

  t.async("community_comment_create", [](Call& c) -> awaitable<json::value> {
    States s(c);
    auto id_arg = c.text("postId");
    auto body_arg = c.text("body");
    auto parent_arg = c.opt_text("parentId");
    auto id = validate_community_id(id_arg, kPostIdLabel);
    auto text = sanitize_community_text(body_arg, kMaxCommentLength);
    // Tested after cleaning, so a comment made up of spaces, line ends or control characters is
    // refused as empty too.
    if (text.empty()) throw Error(std::string(kCommentEmpty));
    json::value parent = nullptr;
    // An absent parentId is sent as JSON null. One that is present but blank is not treated as
    // absent: the id check throws for it.
    if (parent_arg) parent = validate_community_id(*parent_arg, kCommentIdLabel);
    json::object body{{"body", text}, {"parentId", parent}};
    // The new comment is the reply: an empty one is the parse failure.
    co_return co_await community_post_json(*s.api, s.account, post_path(id) + "/comments", std::move(body),
                                           kCommunityWriteTimeout, std::string(kCommentCreateAction),
                                           api::EmptyAnswer::ParseFailure);
  });

  t.async("community_comment_delete", [](Call& c) -> awaitable<json::value> {
    States s(c);
    auto id = validate_community_id(c.text("commentId"), kCommentIdLabel);
    // A comment is addressed by its own id, without the id of its post.
    co_return co_await community_delete_request(*s.api, s.account, "/community/comments/" + id,
                                                std::string(kCommentDeleteAction));
  });

  // Prompt comments have their own path root, "/community-prompts/", and this command takes no
  // cursor or limit. Like the post comments, they are read without a token.
  t.async("community_prompt_comments_list", [](Call& c) -> awaitable<json::value> {
    auto api = c.state<api::ApiClient>("api");
    auto id = validate_community_id(c.text("promptId"), kPromptIdLabel);
    co_return co_await community_get_comments(*api, "/community-prompts/" + id + "/comments", url::QueryPairs{},
                                              std::string(kPromptCommentsAction));
  });

  t.async("community_prompt_comment_create", [](Call& c) -> awaitable<json::value> {
    States s(c);
    auto id_arg = c.text("promptId");
    auto content_arg = c.text("content");
    auto id = validate_community_id(id_arg, kPromptIdLabel);
    // Trimmed and cut only: prompt comments keep their tabs and line ends.
    auto content = text::trim(content_arg);
    // content is a view into content_arg, so that string has to outlive the building of the body
    // below.
    if (content.empty()) throw Error(std::string(kCommentEmpty));
    // Trimming comes before the cut, so leading blanks don't use up the 5000 characters. Longer
    // text is shortened without an error.
    json::object body{{"content", text::cut_scalars(content, kMaxCommentLength)}};
    co_return co_await community_post_json(*s.api, s.account, "/community-prompts/" + id + "/comments",
                                           std::move(body), kCommunityWriteTimeout,
                                           std::string(kPromptCommentCreateAction),
                                           api::EmptyAnswer::ParseFailure);
  });
}

}  // namespace

// Adds all command groups to one table. The feed, post-action, profile and comment groups are
// built above; the rest come from the included headers. A new group takes effect only once it is
// called here.
void register_community_commands(CommandTable& t) {
  register_feed_commands(t);
  register_post_commands(t);
  register_post_action_commands(t);
  register_profile_commands(t);
  register_comment_commands(t);
  register_prompt_commands(t);
  register_prompt_image_commands(t);
  register_upload_commands(t);
}

}  // namespace vq::community
