#include "auth/commands.hpp"

#include "auth/email_sign_in.hpp"
#include "auth/google_sign_in.hpp"
#include "auth/state.hpp"

namespace vq {

void register_auth_commands(CommandTable& t) {
  t.async("auth_state", [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<auth::AuthService>("auth");
    co_return co_await auth::load_auth_state(*auth);
  });

  t.async("auth_logout", [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<auth::AuthService>("auth");
    auto app = c.app_ptr();
    if (auto refresh = co_await auth->current_refresh_token()) {
      // The back end's verdict changes nothing here; the body is not read.
      api::HttpRequest req =
          api::json_request("POST", auth->api().url("/auth/logout"), json::object{{"refreshToken", *refresh}});
      req.timeout = auth::kSignInTimeout;
      req.max_body = 1;
      auto ignored = co_await auth->api().http->send(std::move(req));
      (void)ignored;
    }
    co_await auth->sign_out_locally();
    auto state = co_await auth::load_auth_state(*auth);
    app->emit(auth::kStateChangedEvent, state);
    co_return nullptr;
  });

  auth::register_email_sign_in_commands(t);
  auth::register_google_sign_in_commands(t);
}

}  // namespace vq
