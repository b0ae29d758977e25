// The Secret Service through libsecret, opened at the first use so that only
// a desktop start (which signs in) loads it and GLib.
#include <libsecret/secret.h>

#include "platform/credential_store.hpp"
#include "platform/shared_library.hpp"
#include "util/error.hpp"

namespace vq::platform {

namespace {

// Describes the attributes that identify an entry. With SECRET_SCHEMA_NONE the schema name takes
// part in matching, so changing it would leave stored secrets unfound. The null name ends the
// attribute list.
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

// Function pointers typed from the libsecret header with decltype, so the signatures are checked
// by the compiler although the functions are looked up at run time.
struct Libsecret {
  decltype(secret_password_lookup_sync)* lookup;
  decltype(secret_password_store_sync)* store;
  decltype(secret_password_clear_sync)* clear;
  decltype(secret_password_free)* free_password;
  decltype(g_error_free)* error_free;
};

// Throws vq::Error when the library is missing; a later call tries again.
const Libsecret& libsecret() {
  // A static whose initializer throws stays uninitialized, which is what lets a later call try
  // again. Once it succeeds, the same table serves all later calls, and the language guards the
  // first use between threads.
  static const Libsecret api = [] {
    SharedLibrary lib("libsecret-1.so.0");
    return Libsecret{lib.fn<decltype(secret_password_lookup_sync)>("secret_password_lookup_sync"),
                     lib.fn<decltype(secret_password_store_sync)>("secret_password_store_sync"),
                     lib.fn<decltype(secret_password_clear_sync)>("secret_password_clear_sync"),
                     lib.fn<decltype(secret_password_free)>("secret_password_free"),
                     lib.fn<decltype(g_error_free)>("g_error_free")};
  }();
  return api;
}

// Takes over the error: the message is copied before the GError is freed. A null error yields the
// fallback text.
std::string take_error(const Libsecret& api, GError* e) {
  std::string out = e && e->message ? e->message : "unknown Secret Service failure";
  if (e) api.error_free(e);
  return out;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& service, const std::string& user) override {
    const Libsecret* api = nullptr;
    try {
      api = &libsecret();
    } catch (const Error&) {
      return std::nullopt;
    }
    GError* err = nullptr;
    // The attributes are passed as name and value pairs closed by a null; without that end mark
    // the call would read past its arguments.
    gchar* secret = api->lookup(schema(), nullptr, &err, "service", service.c_str(), "user", user.c_str(), nullptr);
    if (err) {
      api->error_free(err);
      if (secret) api->free_password(secret);
      return std::nullopt;
    }
    // No error and no secret means that no entry matches.
    if (!secret) return std::nullopt;
    // Copied first, because the buffer belongs to the caller and must go back through libsecret's
    // own free function, which also wipes it.
    std::string out(secret);
    api->free_password(secret);
    return out;
  }

  std::optional<std::string> write(const std::string& service, const std::string& user,
                                   const std::string& secret) override {
    const Libsecret* api = nullptr;
    try {
      api = &libsecret();
    } catch (const Error& e) {
      return std::string(e.what());
    }
    GError* err = nullptr;
    std::string label = "VELQOR Studio (" + service + ")";
    gboolean ok = api->store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &err,
                             "service", service.c_str(), "user", user.c_str(), nullptr);
    // A false result without an error object still counts as a failure and gets the fallback text,
    // so the caller does not mistake it for success.
    if (!ok || err) return take_error(*api, err);
    return std::nullopt;
  }

  void remove(const std::string& service, const std::string& user) override {
    const Libsecret* api = nullptr;
    try {
      api = &libsecret();
    } catch (const Error&) {
      return;
    }
    GError* err = nullptr;
    // The return value is ignored because it is also false when nothing matched; only an error
    // object needs freeing.
    api->clear(schema(), nullptr, &err, "service", service.c_str(), "user", user.c_str(), nullptr);
    if (err) api->error_free(err);
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace vq::platform
