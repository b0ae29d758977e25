/*
 * Checks the arguments of answer ratings and AI-content reports and posts both to the same
 * endpoint. Each handler reads its arguments, runs them through the validators, builds a body with
 * a nested snapshot object, and passes it to post_feedback. The validators trim first and return
 * text of their own, and the first refusal ends the command before anything is sent. A report
 * travels as a "down" rating with a fixed source, and its particulars sit in the snapshot.
 */
#include "account/feedback.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace vq::account {

namespace {

constexpr std::string_view kFeedbackPath = "/feedback";
constexpr std::string_view kSendFailure = "피드백 전송 실패: ";
constexpr std::string_view kSendAction = "피드백 전송";
constexpr std::string_view kParseFailure = "피드백 응답 파싱 실패: ";

constexpr std::string_view kRatingInvalid = "rating은 up 또는 down만 가능합니다";
constexpr std::string_view kSurfaceInvalid = "surface는 render만 가능합니다";
constexpr std::string_view kCategoryInvalid = "지원하지 않는 AI 콘텐츠 신고 분류입니다";
constexpr std::string_view kContentTypeInvalid = "contentType은 text, image 또는 mixed만 가능합니다";
constexpr std::string_view kTextReportNeedsText = "텍스트 AI 콘텐츠 신고에는 contentText가 필요합니다";
constexpr std::string_view kNothingIdentified = "신고할 AI 콘텐츠 식별 정보가 없습니다";

constexpr std::size_t kMaxTaskId = 128;
constexpr std::size_t kMaxSource = 64;
constexpr std::size_t kMaxPlatform = 32;
constexpr std::size_t kMaxMessageId = 128;
constexpr std::size_t kMaxSessionId = 128;
constexpr std::size_t kMaxMode = 32;
constexpr std::size_t kMaxAssetId = 128;
constexpr std::size_t kMaxContextId = 128;
constexpr std::size_t kMaxComment = 1000;
constexpr std::size_t kMaxContentText = 4000;

// Matched exactly after trimming, so "Hate" is refused.
constexpr std::array<std::string_view, 9> kCategories = {"hate",    "harassment", "misinformation",
                                                         "illegal_activity", "privacy", "violence",
                                                         "sexual_content",   "self_harm", "other"};

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '-';
}

// Tab, LF and CR may stand in a text; every other control character may not.
bool has_refused_control(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // next_scalar advances i past the character it returns, which is what moves the loop on; whole
    // characters are tested, not single bytes.
    char32_t cp = text::next_scalar(s, i);
    if (text::is_control(cp) && cp != U'\t' && cp != U'\n' && cp != U'\r') return true;
  }
  return false;
}

// An absent value leaves the key out altogether instead of sending it as null.
void put(json::object& o, std::string_view key, const std::optional<std::string>& value) {
  if (value) o[key] = *value;
}

}  // namespace

// Trimming comes first, so outer spaces do not count towards max, while an inner one is refused: "
// a1 " gives "a1" and "a 1" throws. An empty id has its own message, separate from a malformed
// one.
std::string validate_feedback_id(std::string_view value, std::size_t max, std::string_view label) {
  auto id = text::trim(value);
  if (id.empty()) throw Error(std::string(label) + "가 비어 있습니다");
  // Every allowed character is one byte, so the byte count is the length.
  if (id.size() > max || !std::all_of(id.begin(), id.end(), is_id_char))
    throw Error(std::string(label) + " 형식이 올바르지 않습니다");
  return std::string(id);
}

std::optional<std::string> validate_optional_feedback_id(const std::optional<std::string>& value, std::size_t max,
                                                         std::string_view label) {
  // Blank counts as absent here, so the "empty" refusal of validate_feedback_id is not reached
  // from this function; a value that is present but malformed still throws.
  if (!value || text::trim(*value).empty()) return std::nullopt;
  return validate_feedback_id(*value, max, label);
}

std::optional<std::string> validate_feedback_text(const std::optional<std::string>& value, std::size_t max,
                                                  std::string_view label) {
  if (!value) return std::nullopt;
  auto t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  // Counts characters, not bytes: 1000 Hangul syllables take 3000 bytes in UTF-8 and still fit a
  // limit of 1000. The length is tested before the control characters, so a text failing both gets
  // the length message.
  if (text::scalar_count(t) > max)
    throw Error(std::string(label) + "는 " + std::to_string(max) + "자 이하여야 합니다");
  if (has_refused_control(t)) throw Error(std::string(label) + "에 허용되지 않는 제어 문자가 있습니다");
  return std::string(t);
}

std::string validate_report_content_type(std::string_view value) {
  auto t = text::trim(value);
  if (t == "text" || t == "image" || t == "mixed") return std::string(t);
  throw Error(std::string(kContentTypeInvalid));
}

awaitable<json::value> post_feedback(Services s, std::string path, json::value body) {
  api::ApiCall call("POST", std::move(path), std::string(kSendAction));
  call.body(std::move(body)).time_out(kFeedbackTimeout).short_detail().send_failure(std::string(kSendFailure));
  // The token is fetched outside the try, so an error from signing in keeps its own text and is
  // not reworded below.
  call.auth(co_await s.account.access_token());
  try {
    co_return co_await api::api_json_or_null(*s.api, std::move(call));
  } catch (const Error& e) {
    // Only the answer's reading is left to fail here: its text gets the
    // feedback wording.
    std::string_view text = e.what();
    // Swaps the general parse prefix for the feedback one and keeps the cause after it. The text
    // is a view into e, so the new message is copied together while e is still alive. An error
    // with another beginning is rethrown unchanged.
    if (text.starts_with(api::kParseFailurePrefix)) {
      text.remove_prefix(api::kParseFailurePrefix.size());
      throw Error(std::string(kParseFailure) + std::string(text));
    }
    throw;
  }
}

