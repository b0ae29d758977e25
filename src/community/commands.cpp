#include "community/commands.hpp"

#include <algorithm>
#include <chrono>

#include "api/community.hpp"
#include "util/text.hpp"

namespace vq::community {

namespace {

constexpr std::string_view kTabUnsupported = "지원하지 않는 탭입니다";
constexpr std::string_view kSortUnsupported = "지원하지 않는 정렬입니다";
constexpr std::string_view kPostIdLabel = "게시글 ID";
constexpr std::string_view kListAction = "커뮤니티 게시글 조회";
constexpr std::string_view kGetAction = "커뮤니티 게시글 상세 조회";
constexpr std::string_view kTranslateAction = "커뮤니티 게시글 번역";
constexpr std::chrono::seconds kTranslateTimeout{180};

constexpr std::size_t kMaxSearchLength = 80;
constexpr std::uint32_t kDefaultLimit = 30;
constexpr std::uint32_t kMaxLimit = 50;
constexpr std::uint32_t kMaxOffset = 10000;

// No board filter when absent, blank or exactly "all" after trimming.
std::optional<std::string> board_filter(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto board = text::trim(*value);
  if (board.empty() || board == "all") return std::nullopt;
  return api::normalize_board_id(board);
}

std::string feed_tab(const std::optional<std::string>& value) {
  auto tab = value ? text::trim(*value) : std::string_view{};
  if (tab.empty() || tab == "realtime" || tab == "live") return "realtime";
  if (tab == "best") return "best";
  throw Error(std::string(kTabUnsupported));
}

std::string feed_sort(const std::optional<std::string>& value) {
  auto sort = value ? text::trim(*value) : std::string_view{};
  if (sort.empty() || sort == "latest") return "latest";
  if (sort == "popular" || sort == "comments") return std::string(sort);
  throw Error(std::string(kSortUnsupported));
}

std::string post_path(std::string_view id) { return "/community/posts/" + std::string(id); }

// The managed states every community command takes.
struct States {
  explicit States(const Call& c) : api(c.state<api::ApiClient>("api")), auth(c.state<auth::AuthService>("auth")) {}
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<auth::AuthService> auth;
};

void register_feed_commands(CommandTable& t) {
  t.async("community_posts_list", [](Call& c) -> awaitable<json::value> {
    States s(c);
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
    auto search = search_arg ? api::sanitize_community_text(*search_arg, kMaxSearchLength) : std::string();
    auto limit = std::clamp(limit_arg.value_or(kDefaultLimit), 1u, kMaxLimit);
    auto offset = std::min(offset_arg.value_or(0), kMaxOffset);
    auto locale = api::parse_optional_locale(locale_arg);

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
    if (mine)
      reply = co_await api::community_get_json(*s.api, *s.auth, std::move(path), std::move(query), std::move(action));
    else
      reply = co_await api::community_get_with_locale(*s.api, *s.auth, std::move(path), std::move(query),
                                                      std::move(action));
    if (auto* list = reply.if_object()) {
      if (auto* items = list->if_contains("items"); items && items->is_array())
        for (auto& post : items->get_array()) api::resolve_post_media_urls(post, s.api->base_url);
    }
    co_return reply;
  });

  t.async("community_post_get", [](Call& c) -> awaitable<json::value> {
    States s(c);
    auto id_arg = c.text("postId");
    auto locale_arg = c.opt_text("locale");
    auto id = api::validate_community_id(id_arg, kPostIdLabel);
    auto locale = api::parse_optional_locale(locale_arg);
    url::QueryPairs query;
    if (locale) query.emplace_back("locale", *locale);
    auto reply = co_await api::community_get_with_locale(*s.api, *s.auth, post_path(id), std::move(query),
                                                         std::string(kGetAction));
    api::resolve_post_media_urls(reply, s.api->base_url);
    co_return reply;
  });

  t.async("community_post_translate", [](Call& c) -> awaitable<json::value> {
    States s(c);
    auto id_arg = c.text("postId");
    auto locale_arg = c.text("locale");
    auto id = api::validate_community_id(id_arg, kPostIdLabel);
    auto locale = api::normalize_translation_locale(locale_arg);
    json::object body{{"locale", locale}};
    // The translation is the reply: an empty one is the parse failure.
    co_return co_await api::community_post_json(*s.api, *s.auth, post_path(id) + "/translations", std::move(body),
                                                kTranslateTimeout, std::string(kTranslateAction),
                                                api::EmptyAnswer::ParseFailure);
  });
}

}  // namespace

void register_community_commands(CommandTable& t) { register_feed_commands(t); }

}  // namespace vq::community
