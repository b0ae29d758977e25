/*
 * Ties work to the account that was signed in when the handle was taken: tokens are requested for
 * that account, and file names start with its key.
 */
#include "app/account.hpp"

#include "app/app.hpp"
#include "util/error.hpp"

namespace vq {

AccountHandle AccountHandle::taken_in(const App& app) {
  std::shared_ptr<Accounts> source = app.try_state<Accounts>();
  Accounts* signed_in = source.get();
  if (signed_in == nullptr) return {};
  // account() goes through the raw pointer, so it works whichever argument is evaluated first.
  return AccountHandle(signed_in->account(), std::move(source));
}

const std::string& AccountHandle::key() const {
  if (!account_.known()) throw Error(std::string(kLoginRequiredText));
  return account_.key;
}

void AccountHandle::require_current() const {
  if (!current()) throw Error(std::string(kAccountChangedText));
}

awaitable<std::string> AccountHandle::access_token() const {
  if (!source_) throw Error(std::string(kLoginRequiredText));
  co_return co_await source_->access_token_of(account_);
}

std::string AccountHandle::file_name(std::string_view name, char separator) const {
  std::string out = key();
  out += separator;
  out.append(name);
  return out;
}

bool AccountHandle::owns_file(std::string_view file, char separator) const {
  // With key "ab" and separator '_', "ab_x" is owned, but "ab_" is not, as no name follows.
  return account_.known() && file.size() > account_.key.size() + 1 && file.starts_with(account_.key) &&
         file[account_.key.size()] == separator;
}

void AccountHandle::on_new_generation(std::function<void(std::uint64_t)> fn) const {
  if (source_) source_->on_new_generation(std::move(fn));
}

}  // namespace vq
