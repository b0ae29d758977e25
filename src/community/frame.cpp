/*
 * Sends the community requests, checks their arguments and swaps the pictures in posts for
 * references. A request function builds the full URL, takes an access token where one is needed,
 * assembles the call and awaits the JSON reply. For pictures, posts on their way to the page have
 * stored values replaced by hashed references, and a second function recomputes those references
 * from the stored post to map them back. Both directions must visit the same values and hash the
 * same absolute form, or a reference could no longer be matched to its picture.
 */
#include "community/frame.hpp"

#include <algorithm>
#include <array>

#include "util/crypto.hpp"
#include "util/image.hpp"
#include "util/text.hpp"

namespace vq::community {

namespace {

// Entries have to be lower-case: normalize_board_id lower-cases the input before comparing, so an
// entry with a capital would never match.
constexpr std::array<std::string_view, 6> kBoards = {"free", "jobs", "autocad", "rhino", "sketchup", "revit"};
constexpr std::array<std::string_view, 3> kLocales = {"ko", "en", "zh"};
constexpr std::size_t kMaxCommunityIdLength = 80;

// The request URL: the parsed base + path with the pairs whose value is not
// empty appended to its query, each form-encoded.
std::string community_request_url(const api::ApiClient& api, std::string_view path, const url::QueryPairs& query) {
  // The two texts are simply joined, so the path brings its own leading slash.
  auto u = url::parse_url(api.base_url + std::string(path));
  if (!u || !u->detailed) throw Error(std::string(kCommunityUrlInvalid));
  url::QueryPairs kept;
  for (const auto& pair : query)
    if (!pair.second.empty()) kept.push_back(pair);
  if (!kept.empty()) {
    // A query already in the base or path is kept and the new pairs follow it: "a=1" and limit 30
    // give "a=1&limit=30". With no pairs left, the URL's query is not touched.
    std::string q = u->query.value_or("");
    if (!q.empty()) q.push_back('&');
    u->query = q + url::form_encode_pairs(kept);
  }
  return u->href();
}

// Shared set-up of every request in this file: the full URL, the time-out and the short error
// detail. It adds no token, so a caller that needs one calls auth itself.
api::ApiCall community_call(std::string method, std::string path, std::string action, std::string url,
                            std::chrono::milliseconds timeout) {
  api::ApiCall call(std::move(method), std::move(path), std::move(action));
  call.to_url(std::move(url)).time_out(timeout).short_detail();
  return call;
}

bool is_locale(std::string_view v) { return std::find(kLocales.begin(), kLocales.end(), v) != kLocales.end(); }

}  // namespace

std::string build_community_url(const api::ApiClient& api, std::string_view path) {
  return community_request_url(api, path, {});
}

awaitable<json::value> community_get_json(const api::ApiClient& api, const AccountHandle& account, std::string path,
                                          url::QueryPairs query, std::string action) {
  // Has to run before path is moved into the call below. It also means that an invalid base URL is
  // reported ahead of a missing sign-in.
  auto url = community_request_url(api, path, query);
  auto token = co_await account.access_token();
  auto call = community_call("GET", std::move(path), std::move(action), std::move(url), kCommunityReadTimeout);
  call.auth(std::move(token));
  co_return co_await api::api_json(api, std::move(call));
}

awaitable<json::value> community_get_with_locale(const api::ApiClient& api, const AccountHandle& account, std::string path,
                                                 url::QueryPairs query, std::string action) {
  // Lives outside the try so that its being empty can mark the anonymous case afterwards.
  std::optional<std::string> token;
  try {
    token = co_await account.access_token();
  } catch (const Error&) {
    // Nobody signed in: the board is read anonymously.
  }
  if (token) {
    // path, query and action are copied in this branch, not moved, because the anonymous retry at
    // the end may still need them.
    auto url = community_request_url(api, path, query);
    auto call = community_call("GET", path, action, std::move(url), kCommunityReadTimeout);
    call.auth(std::move(*token));
    // Just a 401 or 403 falls through to the retry. Another status, such as 500, is rethrown, and
    // errors that are not a StatusError, such as an unreadable reply, pass straight out.
    try {
      co_return co_await api::api_json(api, std::move(call));
    } catch (const api::StatusError& e) {
      // A token the back end does not take: the board is readable anonymously.
      if (e.status() != 401 && e.status() != 403) throw;
    }
  }
  // Reached without a token or after a refused one. The retry stands here because C++ does not
  // allow co_await inside a catch handler.
  co_return co_await community_get_comments(api, std::move(path), std::move(query), std::move(action));
}

awaitable<json::value> community_get_comments(const api::ApiClient& api, std::string path, url::QueryPairs query,
                                              std::string action) {
  auto url = community_request_url(api, path, query);
  auto call = community_call("GET", std::move(path), std::move(action), std::move(url), kCommunityReadTimeout);
  co_return co_await api::api_json(api, std::move(call));
}

awaitable<json::value> community_post_json(const api::ApiClient& api, const AccountHandle& account, std::string path,
                                           json::value body, std::chrono::milliseconds timeout, std::string action,
                                           api::EmptyAnswer empty) {
  // The token comes first in the writing requests: without a sign-in this throws, and neither the
  // URL is built nor anything sent.
  auto token = co_await account.access_token();
  auto url = community_request_url(api, path, {});
  auto call = community_call("POST", std::move(path), std::move(action), std::move(url), timeout);
  call.auth(std::move(token)).body(std::move(body));
  // Picks how an empty success reply is read: as null for a like or report, as a parse failure
  // where the caller needs the created comment or translation.
  if (empty == api::EmptyAnswer::Null) co_return co_await api::api_json_or_null(api, std::move(call));
  co_return co_await api::api_json(api, std::move(call));
}

awaitable<json::value> community_patch_json(const api::ApiClient& api, const AccountHandle& account, std::string path,
                                            json::value body, std::string action) {
  auto token = co_await account.access_token();
  auto url = community_request_url(api, path, {});
  auto call = community_call("PATCH", std::move(path), std::move(action), std::move(url), kCommunityWriteTimeout);
  call.auth(std::move(token)).body(std::move(body));
  co_return co_await api::api_json_or_null(api, std::move(call));
}

awaitable<json::value> community_delete_request(const api::ApiClient& api, const AccountHandle& account, std::string path,
                                                std::string action) {
  auto token = co_await account.access_token();
  auto url = community_request_url(api, path, {});
  auto call = community_call("DELETE", std::move(path), std::move(action), std::move(url), kCommunityWriteTimeout);
  // A delete carries no body; the path alone names what is removed.
  call.auth(std::move(token));
  co_return co_await api::api_json_or_null(api, std::move(call));
}

std::string validate_community_id(std::string_view value, std::string_view label) {
  auto id = text::trim(value);
  // The empty test is needed because all_of is true for an empty range. Accepted characters need
  // no escaping in a path: " ab-1 " gives "ab-1", while "a/b" throws. As they are all ASCII, the
  // byte length is also the character count.
  bool ok = !id.empty() && id.size() <= kMaxCommunityIdLength &&
            std::all_of(id.begin(), id.end(), [](char c) {
              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_';
            });
  if (!ok) throw Error(std::string(label) + std::string(kCommunityIdInvalidSuffix));
  return std::string(id);
}

std::string sanitize_community_text(std::string_view input, std::size_t max) {
  // Invalid UTF-8 is replaced by a lossy decoding first, so the loop below walks valid text and
  // the function has no failure case.
  std::string valid = text::is_valid_utf8(input) ? std::string(input) : text::lossy_utf8(input);
  std::string_view s = valid;
  std::string kept;
  // A scalar value takes at most four bytes in UTF-8, so max * 4 is enough for the result; the
  // input size keeps the reservation small for short text.
  kept.reserve(std::min(s.size(), max * 4));
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < max) {
    auto start = i;
    char32_t cp = text::next_scalar(s, i);
    if (cp == '\r') {
      // CR LF and a lone CR both become one LF.
      if (i < s.size() && s[i] == '\n') ++i;
      cp = '\n';
    }
    // Skips the count as well, so dropped characters don't use up the limit: "a", CR LF, tab, "b"
    // with max 3 gives "a", LF, "b".
    if (cp != '\n' && text::is_control(cp)) continue;
    if (cp == '\n') kept.push_back('\n');
    else kept.append(s.substr(start, i - start));
    ++count;
  }
  // Trimmed after the cut, so outer blanks count towards max: two spaces and "abc" with max 4 give
  // "ab".
  return std::string(text::trim(kept));
}

