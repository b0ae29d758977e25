#pragma once
#include "app/dispatcher.hpp"

namespace vq {

// auth_state, auth_logout, auth_login, auth_signup_request,
// auth_signup_complete, auth_google_login.
void register_auth_commands(CommandTable& t);

}  // namespace vq
