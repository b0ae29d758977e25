#include "auth/email_sign_in.hpp"

#include "auth/state.hpp"
#include "util/text.hpp"

namespace vq::auth {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// POST of a sign-in request with the sign-in time-out; throws on a send
// failure or a refused status ("<refused>" + status + ")").
// (Texts as pointers: GCC 12 cannot copy a string-literal array into a coroutine frame.)
awaitable<std::string> post_sign_in(AuthService& auth, const char* path, json::value body, const char* refused) {
  api::HttpRequest req = api::json_request("POST", auth.api().url(path), body);
  req.timeout = kSignInTimeout;
  auto r = co_await auth.api().http->send(std::move(req));
  if (!r.ok()) throw Error(std::string(api::kSendFailurePrefix) + r.error);
  const long status = r.response.status;
  if (status < 200 || status > 299) throw Error(std::string(refused) + std::to_string(status) + ")");
  co_return std::move(r.response.body);
}

AuthResponseDto read_answer(std::string_view body) {
  try {
    return read_auth_response(body);
  } catch (const std::exception& e) {
    throw Error(std::string(api::kParseFailurePrefix) + e.what());
  }
}

}  // namespace

std::optional<std::string> check_email_address(std::string_view email) {
  std::string e = text::to_lower(text::trim(email));
  if (e.empty() || e.size() > 254) return std::nullopt;
  for (std::size_t i = 0; i < e.size();) {
    char32_t cp = text::next_scalar(e, i);
    if (text::is_white_space(cp) || text::is_control(cp)) return std::nullopt;
  }
  auto at = e.find('@');
  if (at == std::string::npos || at == 0) return std::nullopt;
  std::string_view domain = std::string_view(e).substr(at + 1);
  if (domain.empty() || domain.find('@') != std::string_view::npos || domain.find('.') == std::string_view::npos)
    return std::nullopt;
  return e;
}

std::optional<std::string> check_login_password(std::string_view password) {
  if (password.empty() || password.size() > 100) return std::string(kBadPassword);
  return std::nullopt;
}

std::optional<std::string> check_signup_name(std::string_view name) {
  auto n = text::scalar_count(name);
  if (n < 2 || n > 100) return std::string(kBadNameLength);
  if (text::has_control(name)) return std::string(kBadNameChars);
  return std::nullopt;
}

std::optional<std::string> check_signup_password(std::string_view password) {
  bool letter = false, digit = false, other = false;
  for (char c : password) {
    if (is_ascii_letter(c)) letter = true;
    else if (is_ascii_digit(c)) digit = true;
    else other = true;
  }
  if (!letter || !digit || !other || password.size() < 8 || password.size() > 100) return std::string(kWeakPassword);
  return std::nullopt;
}

std::optional<std::string> check_verification_token(std::string_view token) {
  if (token.size() < 20 || token.size() > 4096) return std::string(kBadVerificationToken);
  for (char c : token)
    if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_')) return std::string(kBadVerificationToken);
  return std::nullopt;
}

awaitable<json::value> complete_sign_in(AuthService& auth, App& app, std::string_view body, bool remember) {
  AuthResponseDto answer = read_answer(body);
  if (auto err = co_await auth.save_auth_session(std::move(answer.tokens), std::move(answer.user), remember))
    throw Error(*err);
  auto state = co_await load_auth_state(auth);
  app.emit(kStateChangedEvent, state);
  co_return state;
}

void register_email_sign_in_commands(CommandTable& t) {
  t.async("auth_login", [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<AuthService>("auth");
    auto email_arg = c.text("email");
    auto password = c.text("password");
    bool remember = c.opt_boolean("remember").value_or(true);
    auto email = check_email_address(email_arg);
    if (!email) throw Error(std::string(kBadEmail));
    if (auto err = check_login_password(password)) throw Error(*err);
    json::object body;
    body["email"] = *email;
    body["password"] = password;
    auto answer = co_await post_sign_in(*auth, "/auth/login", std::move(body), "로그인 실패 (HTTP ");
    co_return co_await complete_sign_in(*auth, c.app(), answer, remember);
  });

  t.async("auth_signup_request", [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<AuthService>("auth");
    std::string name(text::trim(c.text("name")));
    auto email_arg = c.text("email");
    auto password = c.text("password");
    if (auto err = check_signup_name(name)) throw Error(*err);
    auto email = check_email_address(email_arg);
    if (!email) throw Error(std::string(kBadEmail));
    if (auto err = check_signup_password(password)) throw Error(*err);
    json::object body;
    body["name"] = name;
    body["email"] = *email;
    body["password"] = password;
    auto ignored = co_await post_sign_in(*auth, "/auth/register/verification", std::move(body),
                                         "회원가입 인증 메일 발송 실패 (HTTP ");
    (void)ignored;
    co_return nullptr;
  });

  t.async("auth_signup_complete", [](Call& c) -> awaitable<json::value> {
    auto auth = c.state<AuthService>("auth");
    std::string token(text::trim(c.text("verificationToken")));
    bool remember = c.opt_boolean("remember").value_or(true);
    if (auto err = check_verification_token(token)) throw Error(*err);
    json::object body;
    body["verificationToken"] = token;
    auto answer =
        co_await post_sign_in(*auth, "/auth/register/complete", std::move(body), "회원가입 완료 실패 (HTTP ");
    co_return co_await complete_sign_in(*auth, c.app(), answer, remember);
  });
}

}  // namespace vq::auth