std::string normalize_board_id(std::string_view value) {
  auto board = text::ascii_lower(text::trim(value));
  if (std::find(kBoards.begin(), kBoards.end(), board) == kBoards.end()) throw Error(std::string(kBoardUnsupported));
  return board;
}

std::optional<std::string> parse_optional_locale(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto locale = text::trim(*value);
  if (locale.empty()) return std::nullopt;
  // Locales are not lower-cased, unlike boards: "KO" is refused.
  if (!is_locale(locale)) throw Error(std::string(kLocaleUnsupported) + std::string(locale));
  return std::string(locale);
}

std::string normalize_translation_locale(std::string_view value) {
  auto locale = text::trim(value);
  if (!is_locale(locale)) throw Error(std::string(kLocaleUnsupported) + std::string(locale));
  return std::string(locale);
}

std::string resolve_backend_relative_url(std::string_view url, std::string_view base) {
  // A text starting with "//" already names a host, so it stays as it is. "/files/a.png" gets the
  // base in front of it.
  if (url.starts_with('/') && !url.starts_with("//")) return std::string(base) + std::string(url);
  return std::string(url);
}

void resolve_post_media_urls(json::value& post, std::string_view base) {
  auto* object = post.if_object();
  if (!object) return;
  // Rewrites the string in place. A value of another type, such as null, is left alone.
  auto resolve = [&](json::value& v) {
    if (auto* s = v.if_string()) *s = resolve_backend_relative_url(json::view(*s), base);
  };
  for (std::string_view key : {"imageUrl", "fileUrl", "linkUrl"})
    if (auto* v = object->if_contains(key)) resolve(*v);
  if (auto* attachments = object->if_contains("attachments")) {
    if (auto* list = attachments->if_array()) {
      for (auto& item : *list)
        if (auto* entry = item.if_object())
          if (auto* u = entry->if_contains("url")) resolve(*u);
    }
  }
}

