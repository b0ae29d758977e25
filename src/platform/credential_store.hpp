#pragma once
// The operating system's credential store, reduced to what the sign-in needs:
// one secret per (service, user) entry. Every call blocks; callers run it as
// a blocking task. On Linux: the Secret Service through libsecret.
#include <memory>
#include <optional>
#include <string>

namespace vq::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, or nothing when the entry is missing or the store fails.
  virtual std::optional<std::string> read(const std::string& service, const std::string& user) = 0;
  // Creates or overwrites the secret; the store's description of a failure.
  virtual std::optional<std::string> write(const std::string& service, const std::string& user,
                                           const std::string& secret) = 0;
  // Removes the entry; failures are dropped.
  virtual void remove(const std::string& service, const std::string& user) = 0;
};

std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace vq::platform
