#pragma once
// The studio's sign-in service in a test app, signed in without a back end:
// the session a sign-in of one user stores, so what the core keeps is that
// account's.
#include <memory>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "app/pictures.hpp"
#include "auth/service.hpp"
#include "support/app_fixture.hpp"
#include "support/memory_credential_store.hpp"

namespace vq::test {

// The service, managed by the app and tied to its pictures as the studio ties them.
inline std::shared_ptr<auth::AuthService> manage_local_auth(AppFixture& f) {
  auto auth = std::make_shared<auth::AuthService>(f.app()->executor(), api::make_api_client("https://api.example.test"),
                                                  "com.velqor.studio", std::make_shared<MemoryCredentialStore>());
  f.app()->manage(auth);
  pictures::picture_service(*f.app());
  auth::tie_pictures_to_account(auth, f.app()->try_state<pictures::PictureService>());
  return auth;
}

// Signs in as the user of that id (tokens "acc-" and "ref-" + id); the error text, if any.
inline std::optional<std::string> sign_in_locally(AppFixture& f, auth::AuthService& auth, const std::string& user) {
  return f.run(auth.save_auth_session({"acc-" + user, "ref-" + user, 3600},
                                      auth::UserDto{user, user + "@example.com", "김", {}, {}}, false));
}

}  // namespace vq::test
