#pragma once
// The sign-in state seen by the user interface, the user fetch, and the
// session restore at start-up.
#include "app/app.hpp"
#include "auth/service.hpp"

namespace vq::auth {

inline constexpr std::string_view kStateChangedEvent = "auth:state-changed";

// GET /auth/me with the token; the body is read as a user whatever the status.
awaitable<Result<UserDto>> fetch_current_user(AuthService& auth, std::string access_token);
// The state of the session right now; no request.
awaitable<json::value> session_auth_state(AuthService& auth);
// The same, after completing the session from a stored refresh token when
// no user is held. Never fails.
awaitable<json::value> load_auth_state(AuthService& auth);
// Adds the notice the core keeps for `account` (what it adopted of an
// earlier version) to a sign-in state as "notice"; with `take`, the notice is
// then told and kept no longer.
awaitable<void> add_account_notice(App& app, const Account& account, json::value& state, bool take);
// For a sign-in state given to the page in answer (its own request): waits
// until the account signed in now has arrived (what it adopts is its own
// before it reads anything) and adds its notice, told with this answer.
awaitable<void> tell_arrival(App& app, json::value& state);
// The start-up task: a stored refresh token signs the user in again. When
// the back end cannot be reached, the account kept beside the token is the
// session, offline, and a task goes on trying to reach it.
awaitable<void> restore_auth_session(std::shared_ptr<AuthService> auth, AppPtr app);
// That task: tries again after growing waits (sooner when nudged), until the
// session is the normal one of the same account, or another generation.
awaitable<void> reconnect_offline_session(std::shared_ptr<AuthService> auth, AppPtr app, std::uint64_t generation);

}  // namespace vq::auth
