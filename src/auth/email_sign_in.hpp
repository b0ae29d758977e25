#pragma once
// E-mail sign-in and the two-step sign-up with e-mail verification.
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "auth/service.hpp"

namespace vq::auth {

inline constexpr std::string_view kBadEmail = "이메일 형식을 확인해 주세요.";
inline constexpr std::string_view kBadPassword = "비밀번호를 확인해 주세요.";
inline constexpr std::string_view kBadNameLength = "이름은 2자 이상 100자 이하로 입력해 주세요.";
inline constexpr std::string_view kBadNameChars = "이름에 사용할 수 없는 문자가 있습니다.";
inline constexpr std::string_view kWeakPassword = "비밀번호는 8자 이상이며 영문, 숫자, 특수문자를 포함해야 합니다.";
inline constexpr std::string_view kBadVerificationToken = "인증 토큰 형식을 확인해 주세요.";

// The normalised address (trimmed, lower-cased), or nothing when it fails.
std::optional<std::string> check_email_address(std::string_view email);
// Each gives the failure text, or nothing when the value passes.
std::optional<std::string> check_login_password(std::string_view password);
std::optional<std::string> check_signup_name(std::string_view trimmed_name);
std::optional<std::string> check_signup_password(std::string_view password);
std::optional<std::string> check_verification_token(std::string_view trimmed_token);

// The end of every sign-in: read the answer of a sign-in request (status
// and body already known to be 2xx), save the session, emit the new state
// and return it. Throws vq::Error with the failure text.
awaitable<json::value> complete_sign_in(AuthService& auth, App& app, std::string_view body, bool remember);

// POST of a sign-in or sign-up request with the sign-in time-out: the body of
// a 2xx answer (empty when `reads_answer` is false: it is then not read); a
// send failure, a refused status ("<refused>" + status + ")") or a 2xx body
// that breaks off ("응답 파싱 실패: " + cause) throws.
awaitable<std::string> post_sign_in(AuthService& auth, const char* path, json::value body, const char* refused,
                                    bool reads_answer = true);

}  // namespace vq::auth
