/*
 * Keeps secrets in a map keyed by the pair of service and user, with one mutex guarding the
 * entries, the switches and the read count. The overriding read, write and remove obey the failure
 * switches, while get, put and size go round them, so a test can seed or inspect entries while the
 * store is failing.
 */
#pragma once
// An in-memory credential store for tests, with switches that make reads or
// writes fail the way a locked or absent keyring does.
#include <map>
#include <mutex>

#include "platform/credential_store.hpp"

namespace vq::test {

class MemoryCredentialStore final : public platform::CredentialStore {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& user) override {
    std::lock_guard l(m_);
    // Counted before the switch is looked at, so refused reads and misses count too; get leaves
    // the count alone.
    ++reads_;
    if (fail_reads_) return std::nullopt;
    auto it = entries_.find({service, user});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> write(const std::string& service, const std::string& user,
                                   const std::string& secret) override {
    std::lock_guard l(m_);
    // The returned text is the error, and nullopt means stored. A refused write leaves the earlier
    // secret in place.
    if (fail_writes_) return std::string("the keyring is locked");
    entries_[{service, user}] = secret;
    return std::nullopt;
  }
  void remove(const std::string& service, const std::string& user) override {
    std::lock_guard l(m_);
    // With no result to return, a refused removal is silent: the entry simply stays.
    if (fail_removes_) return;
    entries_.erase({service, user});
  }

  std::optional<std::string> get(const std::string& service, const std::string& user = "refresh-token") const {
    std::lock_guard l(m_);
    auto it = entries_.find({service, user});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& service, const std::string& secret, const std::string& user = "refresh-token") {
    std::lock_guard l(m_);
    entries_[{service, user}] = secret;
  }
  std::size_t size() const {
    std::lock_guard l(m_);
    return entries_.size();
  }
  int reads() const {
    std::lock_guard l(m_);
    return reads_;
  }
  void fail_reads(bool v) { std::lock_guard l(m_); fail_reads_ = v; }
  void fail_writes(bool v) { std::lock_guard l(m_); fail_writes_ = v; }
  void fail_removes(bool v) { std::lock_guard l(m_); fail_removes_ = v; }

 private:
  mutable std::mutex m_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  bool fail_reads_ = false, fail_writes_ = false, fail_removes_ = false;
  int reads_ = 0;
};

}  // namespace vq::test
