/*
 * Sends the console's requests: it obtains the access token, builds an ApiCall with the shared
 * settings and awaits the JSON answer. Reads and changes both go through admin_call, so they share
 * the timeout and the wording of failures. Paths are used as given, so ids in them must be encoded
 * already.
 */
#include "account/admin_request.hpp"

#include <chrono>

namespace vq::account {

namespace {

constexpr std::chrono::seconds kAdminTimeout{30};

api::ApiCall admin_call(std::string method, std::string path, const std::string& action, std::string token) {
  api::ApiCall call(std::move(method), std::move(path), action);
  call.auth(std::move(token))
      .time_out(kAdminTimeout)
      .short_detail()
      .send_failure(action + " 실패: ")
      .parse_failure(action + " 응답 파싱 실패: ");
  return call;
}

}  // namespace

awaitable<json::value> admin_get_json(const api::ApiClient& api, const AccountHandle& account, std::string path,
                                      url::QueryPairs query, std::string action) {
  auto token = co_await account.access_token();
  if (!query.empty()) path += "?" + url::form_encode_pairs(query);
  auto call = admin_call("GET", std::move(path), action, std::move(token));
  co_return co_await api::api_json(api, std::move(call));
}

awaitable<json::value> admin_send_json(const api::ApiClient& api, const AccountHandle& account, std::string method,
                                       std::string path, json::value body, std::string action,
                                       api::EmptyAnswer empty) {
  auto token = co_await account.access_token();
  // The comparison is exact, so "post" or "DELETE" throws here, before a call is built.
  if (method != "POST" && method != "PATCH") throw Error(std::string(kAdminMethodUnsupported));
  auto call = admin_call(std::move(method), std::move(path), action, std::move(token));
  call.body(std::move(body));
  // The two helpers differ in how an answer without a body is taken: null here, a parse failure
  // below.
  if (empty == api::EmptyAnswer::Null) co_return co_await api::api_json_or_null(api, std::move(call));
  co_return co_await api::api_json(api, std::move(call));
}

}  // namespace vq::account
