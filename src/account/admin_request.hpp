#pragma once
// The administrator request frame: every administrator command reaches
// /admin/... through these two functions (bearer token, 30 s, failure texts
// that name the operation). No role check here: the back end decides, and its
// refusal comes back as the status text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "app/dispatcher.hpp"
#include "auth/service.hpp"
#include "util/url.hpp"

namespace vq::account {

inline constexpr std::string_view kAdminMethodUnsupported = "지원하지 않는 관리자 요청 방식입니다";

// The managed states every administrator command takes.
struct AdminStates {
  explicit AdminStates(const Call& c)
      : api(c.state<api::ApiClient>("api")), auth(c.state<auth::AuthService>("auth")), account(c.account()) {}
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<auth::AuthService> auth;
  AccountHandle account;
};

// Query pairs in the order they are added; an absent text adds none.
struct AdminQuery {
  url::QueryPairs pairs;
  void number(std::string key, std::uint32_t v) { pairs.emplace_back(std::move(key), std::to_string(v)); }
  void text(std::string key, const std::optional<std::string>& v) {
    if (v) pairs.emplace_back(std::move(key), *v);
  }
};

// GET base + path, with "?" and the form-encoded pairs only when there are
// pairs. A 2xx must carry one JSON value.
awaitable<json::value> admin_get_json(const api::ApiClient& api, const AccountHandle& account, std::string path,
                                      url::QueryPairs query, std::string action);

// POST or PATCH (exactly) with a JSON body. `empty` says whether a 2xx without
// a body is success with null (a change that answers no record) or the parse
// failure (a create, which must return its record).
awaitable<json::value> admin_send_json(const api::ApiClient& api, const AccountHandle& account, std::string method,
                                       std::string path, json::value body, std::string action,
                                       api::EmptyAnswer empty = api::EmptyAnswer::ParseFailure);

}  // namespace vq::account
