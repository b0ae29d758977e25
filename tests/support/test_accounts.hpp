#pragma once
// Account handles for the stores' own tests, without the sign-in service: a
// handle of a fixed key that stays current, or one of a source the test
// moves on (a sign-out or a switch) when it likes.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/account.hpp"
#include "util/error.hpp"

namespace vq::test {

// A handle of `key` with no sign-in service behind it: always current.
inline AccountHandle handle_of(std::string key) { return AccountHandle(Account{1, std::move(key)}, nullptr); }

// One account whose session the test ends.
class EndingAccount : public Accounts {
 public:
  explicit EndingAccount(std::string key) : key_(std::move(key)) {}
  Account account() const override { return Account{generation_.load(), key_}; }
  bool is_current(const Account& a) const override { return a.generation == generation_.load(); }
  awaitable<std::string> access_token_of(const Account& a) override {
    if (!is_current(a)) throw Error(std::string(kAccountChangedText));
    co_return "acc-" + a.key;
  }
  void on_new_generation(std::function<void(std::uint64_t)>) override {}
  void on_known_account(std::function<void(const Account&)>) override {}
  // A sign-out: what was taken before is no longer current.
  void end() { ++generation_; }

 private:
  std::string key_;
  std::atomic<std::uint64_t> generation_{1};
};

// The handle a command would take now of that source.
inline AccountHandle handle_of(const std::shared_ptr<EndingAccount>& source) {
  return AccountHandle(source->account(), source);
}

}  // namespace vq::test
