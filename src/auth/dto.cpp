/*
 * Turns the back end's JSON answers into user and token records, and records into the JSON the
 * page receives. Each public reader parses the text once together with a scan for repeated keys,
 * then user_from and tokens_from check the fields and throw Error on the first problem. The Place
 * passed along tells them where in the text their object sits, so repeats are looked up at the
 * right level.
 */
#include "auth/dto.hpp"

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/text.hpp"

namespace vq::auth {

namespace {

using Place = json::DuplicateKeys::Place;

// Keeps the parsed value beside the repeated keys found in the same text; readers ask about
// repeats through `dups` and not through the value.
struct Parsed {
  json::value value;
  json::DuplicateKeys dups;
  bool duplicated(Place place, std::string_view key) const { return dups.repeated(place, key); }
};

Parsed parse_checked(std::string_view text) {
  Parsed p;
  p.value = json::parse(text);  // throws with the parser's description
  // Runs after the parse, so the scan sees only text that has already proved to be valid JSON.
  p.dups = json::find_duplicate_keys(text);
  return p;
}

// The returned reference points into `v` and is valid only as long as `v` is. `what` completes the
// error message.
const json::object& as_object(const json::value& v, std::string_view what) {
  if (!v.is_object()) throw Error(fmt::format("invalid type: {}, expected {}", json::kind_name(v), what));
  return v.get_object();
}

// A null fails as a wrong type, while an empty string is accepted.
std::string required_string(const json::object& o, std::string_view key) {
  auto* v = json::find(o, key);
  if (!v) throw Error(fmt::format("missing field `{}`", key));
  if (!v->is_string()) throw Error(fmt::format("invalid type: {} for `{}`, expected a string", json::kind_name(*v), key));
  return std::string(v->get_string());
}

// A missing key and an explicit null both give nullopt; another type, such as a number, is an
// error and is not ignored.
std::optional<std::string> optional_string(const json::object& o, std::string_view key) {
  auto* v = json::find(o, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw Error(fmt::format("invalid type: {} for `{}`, expected a string", json::kind_name(*v), key));
  return std::string(v->get_string());
}

UserDto user_from(const Parsed& p, const json::value& v, Place path) {
  auto& o = as_object(v, "a user object");
  for (auto key : {"id", "email", "name", "role", "avatarUrl", "picture"})
    if (p.duplicated(path, key)) throw Error(fmt::format("duplicate field `{}`", key));
  // The two keys are names for one field, so having both counts as a duplicate even when one of
  // them is null.
  if (o.contains("avatarUrl") && o.contains("picture")) throw Error("duplicate field `avatarUrl`");
  UserDto u;
  u.id = required_string(o, "id");
  u.email = required_string(o, "email");
  u.name = required_string(o, "name");
  u.role = optional_string(o, "role");
  // At most one of the keys is present here, so the order of the choice cannot hide a value.
  u.avatar_url = o.contains("picture") ? optional_string(o, "picture") : optional_string(o, "avatarUrl");
  return u;
}

TokensDto tokens_from(const Parsed& p, const json::value& v, Place path) {
  auto& o = as_object(v, "a token object");
  for (auto key : {"accessToken", "refreshToken", "expiresIn"})
    if (p.duplicated(path, key)) throw Error(fmt::format("duplicate field `{}`", key));
  TokensDto t;
  t.access_token = required_string(o, "accessToken");
  t.refresh_token = required_string(o, "refreshToken");
  // A token goes into a header line: a line break would add headers of its own.
  if (text::has_control(t.access_token)) throw Error("invalid value: a control character in `accessToken`");
  if (text::has_control(t.refresh_token)) throw Error("invalid value: a control character in `refreshToken`");
  auto* e = json::find(o, "expiresIn");
  if (!e) throw Error("missing field `expiresIn`");
  // The parser may hold a whole number as signed or unsigned, so both are taken: 3600 and 0 pass,
  // while -5, 3600.5 and the string "3600" are refused.
  if (e->is_uint64()) t.expires_in = e->get_uint64();
  else if (e->is_int64() && e->get_int64() >= 0) t.expires_in = static_cast<std::uint64_t>(e->get_int64());
  else throw Error(fmt::format("invalid value: {} for `expiresIn`, expected a whole number of seconds", json::write(*e)));
  return t;
}

json::value nullable(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }

}  // namespace

UserDto read_user(std::string_view text) {
  auto p = parse_checked(text);
  return user_from(p, p.value, p.dups.root());
}

TokensDto read_tokens(std::string_view text) {
  auto p = parse_checked(text);
  return tokens_from(p, p.value, p.dups.root());
}

// Takes either an object with `user` and `tokens` or a two-item array in that order. Both forms
// end in the same field checks; only the Place differs.
AuthResponseDto read_auth_response(std::string_view text) {
  auto p = parse_checked(text);
  // Also accepted as the array [user, tokens].
  if (p.value.is_array()) {
    auto& a = p.value.get_array();
    if (a.size() != 2) throw Error(fmt::format("invalid length {}, expected [user, tokens]", a.size()));
    // The Place is built without an index, so one value serves both items.
    const Place items = p.dups.element(p.dups.root());
    return {user_from(p, a[0], items), tokens_from(p, a[1], items)};
  }
  auto& o = as_object(p.value, "an object with `user` and `tokens`");
  // Repeats are refused before the lookup, so it never has to choose between two users or two
  // token sets.
  for (auto key : {"user", "tokens"})
    if (p.duplicated(p.dups.root(), key)) throw Error(fmt::format("duplicate field `{}`", key));
  auto* u = json::find(o, "user");
  if (!u) throw Error("missing field `user`");
  auto* t = json::find(o, "tokens");
  if (!t) throw Error("missing field `tokens`");
  return {user_from(p, *u, p.dups.member(p.dups.root(), "user")),
          tokens_from(p, *t, p.dups.member(p.dups.root(), "tokens"))};
}

// Without a user, "loggedIn" is false and the other five keys are null, so the page can read them
// without testing for presence.
json::value auth_state_json(const std::optional<UserDto>& user, bool offline) {
  json::object o;
  o["loggedIn"] = user.has_value();
  o["id"] = user ? json::value(user->id) : json::value(nullptr);
  o["email"] = user ? json::value(user->email) : json::value(nullptr);
  o["name"] = user ? json::value(user->name) : json::value(nullptr);
  o["role"] = user ? nullable(user->role) : json::value(nullptr);
  o["avatarUrl"] = user ? nullable(user->avatar_url) : json::value(nullptr);
  // The flag needs a known account: with no user, `offline` is ignored and the key is left out.
  if (user && offline) o["offline"] = true;
  return o;
}

// Writes the picture as "avatarUrl" alone, because user_from refuses a record with both names.
// Absent optional values become null, which it reads back as absent.
json::value user_json(const UserDto& user) {
  json::object o;
  o["id"] = user.id;
  o["email"] = user.email;
  o["name"] = user.name;
  o["role"] = nullable(user.role);
  o["avatarUrl"] = nullable(user.avatar_url);
  return o;
}

}  // namespace vq::auth
