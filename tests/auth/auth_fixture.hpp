#pragma once
// An App with the `api` and `auth` states on the fake back end and an
// in-memory credential store.
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "app/pictures.hpp"
#include "auth/service.hpp"
#include "auth/state.hpp"
#include "studio/setup.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_backend.hpp"
#include "support/memory_credential_store.hpp"

namespace vq::test {

inline json::value tokens_json(const std::string& access, const std::string& refresh, std::uint64_t expires = 3600) {
  return json::object{{"accessToken", access}, {"refreshToken", refresh}, {"expiresIn", expires}};
}

inline json::value user_json(const std::string& id = "u1", const std::string& email = "kim@example.com") {
  return json::object{{"id", id}, {"email", email}, {"name", "김철수"}, {"role", "user"}};
}

struct AuthFixture : ::testing::Test {
  AppFixture app;
  FakeBackend backend;
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<api::ApiClient> api = api::make_api_client(backend.base_url());
  std::shared_ptr<auth::AuthService> auth =
      std::make_shared<auth::AuthService>(app.runtime().executor(), api, "com.velqor.studio", store);

  AuthFixture() {
    app.app()->manage(api);
    app.app()->manage(auth);
    // As the studio's setup ties them.
    pictures::picture_service(*app.app());
    auth::tie_pictures_to_account(auth, app.app()->try_state<pictures::PictureService>());
  }
  const std::string& service() const { return auth->credential_service(); }

  std::string token_or_error() {
    auto r = app.run(auth->access_token());
    return r.ok() ? r.value() : "ERR:" + r.error();
  }
  Outcome invoke(std::string_view name, json::object args = {}) { return app.invoke(command_table(), name, args); }
  // Signs in through the e-mail command.
  void sign_in(const std::string& access = "acc-1", const std::string& refresh = "ref-1", bool remember = true,
               std::uint64_t expires = 3600) {
    backend.route("POST", "/auth/login",
                  FakeResponse::json(200, json::object{{"user", user_json()},
                                                       {"tokens", tokens_json(access, refresh, expires)}}));
    auto r = invoke("auth_login", {{"email", "kim@example.com"}, {"password", "pw"}, {"remember", remember}});
    ASSERT_TRUE(r.ok) << r.error;
  }
};

}  // namespace vq::test
