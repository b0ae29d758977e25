#include "auth/dto.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "util/error.hpp"

namespace vq::auth {

namespace {

namespace bj = boost::json;

// SAX pass noting, per object path ("" root, "/user", "/tokens"), the keys
// that occur more than once in that object.
struct DupScan {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  struct Frame {
    bool object;
    std::string path;
    std::string key;
    std::unordered_set<std::string> keys;
  };
  std::vector<Frame> stack;
  std::string partial;
  std::set<std::pair<std::string, std::string>> dups;

  std::string child_path() const {
    if (stack.empty()) return "";
    auto& top = stack.back();
    return top.path + "/" + (top.object ? top.key : std::string("[]"));
  }
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    stack.push_back({true, child_path(), {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    stack.pop_back();
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    stack.push_back({false, child_path(), {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    stack.pop_back();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    partial.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    partial.append(s.data(), s.size());
    auto& top = stack.back();
    if (!top.keys.insert(partial).second) dups.emplace(top.path, partial);
    top.key = std::move(partial);
    partial.clear();
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

struct Parsed {
  json::value value;
  std::set<std::pair<std::string, std::string>> dups;
  bool duplicated(const std::string& path, std::string_view key) const {
    return dups.count({path, std::string(key)}) > 0;
  }
};

Parsed parse_checked(std::string_view text) {
  Parsed p;
  p.value = json::parse(text);  // throws with the parser's description
  bj::parse_options opt;
  opt.max_depth = json::kMaxDepth;
  bj::basic_parser<DupScan> scan(opt);
  bj::error_code ec;
  scan.write_some(false, text.data(), text.size(), ec);
  p.dups = std::move(scan.handler().dups);
  return p;
}

const json::object& as_object(const json::value& v, std::string_view what) {
  if (!v.is_object()) throw Error(fmt::format("invalid type: {}, expected {}", json::kind_name(v), what));
  return v.get_object();
}

std::string required_string(const json::object& o, std::string_view key) {
  auto* v = json::find(o, key);
  if (!v) throw Error(fmt::format("missing field `{}`", key));
  if (!v->is_string()) throw Error(fmt::format("invalid type: {} for `{}`, expected a string", json::kind_name(*v), key));
  return std::string(v->get_string());
}

std::optional<std::string> optional_string(const json::object& o, std::string_view key) {
  auto* v = json::find(o, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw Error(fmt::format("invalid type: {} for `{}`, expected a string", json::kind_name(*v), key));
  return std::string(v->get_string());
}

UserDto user_from(const Parsed& p, const json::value& v, const std::string& path) {
  auto& o = as_object(v, "a user object");
  for (auto key : {"id", "email", "name", "role", "avatarUrl", "picture"})
    if (p.duplicated(path, key)) throw Error(fmt::format("duplicate field `{}`", key));
  if (o.contains("avatarUrl") && o.contains("picture")) throw Error("duplicate field `avatarUrl`");
  UserDto u;
  u.id = required_string(o, "id");
  u.email = required_string(o, "email");
  u.name = required_string(o, "name");
  u.role = optional_string(o, "role");
  u.avatar_url = o.contains("picture") ? optional_string(o, "picture") : optional_string(o, "avatarUrl");
  return u;
}

TokensDto tokens_from(const Parsed& p, const json::value& v, const std::string& path) {
  auto& o = as_object(v, "a token object");
  for (auto key : {"accessToken", "refreshToken", "expiresIn"})
    if (p.duplicated(path, key)) throw Error(fmt::format("duplicate field `{}`", key));
  TokensDto t;
  t.access_token = required_string(o, "accessToken");
  t.refresh_token = required_string(o, "refreshToken");
  auto* e = json::find(o, "expiresIn");
  if (!e) throw Error("missing field `expiresIn`");
  if (e->is_uint64()) t.expires_in = e->get_uint64();
  else if (e->is_int64() && e->get_int64() >= 0) t.expires_in = static_cast<std::uint64_t>(e->get_int64());
  else throw Error(fmt::format("invalid value: {} for `expiresIn`, expected a whole number of seconds", json::write(*e)));
  return t;
}

json::value nullable(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }

}  // namespace

UserDto read_user(std::string_view text) {
  auto p = parse_checked(text);
  return user_from(p, p.value, "");
}

TokensDto read_tokens(std::string_view text) {
  auto p = parse_checked(text);
  return tokens_from(p, p.value, "");
}

AuthResponseDto read_auth_response(std::string_view text) {
  auto p = parse_checked(text);
  // Also accepted as the array [user, tokens].
  if (p.value.is_array()) {
    auto& a = p.value.get_array();
    if (a.size() != 2) throw Error(fmt::format("invalid length {}, expected [user, tokens]", a.size()));
    return {user_from(p, a[0], "/[]"), tokens_from(p, a[1], "/[]")};
  }
  auto& o = as_object(p.value, "an object with `user` and `tokens`");
  for (auto key : {"user", "tokens"})
    if (p.duplicated("", key)) throw Error(fmt::format("duplicate field `{}`", key));
  auto* u = json::find(o, "user");
  if (!u) throw Error("missing field `user`");
  auto* t = json::find(o, "tokens");
  if (!t) throw Error("missing field `tokens`");
  return {user_from(p, *u, "/user"), tokens_from(p, *t, "/tokens")};
}

json::value auth_state_json(const std::optional<UserDto>& user) {
  json::object o;
  o["loggedIn"] = user.has_value();
  o["id"] = user ? json::value(user->id) : json::value(nullptr);
  o["email"] = user ? json::value(user->email) : json::value(nullptr);
  o["name"] = user ? json::value(user->name) : json::value(nullptr);
  o["role"] = user ? nullable(user->role) : json::value(nullptr);
  o["avatarUrl"] = user ? nullable(user->avatar_url) : json::value(nullptr);
  return o;
}

}  // namespace vq::auth
