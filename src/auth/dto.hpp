#pragma once
// The back end's sign-in records as the application reads them, and the
// sign-in state the user interface receives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace vq::auth {

struct UserDto {
  std::string id;
  std::string email;
  std::string name;
  std::optional<std::string> role;
  std::optional<std::string> avatar_url;  // "avatarUrl" or "picture"
  bool operator==(const UserDto&) const = default;
};

struct TokensDto {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;  // seconds
};

struct AuthResponseDto {
  UserDto user;
  TokensDto tokens;
};

// Readers of a whole answer text. Each throws vq::Error with the reason
// when the text is not such a record (unknown keys are ignored; a known key
// given twice, a missing required key or a wrong JSON type is an error).
UserDto read_user(std::string_view text);
TokensDto read_tokens(std::string_view text);
AuthResponseDto read_auth_response(std::string_view text);

// The sign-in state: all six keys always present, null when absent; an
// account known from this machine while the back end cannot be reached adds
// "offline": true.
json::value auth_state_json(const std::optional<UserDto>& user, bool offline = false);
// The user as a record that read_user reads back.
json::value user_json(const UserDto& user);

}  // namespace vq::auth
