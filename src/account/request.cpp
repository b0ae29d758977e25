/*
 * Three wrappers turn a path and an optional JSON body into an ApiCall and hand it to one shared
 * sender, which adds the access token and awaits the reply. They differ in method, timeout, the
 * error detail they keep and how an empty successful answer is treated.
 */
#include "account/request.hpp"

namespace vq::account {

namespace {

constexpr std::string_view kReadAction = "요청";

// `Services` is taken by value, so the coroutine holds its own shared pointers to the client until
// the reply arrives.
awaitable<json::value> send(Services s, api::ApiCall call, api::EmptyAnswer empty) {
  call.auth(co_await s.account.access_token());
  if (empty == api::EmptyAnswer::Null) co_return co_await api::api_json_or_null(*s.api, std::move(call));
  co_return co_await api::api_json(*s.api, std::move(call));
}

}  // namespace

Services::Services(const Call& c)
    : api(c.state<api::ApiClient>("api")), auth(c.state<auth::AuthService>("auth")), account(c.account()) {}

awaitable<json::value> account_get_json(Services s, std::string path) {
  api::ApiCall call("GET", std::move(path), std::string(kReadAction));
  call.time_out(kAccountReadTimeout).without_detail();
  // A read is expected to carry data, so it takes the reader that does not turn an empty answer
  // into null.
  co_return co_await send(std::move(s), std::move(call), api::EmptyAnswer::ParseFailure);
}

awaitable<json::value> account_patch_json(Services s, std::string path, json::value body, std::string_view action) {
  api::ApiCall call("PATCH", std::move(path), std::string(action));
  call.body(std::move(body)).time_out(kAccountReadTimeout).without_detail();
  co_return co_await send(std::move(s), std::move(call), api::EmptyAnswer::Null);
}

awaitable<json::value> account_post_json(Services s, std::string path, json::value body, api::EmptyAnswer empty) {
  api::ApiCall call("POST", std::move(path), std::string(kCheckoutAction));
  call.body(std::move(body)).time_out(kAccountPostTimeout).short_detail();
  co_return co_await send(std::move(s), std::move(call), empty);
}

}  // namespace vq::account