void register_feedback_commands(CommandTable& t) {
  t.async("feedback_submit", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto task_id = c.text("taskId");
    auto rating_arg = c.text("rating");
    auto source_arg = c.text("source");
    auto mode_arg = c.opt_text("mode");
    auto platform_arg = c.opt_text("platform");
    auto message_arg = c.opt_text("messageId");
    auto session_arg = c.opt_text("sessionId");

    // A view into rating_arg, which must therefore outlive it; the body below takes its own copy.
    auto rating = text::trim(rating_arg);
    if (rating != "up" && rating != "down") throw Error(std::string(kRatingInvalid));
    auto task = validate_feedback_id(task_id, kMaxTaskId, "taskId");
    auto source = validate_feedback_id(source_arg, kMaxSource, "source");
    auto platform = validate_optional_feedback_id(platform_arg, kMaxPlatform, "platform");
    auto message = validate_optional_feedback_id(message_arg, kMaxMessageId, "messageId");
    auto session = validate_optional_feedback_id(session_arg, kMaxSessionId, "sessionId");
    auto mode = validate_optional_feedback_id(mode_arg, kMaxMode, "mode");

    // The snapshot is sent even when no mode was given, and is then an empty object.
    json::object snapshot;
    put(snapshot, "mode", mode);
    json::object body;
    body["taskId"] = task;
    body["rating"] = std::string(rating);
    body["source"] = source;
    put(body, "platform", platform);
    put(body, "messageId", message);
    put(body, "sessionId", session);
    body["snapshot"] = std::move(snapshot);
    co_return co_await post_feedback(std::move(s), std::string(kFeedbackPath), std::move(body));
  });

  t.async("ai_content_report_submit", [](Call& c) -> awaitable<json::value> {
    Services s(c);
    auto task_arg = c.text("taskId");
    auto surface_arg = c.text("surface");
    auto category_arg = c.text("category");
    auto content_type_arg = c.text("contentType");
    auto mode_arg = c.opt_text("mode");
    auto platform_arg = c.opt_text("platform");
    auto message_arg = c.opt_text("messageId");
    auto comment_arg = c.opt_text("comment");
    auto content_text_arg = c.opt_text("contentText");
    auto asset_arg = c.opt_text("assetId");
    auto context_arg = c.opt_text("contextId");

    // Only "render" passes, which is why the snapshot below can write the surface as a constant.
    auto surface = text::trim(surface_arg);
    if (surface != "render") throw Error(std::string(kSurfaceInvalid));
    auto category = text::trim(category_arg);
    if (std::find(kCategories.begin(), kCategories.end(), category) == kCategories.end())
      throw Error(std::string(kCategoryInvalid));
    auto content_type = validate_report_content_type(content_type_arg);
    auto comment = validate_feedback_text(comment_arg, kMaxComment, "comment");
    auto content_text = validate_feedback_text(content_text_arg, kMaxContentText, "contentText");
    auto asset = validate_optional_feedback_id(asset_arg, kMaxAssetId, "assetId");
    auto context = validate_optional_feedback_id(context_arg, kMaxContextId, "contextId");
    // What a report must carry depends on its type. A "text" report needs contentText, and an
    // assetId does not replace it; "image" and "mixed" need at least one of the two. An image
    // report with just an assetId passes, while a text report with just an assetId is refused.
    // Blank values were already turned into absent ones above, so they do not count.
    if (content_type == "text" && !content_text) throw Error(std::string(kTextReportNeedsText));
    if (content_type != "text" && !content_text && !asset) throw Error(std::string(kNothingIdentified));
    // The ids are checked after the content, so a report with neither content nor a valid taskId
    // is refused for its content.
    auto task = validate_feedback_id(task_arg, kMaxTaskId, "taskId");
    auto platform = validate_optional_feedback_id(platform_arg, kMaxPlatform, "platform");
    auto message = validate_optional_feedback_id(message_arg, kMaxMessageId, "messageId");
    auto mode = validate_optional_feedback_id(mode_arg, kMaxMode, "mode");

    json::object snapshot;
    snapshot["kind"] = "inappropriate_ai_content";
    snapshot["reportVersion"] = 1;
    snapshot["surface"] = "render";
    snapshot["category"] = std::string(category);
    snapshot["contentType"] = content_type;
    put(snapshot, "mode", mode);
    put(snapshot, "comment", comment);
    put(snapshot, "contentText", content_text);
    put(snapshot, "assetId", asset);
    put(snapshot, "contextId", context);
    // The outer body has the same form as a rating's, but carries no sessionId; comment,
    // contentText, assetId and contextId go into the snapshot alone.
    json::object body;
    body["taskId"] = task;
    body["rating"] = "down";
    body["source"] = "ai_content_report";
    put(body, "platform", platform);
    put(body, "messageId", message);
    body["snapshot"] = std::move(snapshot);
    co_return co_await post_feedback(std::move(s), std::string(kFeedbackPath), std::move(body));
  });
}

}  // namespace vq::account
