#pragma once
// The account a command works for: who the core's tables and caches of the
// back end's data answer to. A command takes it when it begins; what it
// fetched is stored under that account only while the same session holds
// (a sign-in, a sign-out or a refused session starts a new generation), so a
// late answer never lands with the next account.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/crypto.hpp"

namespace vq {

struct Account {
  std::uint64_t generation = 0;  // the session generation it was taken in
  // The account's name in rows and file names; empty while no user is known
  // (signed out, or a restored session whose user has not answered yet).
  std::string key;
  bool known() const { return !key.empty(); }
};

// 32 hex digits for one user of one back end: stable across sign-ins, and
// neither the user's id nor the address can be read back from it.
inline std::string account_key(std::string_view base_url, std::string_view user_id) {
  if (user_id.empty()) return {};
  std::string named = "velqor account|";
  named.append(base_url).append("|").append(user_id);
  return crypto::sha256_hex(named).substr(0, 32);
}

}  // namespace vq
