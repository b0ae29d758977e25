/*
 * Lists, submits and translates shared prompts against the back end, and keeps the first list
 * pages in a database cache. A list call turns its arguments into a checked PromptQuery, from
 * which both the cache key and the request path are built; the reply has its media addresses
 * completed before it is stored and returned. With cachedOnly the stored page is the whole answer
 * and no request is made. A submission checks its fields first, then converts the picture, then
 * asks for the access token, and sends the form last.
 */
#include "community/prompts.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "community/frame.hpp"
#include "community/states.hpp"
#include "runtime/decode_memory.hpp"
#include "util/image.hpp"
#include "util/optional_text.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/url.hpp"

namespace vq::community {

namespace {

constexpr std::string_view kPromptsPath = "/community-prompts";
constexpr std::string_view kPromptIdLabel = "프롬프트 ID";
constexpr std::chrono::seconds kListTimeout{30};
constexpr std::chrono::seconds kSubmitTimeout{60};
constexpr std::chrono::seconds kTranslateTimeout{30};
// Counted in Unicode scalars after trimming, except the subcategory limit, which counts bytes. The
// refusal texts for title, description and content spell out 120, 2000 and 10000, so a changed
// limit needs its text changed too.
constexpr std::size_t kTitleMax = 120;
constexpr std::size_t kDescriptionMax = 2000;
constexpr std::size_t kContentMax = 10000;
constexpr std::size_t kSubcategoryMax = 40;

// The functions here bind only the numbered parameters; the :account value has to come with the
// AccountRows the statement is prepared on.
constexpr std::string_view kSelectCache =
    "SELECT payload FROM community_prompts_cache WHERE account = :account AND cache_key = ?1";
// One row per account and key: a second fetch of the same page replaces payload and time instead
// of adding a row. The conflict target relies on a unique constraint over exactly these two
// columns.
constexpr std::string_view kUpsertCache =
    "INSERT INTO community_prompts_cache (cache_key, payload, fetched_at, account)\n"
    "             VALUES (?1, ?2, ?3, :account)\n"
    "             ON CONFLICT(account, cache_key) DO UPDATE SET\n"
    "                payload = excluded.payload,\n"
    "                fetched_at = excluded.fetched_at";

// An absent category means "rendering", but a present one must match exactly, so an empty string
// or "Rendering" is refused.
std::string prompt_category(const std::optional<std::string>& value) {
  if (!value) return "rendering";
  if (*value == "rendering" || *value == "modeling") return *value;
  throw Error(std::string(kPromptCategoryUnsupported) + *value);
}

// Prefixes a string member that begins with "/"; "//" too, as the gallery's
// addresses are always paths on the back end.
void prefix_path_member(json::object& o, std::string_view key, std::string_view base) {
  auto* v = o.if_contains(key);
  if (!v) return;
  auto* s = v->if_string();
  if (!s || s->empty() || s->front() != '/') return;
  *s = std::string(base) + std::string(json::view(*s));
}

// Explicit ASCII ranges keep the test independent of the C locale and turn down each byte of a
// multi-byte UTF-8 character.
bool is_subcategory_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The submitted fields after their checks, as the form's text parts.
struct PromptFields {
  std::vector<api::MultipartPart> parts;
  // Kept apart from the parts because it is still a data URL; the submit command turns it into
  // JPEG bytes before it joins the form.
  std::optional<std::string> picture;
};

PromptFields read_prompt_fields(const Call& c) {
  auto title_arg = c.text("title");
  auto description_arg = c.text("description");
  auto content_arg = c.text("content");
  auto source_arg = c.opt_text("sourceLanguage");
  auto category_arg = c.opt_text("category");
  auto subcategory_arg = c.opt_text("subcategory");
  auto tags_arg = c.opt_texts("tags");
  auto picture_arg = c.opt_text("imageDataUrl");

  auto title = text::trim(title_arg);
  // Scalars are counted, not bytes: 120 Hangul syllables take 360 bytes in UTF-8 and still pass. A
  // title of spaces trims to a count of 0 and is refused.
  if (auto n = text::scalar_count(title); n < 1 || n > kTitleMax) throw Error(std::string(kPromptTitleInvalid));
  auto description = text::trim(description_arg);
  // No lower bound here: an empty description passes and is sent as an empty part.
  if (text::scalar_count(description) > kDescriptionMax) throw Error(std::string(kPromptDescriptionTooLong));
  auto content = text::trim(content_arg);
  if (auto n = text::scalar_count(content); n < 1 || n > kContentMax)
    throw Error(std::string(kPromptContentInvalid));
  std::optional<std::string> source;
  if (source_arg) source = normalize_translation_locale(*source_arg);
  auto category = prompt_category(category_arg);
  std::optional<std::string> subcategory;
  if (subcategory_arg) {
    auto sub = text::trim(*subcategory_arg);
    // A blank subcategory counts as not given, so no part is sent for it.
    if (!sub.empty()) {
      // Comparing bytes is enough, since a value that passes the character test is pure ASCII, one
      // byte per character.
      if (sub.size() > kSubcategoryMax || !std::all_of(sub.begin(), sub.end(), is_subcategory_char))
        throw Error(std::string(kPromptSubcategoryInvalid));
      subcategory = std::string(sub);
    }
  }
  auto tags = normalize_prompt_tags(tags_arg.value_or(std::vector<std::string>{}), kPromptTagsMax);

  PromptFields f;
  using api::MultipartPart;
  f.parts.push_back(MultipartPart::text("title", std::string(title)));
  f.parts.push_back(MultipartPart::text("description", std::string(description)));
  f.parts.push_back(MultipartPart::text("content", std::string(content)));
  f.parts.push_back(MultipartPart::text("category", category));
  if (source) f.parts.push_back(MultipartPart::text("sourceLanguage", *source));
  if (subcategory) f.parts.push_back(MultipartPart::text("subcategory", *subcategory));
  if (!tags.empty()) {
    // The comma can separate the tags because normalize_prompt_tags has already replaced commas
    // inside them: "a,b" and "c" are sent as "a b,c".
    std::string joined;
    for (const auto& tag : tags) {
      if (!joined.empty()) joined.push_back(',');
      joined += tag;
    }
    f.parts.push_back(MultipartPart::text("tags", std::move(joined)));
  }
  f.picture = text::drop_blank_string(std::move(picture_arg));
  return f;
}

// The token and parts are taken by value because the coroutine moves them into the request. The
// client is a reference, so the caller must keep it alive until the await ends.
awaitable<json::value> submit_prompt(const api::ApiClient& api, std::string token,
                                     std::vector<api::MultipartPart> parts) {
  api::HttpRequest req;
  req.method = "POST";
  req.url = api.url(kPromptsPath);
  req.bearer = std::move(token);
  req.multipart = std::move(parts);
  req.timeout = kSubmitTimeout;
  auto r = co_await api.http->send(std::move(req));
  // The order of the three checks decides the message. Without a response head there is no status
  // to judge, so the send failure comes first. A refusing status is reported next, even if its
  // body broke off. A transfer error after a 2xx head is left for last and becomes a parse
  // failure.
  if (!r.ok() && !r.got_head) throw Error(std::string(api::kSendFailurePrefix) + r.error);
  long status = r.response.status;
  if (status < 200 || status > 299) throw Error(api::refusal_text(r, kPromptShareAction));
  if (!r.ok()) throw Error(std::string(api::kParseFailurePrefix) + r.error);
  co_return api::parse_answer_json(r.response.body);
}

}  // namespace

PromptQuery read_prompt_query(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset,
                              const std::optional<std::string>& sort, const std::optional<std::string>& search,
                              const std::optional<std::string>& category, const std::optional<std::string>& locale) {
  PromptQuery q;
  // An out-of-range limit is corrected, not refused: absent gives 24, 0 gives 1 and 500 gives 60.
  q.limit = std::clamp(limit.value_or(kPromptPageDefault), 1u, kPromptPageMax);
  q.offset = offset.value_or(0);
  if (sort) {
    if (*sort != "latest" && *sort != "popular" && *sort != "most-saved")
      throw Error(std::string(kPromptSortUnsupported) + *sort);
    q.sort = *sort;
  }
  if (search) {
    // An overlong search is shortened instead of refused, and a blank one becomes no search, so it
    // adds no parameter to the path.
    auto cut = text::cut_scalars(text::trim(*search), kPromptSearchMax);
    if (!cut.empty()) q.search = std::string(cut);
  }
  q.category = prompt_category(category);
  q.locale = parse_optional_locale(locale);
  return q;
}

std::string prompts_cache_key(const PromptQuery& q) {
  // The default query gives "rendering|latest||24|ko". The corrected limit is used, so requests
  // for 60 and 500 share a row, as do an absent locale and "ko".
  return q.category + "|" + q.sort + "|" + q.search.value_or("") + "|" + std::to_string(q.limit) + "|" +
         q.locale.value_or("ko");
}

std::string prompts_list_path(const PromptQuery& q) {
  // The default query gives "/community-prompts?limit=24&offset=0&category=rendering&sort=latest".
  // Unlike in the cache key, an absent locale is omitted here, not replaced by "ko".
  url::QueryPairs query = {{"limit", std::to_string(q.limit)},
                           {"offset", std::to_string(q.offset)},
                           {"category", q.category},
                           {"sort", q.sort}};
  if (q.search) query.emplace_back("search", *q.search);
  if (q.locale) query.emplace_back("locale", *q.locale);
  return std::string(kPromptsPath) + "?" + url::form_encode_pairs(query);
}

void resolve_prompt_media_urls(json::value& reply, std::string_view base) {
  auto* list = reply.if_object();
  if (!list) return;
  auto* items = list->if_contains("items");
  if (!items || !items->is_array()) return;
  for (auto& item : items->get_array()) {
    auto* prompt = item.if_object();
    if (!prompt) continue;
    prefix_path_member(*prompt, "imageUrl", base);
    if (auto* user = prompt->if_contains("user"))
      if (auto* u = user->if_object()) prefix_path_member(*u, "avatarUrl", base);
  }
}

std::optional<std::string> read_prompts_cache(AccountRows& rows, const std::string& key) {
  auto st = rows.prepare(kSelectCache);
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void upsert_prompts_cache(AccountRows& rows, const std::string& key, const std::string& payload,
                          const std::string& fetched_at) {
  auto st = rows.prepare(kUpsertCache);
  st.bind(1, key).bind(2, payload).bind(3, fetched_at);
  st.exec();
}

std::vector<std::string> normalize_prompt_tags(const std::vector<std::string>& tags, std::size_t limit) {
  std::vector<std::string> kept;
  for (const auto& raw : tags) {
    // The limit counts kept tags, not inputs, so an empty tag uses up no place: with a limit of 10
    // and an empty first tag, the second to eleventh can still be kept.
    if (kept.size() >= limit) break;
    std::string tag(text::trim(raw));
    // Replacing single bytes cannot damage UTF-8 text, as a comma's byte never occurs inside a
    // multi-byte character. The length stays the same, so the cut below is unaffected.
    std::replace(tag.begin(), tag.end(), ',', ' ');
    tag = std::string(text::cut_scalars(tag, kPromptTagLengthMax));
    if (!tag.empty()) kept.push_back(std::move(tag));
  }
  return kept;
}

void register_prompt_commands(CommandTable& t) {
  t.async("community_prompts_list", [](Call& c) -> awaitable<json::value> {
    auto api = c.state<api::ApiClient>("api");
    auto db = c.state<StudioDb>("db");
    // The pages kept are the account's; those fetched with nobody known are
    // the machine's (the list is public), kept under no account.
    const auto& account = c.account();
    auto limit_arg = c.opt_uint32("limit");
    auto offset_arg = c.opt_uint32("offset");
    auto sort_arg = c.opt_text("sort");
    auto search_arg = c.opt_text("search");
    auto category_arg = c.opt_text("category");
    auto locale_arg = c.opt_text("locale");
    bool cached_only = c.opt_boolean("cachedOnly").value_or(false);
    auto q = read_prompt_query(limit_arg, offset_arg, sort_arg, search_arg, category_arg, locale_arg);
    auto key = prompts_cache_key(q);

    if (cached_only) {
      auto read = [key](AccountRows& rows) { return read_prompts_cache(rows, key); };
      auto payload = co_await account.rows_or_machines(*db, read);
      if (!payload) co_return nullptr;
      // A stored payload that no longer parses is answered with null, just like a missing row, so
      // the caller sees no error for it.
      auto stored = json::try_parse(*payload);
      co_return stored ? std::move(*stored) : json::value(nullptr);
    }

    api::ApiCall call("GET", prompts_list_path(q), std::string(kPromptListAction));
    call.time_out(kListTimeout).without_detail();
    auto reply = co_await api::api_json(*api, std::move(call));
    // Must run before the page is stored: the cached copy then holds complete addresses, and the
    // cachedOnly branch returns it without resolving anything.
    resolve_prompt_media_urls(reply, api->base_url);
    // The key carries no offset, so storing a later page, say offset 24, would overwrite the first
    // page under the same key.
    if (q.offset == 0) {
      // The reply is serialized while the closure is built, which leaves the reply itself free to
      // be returned below.
      auto store = [key, payload = json::write(reply), at = time::now_utc_text()](AccountRows& rows) {
        upsert_prompts_cache(rows, key, payload, at);
      };
      try {
        co_await account.rows_or_machines(*db, store);
      } catch (const std::exception&) {
        // The page is still the answer; the next fetch writes it again.
      }
    }
    co_return reply;
  });

  t.async("community_prompt_submit", [](Call& c) -> awaitable<json::value> {
    States s(c);
    // Runs before the picture is decoded and the token requested, so a refused field costs
    // neither.
    auto fields = read_prompt_fields(c);
    if (fields.picture) {
      auto convert = [data_url = std::move(*fields.picture)] {
        return image::decode_image_data_url(data_url, image::encode_jpeg_thumbnail);
      };
      // A picture that cannot be decoded ends the command with its error; the prompt is not
      // submitted without it.
      auto jpeg = co_await decode_blocking(convert);
      fields.parts.push_back(api::MultipartPart::memory("image", "thumbnail.jpg", "image/jpeg",
                                                        std::make_shared<const std::string>(std::move(jpeg))));
    }
    auto token = co_await s.account.access_token();
    co_return co_await submit_prompt(*s.api, std::move(token), std::move(fields.parts));
  });

  t.async("community_prompt_translate", [](Call& c) -> awaitable<json::value> {
    States s(c);
    auto id_arg = c.text("promptId");
    auto locale_arg = c.text("locale");
    // The id goes into the request path below with no further encoding, so the validated value
    // must be used there, not the raw argument.
    auto id = validate_community_id(id_arg, kPromptIdLabel);
    auto locale = normalize_translation_locale(locale_arg);
    json::object body{{"locale", locale}};
    co_return co_await community_post_json(*s.api, s.account, std::string(kPromptsPath) + "/" + id + "/translations",
                                           std::move(body), kTranslateTimeout, std::string(kPromptTranslateAction),
                                           api::EmptyAnswer::ParseFailure);
  });
}

}  // namespace vq::community
