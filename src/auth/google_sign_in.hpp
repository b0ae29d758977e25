#pragma once
// Google sign-in from the desktop: the back end's client id, PKCE, the system
// browser on Google's authorization page, a loopback callback listener, and
// the code exchange at the back end.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "auth/service.hpp"
#include "platform/opener.hpp"

namespace vq::auth {

inline constexpr std::string_view kGoogleAuthorizeEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kGoogleCallbackPath = "/oauth/google/callback";
inline constexpr std::string_view kGoogleSuccessPage =
    "<!doctype html><meta charset=\"utf-8\"><title>VELQOR Studio</title><body>Google login completed. You can "
    "return to VELQOR Studio.</body>";
inline constexpr std::string_view kGoogleFailurePage =
    "<!doctype html><meta charset=\"utf-8\"><title>VELQOR Studio</title><body>Google login failed. You can close "
    "this tab and return to VELQOR Studio.</body>";

// Connections to the callback port that have not delivered their request line
// yet: beyond this many, the oldest is closed to make room for the newest.
inline constexpr std::size_t kGoogleCallbackWaitingLimit = 16;

struct GoogleSignInLimits {
  std::chrono::milliseconds callback_timeout{std::chrono::seconds(300)};
  // The kernel holds a new connection until its first bytes are in, at most this long.
  std::chrono::seconds first_bytes_wait{2};
  // Then it gets this long to deliver its request line (a browser sends it at once).
  std::chrono::milliseconds connection_read_timeout{std::chrono::seconds(3)};
};

struct GoogleCallbackOutcome {
  enum Kind { Code, Failed, Ignored } kind;
  std::string text;  // the code, the failure text or the reason
};

// Decides what one request to the listener means (the bytes up to and
// including its request line).
GoogleCallbackOutcome decide_google_callback(std::string_view request, std::string_view expected_state);

// Google's authorization address for one attempt.
std::string google_authorization_url(std::string_view client_id, std::string_view redirect_uri,
                                     std::string_view state, std::string_view code_challenge);
// 64 hexadecimal digits from two random UUIDs (state and code verifier).
std::string pkce_random_text();
// Unpadded URL-safe Base64 of the SHA-256 of the verifier.
std::string pkce_challenge(std::string_view verifier);

// Token-named members of any depth replaced by "<redacted>".
void redact_token_fields(json::value& v);
// Every value written after a token name ("accessToken": "…", access_token=…)
// replaced by "<redacted>", in any text, JSON or not.
std::string redact_token_text(std::string_view text);
// An answer body as it may appear in a log line or an error text.
std::string response_body_for_log(std::string_view body);

// The whole flow; the AuthState or throws vq::Error with the failure text.
awaitable<json::value> run_google_desktop_sign_in(std::shared_ptr<AuthService> auth, AppPtr app,
                                                  std::shared_ptr<platform::Opener> opener, bool remember,
                                                  GoogleSignInLimits limits = {});


}  // namespace vq::auth
