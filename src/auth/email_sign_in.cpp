/*
 * Holds the email sign-in steps that the account commands combine: input checks, the request and
 * the completion of a session. The checks run locally; the email check returns the cleaned
 * address, and the others return an error text or nullopt. post_sign_in returns the raw body of a
 * successful answer, and complete_sign_in parses it, saves the session and tells the page.
 */
#include "auth/email_sign_in.hpp"

#include "auth/state.hpp"
#include "util/ascii.hpp"
#include "util/text.hpp"

namespace vq::auth {

namespace {

// Adds the parse-failure prefix, so a malformed record reads like the unreadable body reported in
// post_sign_in.
AuthResponseDto read_answer(std::string_view body) {
  try {
    return read_auth_response(body);
  } catch (const std::exception& e) {
    throw Error(std::string(api::kParseFailurePrefix) + e.what());
  }
}

}  // namespace

// (Texts as pointers: GCC 12 cannot copy a string-literal array into a coroutine frame.)
awaitable<std::string> post_sign_in(AuthService& auth, const char* path, json::value body, const char* refused,
                                    bool reads_answer) {
  api::HttpRequest req = api::json_request("POST", auth.api().url(path), body);
  req.timeout = kSignInTimeout;
  // A refused status is told by its number alone: its body is not read.
  auto a = co_await api::read_answer(*auth.api().http, std::move(req), api::kSendFailurePrefix,
                                     api::ReadBodies{reads_answer, false});
  // The status is judged before the body, so a refusal is reported as such and not as a parse
  // failure. `refused` ends in an open "(HTTP ", closed here.
  if (!a.success()) throw Error(std::string(refused) + std::to_string(a.status()) + ")");
  if (a.body_failure) throw Error(std::string(api::kParseFailurePrefix) + *a.body_failure);
  co_return std::move(a.response.body);
}

std::optional<std::string> check_email_address(std::string_view email) {
  std::string e = text::to_lower(text::trim(email));
  // The limit of 254 counts bytes after trimming and lower-casing.
  if (e.empty() || e.size() > 254) return std::nullopt;
  for (std::size_t i = 0; i < e.size();) {
    char32_t cp = text::next_scalar(e, i);
    if (text::is_white_space(cp) || text::is_control(cp)) return std::nullopt;
  }
  auto at = e.find('@');
  if (at == std::string::npos || at == 0) return std::nullopt;
  std::string_view domain = std::string_view(e).substr(at + 1);
  // `at` is the first '@', so another one in the domain means two in all. "a@b" fails for want of
  // a dot.
  if (domain.empty() || domain.find('@') != std::string_view::npos || domain.find('.') == std::string_view::npos)
    return std::nullopt;
  return e;
}

// Checks only the length, 1 to 100 bytes; the composition rules apply at sign-up.
std::optional<std::string> check_login_password(std::string_view password) {
  if (password.empty() || password.size() > 100) return std::string(kBadPassword);
  return std::nullopt;
}

std::optional<std::string> check_signup_name(std::string_view name) {
  // Counts Unicode scalars, not bytes: "가나" is six bytes but two characters, and passes.
  auto n = text::scalar_count(name);
  if (n < 2 || n > 100) return std::string(kBadNameLength);
  if (text::has_control(name)) return std::string(kBadNameChars);
  return std::nullopt;
}

// Needs 8 to 100 bytes with a letter, a digit and something else. Spaces and bytes of non-ASCII
// characters count as something else: "abcd123!" passes, "abcd1234" does not.
std::optional<std::string> check_signup_password(std::string_view password) {
  bool letter = false, digit = false, other = false;
  for (char c : password) {
    if (ascii::is_letter(c)) letter = true;
    else if (ascii::is_digit(c)) digit = true;
    else other = true;
  }
  if (!letter || !digit || !other || password.size() < 8 || password.size() > 100) return std::string(kWeakPassword);
  return std::nullopt;
}

// Length is tested first, 20 to 4096 bytes, then each character; both failures give the same text.
std::optional<std::string> check_verification_token(std::string_view token) {
  if (token.size() < 20 || token.size() > 4096) return std::string(kBadVerificationToken);
  for (char c : token)
    if (!ascii::is_id_char(c)) return std::string(kBadVerificationToken);
  return std::nullopt;
}

awaitable<json::value> complete_sign_in(AuthService& auth, App& app, std::string_view body, bool remember) {
  AuthResponseDto answer = read_answer(body);
  // Saving comes first and stops everything on failure, so no state event is sent for a session
  // that was not saved. The records are moved out and must not be used afterwards.
  if (auto err = co_await auth.save_auth_session(std::move(answer.tokens), std::move(answer.user), remember))
    throw Error(*err);
  // The state is loaded back from the service, so the event and the command's answer carry the
  // same value.
  auto state = co_await load_auth_state(auth);
  co_await tell_arrival(app, state);
  app.emit(kStateChangedEvent, state);
  co_return state;
}

}  // namespace vq::auth
