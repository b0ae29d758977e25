#pragma once
// Names resolved as a test wants, in place of the system's resolver for the
// picture lookups: a table of answers (by default one public address), names
// whose lookup fails with a text, and names whose lookup never answers (it
// blocks its thread, as a resolver whose server is unreachable does, until
// the resolver goes or is released). Its lookup() stays usable after the
// resolver itself is gone: every stalled or later lookup then fails.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/picture_hosts.hpp"

namespace vq::test {

class TestResolver {
 public:
  TestResolver() : s_(std::make_shared<State>()) {}
  ~TestResolver() { release(); }
  TestResolver(const TestResolver&) = delete;
  TestResolver& operator=(const TestResolver&) = delete;

  // What a name (or, with a leading ".", every name below it) resolves to.
  void answer(std::string name, std::vector<api::IpAddress> addresses) {
    set(std::move(name), Rule{Rule::answer, std::move(addresses), {}});
  }
  void fail(std::string name, std::string text) { set(std::move(name), Rule{Rule::fail, {}, std::move(text)}); }
  void stall(std::string name) { set(std::move(name), Rule{Rule::stall, {}, {}}); }
  // Stalled lookups end, failing; later ones of stalled names fail at once.
  void release() {
    std::lock_guard l(s_->m);
    s_->released = true;
    s_->cv.notify_all();
  }

  // Lookups of a name asked so far, and those blocked now.
  int lookups(const std::string& name) const {
    std::lock_guard l(s_->m);
    auto it = s_->asked.find(name);
    return it == s_->asked.end() ? 0 : it->second;
  }
  int stalled_now() const {
    std::lock_guard l(s_->m);
    return s_->stalled;
  }
  // Waits until at least n lookups are blocked (false after `timeout`).
  bool wait_stalled(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock l(s_->m);
    return s_->cv.wait_for(l, timeout, [&] { return s_->stalled >= n; });
  }

  api::NameLookup lookup() const {
    return [s = s_](const std::string& name, std::uint16_t) {
      std::unique_lock l(s->m);
      ++s->asked[name];
      Rule rule{Rule::answer, {asio::ip::make_address("93.184.216.34")}, {}};
      for (const auto& [pattern, r] : s->rules)
        if (pattern == name || (pattern.starts_with('.') && name.ends_with(pattern))) rule = r;
      if (rule.kind == Rule::fail) throw Error(rule.text);
      if (rule.kind == Rule::answer) return rule.addresses;
      ++s->stalled;
      s->cv.notify_all();
      s->cv.wait(l, [&] { return s->released; });
      --s->stalled;
      throw Error("Temporary failure in name resolution");
    };
  }

 private:
  struct Rule {
    enum Kind { answer, fail, stall } kind;
    std::vector<api::IpAddress> addresses;
    std::string text;
  };
  struct State {
    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, Rule>> rules;
    std::map<std::string, int> asked;
    int stalled = 0;
    bool released = false;
  };
  void set(std::string name, Rule rule) {
    std::lock_guard l(s_->m);
    s_->rules.emplace_back(std::move(name), std::move(rule));
  }
  std::shared_ptr<State> s_;
};

}  // namespace vq::test
