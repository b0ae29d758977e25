#pragma once
// An App with the `api` and `auth` states on the fake back end and an
// in-memory credential store.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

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
  // The account signed in now, as a command takes it when it begins.
  AccountHandle account_now() const { return AccountHandle::taken_in(*app.app()); }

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
  // Signs in as the user of that id: its access token is "acc-" + id.
  void sign_in_as(const std::string& id, const std::string& email) {
    backend.route("POST", "/auth/login",
                  FakeResponse::json(200, json::object{{"user", user_json(id, email)},
                                                       {"tokens", tokens_json("acc-" + id, "ref-" + id)}}));
    auto r = invoke("auth_login", {{"email", email}, {"password", "pw"}, {"remember", false}});
    ASSERT_TRUE(r.ok) << r.error;
  }
  void sign_out() {
    backend.route("POST", "/auth/logout", FakeResponse::empty(204));
    auto r = invoke("auth_logout");
    ASSERT_TRUE(r.ok) << r.error;
  }
  // A command asked without waiting for it, as the page asks.
  std::future<Outcome> ask(std::string_view name, json::object args = {}) {
    auto answer = std::make_shared<std::promise<Outcome>>();
    auto got = answer->get_future();
    command_table().dispatch(app.app(), name, std::move(args), [answer](Outcome o) { answer->set_value(std::move(o)); });
    return got;
  }
  // The answer, or a failure that says the command hung past `hang`.
  static Outcome within(std::future<Outcome>& f, std::chrono::seconds hang = std::chrono::seconds(30)) {
    if (f.wait_for(hang) != std::future_status::ready) return Outcome::failure("still waiting");
    return f.get();
  }
};

}  // namespace vq::test
