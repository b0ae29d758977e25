/*
 * Registers the account commands that the page calls. Each handler takes the shared AuthService,
 * checks its arguments locally and leaves requests and session storage to the auth functions.
 * Email login and sign-up completion share one path: post_sign_in sends the request, then
 * complete_sign_in stores the session and announces it. Logout emits the state event itself.
 */
#include "auth/commands.hpp"

#include "auth/email_sign_in.hpp"
#include "auth/google_sign_in.hpp"
#include "auth/state.hpp"
#include "platform/opener.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace vq {

void register_auth_commands(CommandTable& t) {
  // The state is loaded before tell_arrival, which needs it, and the same state is then the
  // answer.
  t.async("auth_state", Owner::neither, [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<auth::AuthService>("auth");
    auto state = co_await auth::load_auth_state(*auth);
    // What the account adopts of an earlier version is told with its state.
    co_await auth::tell_arrival(c.app(), state);
    co_return state;
  });

  // The page's "다시 연결" while the account is known offline: one attempt
  // now; the reconnect task then completes the session and tells the page.
  t.async("auth_reconnect", Owner::neither, [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<auth::AuthService>("auth");
    const auto view = co_await auth->session_view();
    // Only an offline session makes an attempt. Its result is dropped because the answer below is
    // built from the service's state afterwards, whatever the attempt brought.
    if (view.offline) {
      auto ignored = co_await auth->try_refresh();
      (void)ignored;
    }
    co_return co_await auth::session_auth_state(*auth);
  });

  t.async("auth_logout", Owner::neither, [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<auth::AuthService>("auth");
    auto app = c.app_ptr();
    // The refresh token is taken before the local sign-out, while the session still stands.
    // Without one there is nothing to tell the back end, and only the local part runs.
    if (auto refresh = co_await auth->current_refresh_token()) {
      // The back end's verdict changes nothing here; the body is not read.
      api::HttpRequest req =
          api::json_request("POST", auth->api().url("/auth/logout"), json::object{{"refreshToken", *refresh}});
      // The wait is bounded because the local sign-out below starts only once this request has
      // ended.
      req.timeout = auth::kSignInTimeout;
      req.max_body = 1;
      auto ignored = co_await auth->api().http->send(std::move(req));
      (void)ignored;
    }
    // Signing out locally comes before loading the state, so the event carries the state after
    // logout.
    co_await auth->sign_out_locally();
    auto state = co_await auth::load_auth_state(*auth);
    app->emit(auth::kStateChangedEvent, state);
    co_return nullptr;
  });

  t.async("auth_login", Owner::neither, [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<auth::AuthService>("auth");
    auto email_arg = c.text("email");
    auto password = c.text("password");
    bool remember = c.opt_boolean("remember").value_or(true);
    // Bad input is refused before any request. The address goes out trimmed and in lower case,
    // while the password is sent exactly as typed.
    auto email = auth::check_email_address(email_arg);
    if (!email) throw Error(std::string(auth::kBadEmail));
    if (auto err = auth::check_login_password(password)) throw Error(*err);
    json::object body;
    body["email"] = *email;
    body["password"] = password;
    // The last text is left open on purpose: post_sign_in appends the status and ")", so a 401
    // ends in "(HTTP 401)".
    auto answer = co_await auth::post_sign_in(*auth, "/auth/login", std::move(body), "로그인 실패 (HTTP ");
    co_return co_await auth::complete_sign_in(*auth, c.app(), answer, remember);
  });

  // First step of sign-up: it asks for the verification mail and signs nobody in.
  // auth_signup_complete finishes the job with the token.
  t.async("auth_signup_request", Owner::neither, [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<auth::AuthService>("auth");
    // Trimmed before the check, so surrounding spaces do not count towards the name's length. The
    // checks run name, email, password, and the first failure is the one reported.
    std::string name(text::trim(c.text("name")));
    auto email_arg = c.text("email");
    auto password = c.text("password");
    if (auto err = auth::check_signup_name(name)) throw Error(*err);
    auto email = auth::check_email_address(email_arg);
    if (!email) throw Error(std::string(auth::kBadEmail));
    if (auto err = auth::check_signup_password(password)) throw Error(*err);
    json::object body;
    body["name"] = name;
    body["email"] = *email;
    body["password"] = password;
    // The final false says the body of a successful answer is not needed; a refused status still
    // throws.
    auto ignored = co_await auth::post_sign_in(*auth, "/auth/register/verification", std::move(body),
                                               "회원가입 인증 메일 발송 실패 (HTTP ", false);
    (void)ignored;
    co_return nullptr;
  });

  t.async("auth_signup_complete", Owner::neither, [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<auth::AuthService>("auth");
    // Spaces picked up when pasting the token are removed first, since the check counts length and
    // limits characters.
    std::string token(text::trim(c.text("verificationToken")));
    bool remember = c.opt_boolean("remember").value_or(true);
    if (auto err = auth::check_verification_token(token)) throw Error(*err);
    json::object body;
    body["verificationToken"] = token;
    // A successful answer holds a user and tokens just as a login does, so the session is
    // completed the same way.
    auto answer =
        co_await auth::post_sign_in(*auth, "/auth/register/complete", std::move(body), "회원가입 완료 실패 (HTTP ");
    co_return co_await auth::complete_sign_in(*auth, c.app(), answer, remember);
  });

  t.async("auth_google_login", Owner::neither, [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<auth::AuthService>("auth");
    // As in the other sign-ins, a missing "remember" counts as true.
    bool remember = c.opt_boolean("remember").value_or(true);
    auto opener = c.state<platform::Opener>("opener");
    co_return co_await auth::run_google_desktop_sign_in(auth, c.app_ptr(), opener, remember);
  });
}

}  // namespace vq
