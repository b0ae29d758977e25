#pragma once
// The account request frame: one authenticated request to a path on the back
// end, answered with the reply's JSON or thrown as vq::Error with the text the
// command returns unchanged. The token comes first; without one nothing is
// sent. The URL is base_url + path as the caller built it.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "app/dispatcher.hpp"
#include "auth/service.hpp"

namespace vq::account {

inline constexpr std::chrono::seconds kAccountReadTimeout{20};
inline constexpr std::chrono::seconds kAccountPostTimeout{30};
inline constexpr std::string_view kCheckoutAction = "체크아웃 세션 생성";

// The managed states every account command takes, and its account (whose
// token alone is sent).
struct Services {
  explicit Services(const Call& c);
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<auth::AuthService> auth;
  AccountHandle account;
};

// GET, 20 s: a non-success status is "요청 실패 (HTTP n)", its body unread;
// a 2xx must carry JSON ("응답 파싱 실패: ").
awaitable<json::value> account_get_json(Services s, std::string path);
// PATCH of a JSON body, 20 s: a non-success status is action + " 실패 (HTTP n)",
// its body unread. A 204 or an empty 2xx means the change took effect: null.
awaitable<json::value> account_patch_json(Services s, std::string path, json::value body, std::string_view action);
// POST of a JSON body, 30 s: a non-success status is "체크아웃 세션 생성 실패
// (HTTP n)" + format_api_error_detail of the body. `empty` says whether an
// empty 2xx is null (an action) or the parse failure (a reply that must carry
// a record, such as a checkout URL).
awaitable<json::value> account_post_json(Services s, std::string path, json::value body, api::EmptyAnswer empty);

}  // namespace vq::account