namespace {

// A post's picture values: imageUrl and the url of each image attachment.
template <typename Post, typename F>
void for_each_picture(Post& object, F&& f) {
  // Instantiated for a mutable and a const object, so rewriting a post and reading back its stored
  // pictures use the same walk. Changing which values count as pictures here changes both
  // together.
  if (auto* v = object.if_contains("imageUrl")) f(*v);
  auto* attachments = object.if_contains("attachments");
  if (!attachments || !attachments->is_array()) return;
  for (auto& item : attachments->get_array()) {
    auto* entry = item.if_object();
    if (!entry) continue;
    // An attachment with no type, or one other than exactly "image", is not a picture and keeps
    // its plain URL.
    auto type = json::get_string(*entry, "type");
    if (type && *type == "image")
      if (auto* u = entry->if_contains("url")) f(*u);
  }
}

bool is_lower_hex(std::string_view s) {
  // True for an empty text as well, so the caller checks the length itself.
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string kept_reference(std::string_view picture) {
  // Depends on the picture text alone, so the same value gives the same reference each time, which
  // the way back relies on. The result is "vqkeep:" and the first 32 hex digits of the hash, 39
  // characters in all.
  return std::string(kKeptRefPrefix) + crypto::sha256_hex(std::string("kept|").append(picture)).substr(0, 32);
}

bool is_page_reference(std::string_view value) {
  for (auto prefix : {pictures::kRefPrefix, kKeptRefPrefix})
    if (value.starts_with(prefix)) {
      auto digits = value.substr(prefix.size());
      // Exactly 32 lower-case digits must follow the prefix; 31 digits, a capital letter or
      // trailing text make it false.
      return digits.size() == 32 && is_lower_hex(digits);
    }
  return false;
}

awaitable<void> prepare_posts_for_page(std::vector<json::value*> posts, std::string_view base,
                                       pictures::PictureService& pictures, const Account& account) {
  std::vector<json::value*> values;
  for (json::value* post : posts) {
    // Must come before the pictures are collected: references are made of the absolute URL, and
    // stored_pictures_by_reference repeats that step.
    resolve_post_media_urls(*post, base);
    auto* object = post->if_object();
    if (!object) continue;
    for_each_picture(*object, [&](json::value& picture) {
      auto* s = picture.if_string();
      // Values that can't be a picture, such as an empty text or a number, become null at once and
      // are not handed to the picture service.
      if (!s || s->empty()) picture = nullptr;
      else values.push_back(&picture);
    });
  }
  // Supplies the replacement for a picture the page may not draw, so the page still holds
  // something an edit can give back.
  pictures::PictureService::Unfit kept = [](std::string_view picture) {
    return json::value(json::string(kept_reference(picture)));
  };
  // values points into the posts, so their owner must keep them alive and unresized until this
  // await ends.
  co_await pictures.to_refs(account, std::move(values), std::move(kept));
}

std::unordered_map<std::string, std::string> stored_pictures_by_reference(const json::value& post,
                                                                          std::string_view base) {
  std::unordered_map<std::string, std::string> out;
  const auto* object = post.if_object();
  if (!object) return out;
  for_each_picture(*object, [&](const json::value& picture) {
    auto* s = picture.if_string();
    if (!s || s->empty()) return;
    // The page's reference was made of the value made absolute; either kind
    // stands for the value as stored.
    const std::string stored(json::view(*s));
    const auto shown = resolve_backend_relative_url(stored, base);
    // Each picture is entered under both kinds of reference, since which one the page received is
    // not known here. emplace keeps the first entry, so if a picture appears as imageUrl and again
    // as an attachment, the stored form of imageUrl wins.
    out.emplace(pictures::reference_of(shown), stored);
    out.emplace(kept_reference(shown), stored);
  });
  return out;
}

}  // namespace vq::community
