#include <libsecret/secret.h>

#include "platform/credential_store.hpp"

namespace vq::platform {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.velqor.studio.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SecretSchemaAttributeType(0)},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError* e) {
  std::string out = e && e->message ? e->message : "unknown Secret Service failure";
  if (e) g_error_free(e);
  return out;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& user) override {
    GError* err = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(), "user",
                                                user.c_str(), nullptr);
    if (err) {
      g_error_free(err);
      if (secret) secret_password_free(secret);
      return std::nullopt;
    }
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);
    return out;
  }

  std::optional<std::string> write(const std::string& service, const std::string& user,
                                   const std::string& secret) override {
    GError* err = nullptr;
    std::string label = "VELQOR Studio (" + service + ")";
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &err, "service", service.c_str(), "user", user.c_str(),
                                             nullptr);
    if (!ok || err) return take_error(err);
    return std::nullopt;
  }

  void remove(const std::string& service, const std::string& user) override {
    GError* err = nullptr;
    secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(), "user", user.c_str(), nullptr);
    if (err) g_error_free(err);
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace vq::platform
