#pragma once
// The display name and the profile picture of the signed-in account.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/pictures.hpp"
#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "auth/service.hpp"

namespace vq::account {

inline constexpr std::size_t kMaxAvatarBytes = 15 * 1024 * 1024;

// The trimmed name of 2 to 100 scalars without control characters, or
// throws the name's refusal.
std::string validate_display_name(std::string_view name);
// The picture as the JPEG data URL that is sent: checked, decoded and
// re-encoded at 256 px and quality 80 in a blocking task; or throws.
awaitable<std::string> avatar_data_url(std::string text);
// The record's "avatarUrl" made the core's picture reference for `account`
// (PictureService::to_refs); the rest of the record stays.
awaitable<void> avatar_to_ref(json::value& record, pictures::PictureService& pictures, const Account& account);
// Writes `name` into the held user when the session is still of
// `generation`, then emits the current sign-in state ("auth:state-changed";
// an emission failure is ignored).
awaitable<void> update_session_user_name(auth::AuthService& auth, App& app, std::string name,
                                         std::uint64_t generation);

// account_name_update and account_avatar_update.
void register_profile_commands(CommandTable& t);

}  // namespace vq::account
