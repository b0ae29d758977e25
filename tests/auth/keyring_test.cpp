/*
 * Checks the credential store against a real Secret Service, first by itself and then beneath the
 * authentication service. The first part writes, replaces, reads and removes one secret. The
 * second signs in with one AuthService and restores the session with another on the same store, so
 * the token can reach the second one only through the keyring.
 */
#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"
#include "platform/credential_store.hpp"
#include "util/crypto.hpp"

namespace vq {
namespace {

using test::FakeResponse;

// Talks to the real Secret Service of the session (the test command starts a
// private, unlocked keyring); skipped when none is reachable.
TEST(SecretServiceStore, RoundTripAndSessionRestore) {
  auto store = platform::make_secret_service_store();
  // A random name for each run, so that entries left by another run cannot be read here.
  const std::string service = "com.velqor.studio.test." + crypto::uuid_v4();
  if (auto err = store->write(service, "refresh-token", "probe"))
    GTEST_SKIP() << "no Secret Service reachable: " << *err;
  EXPECT_EQ(store->read(service, "refresh-token"), "probe");
  // write returns an error text, or nothing when it succeeds, so false means success.
  EXPECT_FALSE(store->write(service, "refresh-token", "second"));
  EXPECT_EQ(store->read(service, "refresh-token"), "second") << "a write replaces the secret";
  EXPECT_FALSE(store->read(service, "other-user"));
  EXPECT_FALSE(store->read(service + ".x", "refresh-token"));
  store->remove(service, "refresh-token");
  EXPECT_FALSE(store->read(service, "refresh-token"));
  store->remove(service, "refresh-token");  // missing: silent

  // A remembered sign-in survives into a new service on the same keyring.
  test::AppFixture app;
  test::FakeBackend backend;
  auto api = api::make_api_client(backend.base_url());
  auto first = std::make_shared<auth::AuthService>(app.runtime().executor(), api, "com.velqor.studio.test", store);
  ASSERT_FALSE(app.run(first->save_auth_session(auth::read_tokens(json::write(test::tokens_json("a1", "r1"))),
                                                auth::read_user(json::write(test::user_json())), true)));
  backend.route("POST", "/auth/refresh", FakeResponse::json(200, test::tokens_json("a2", "r2")));
  backend.route("GET", "/auth/me", FakeResponse::json(200, test::user_json()));
  auto second = std::make_shared<auth::AuthService>(app.runtime().executor(), api, "com.velqor.studio.test", store);
  app.run(auth::restore_auth_session(second, app.app()));
  EXPECT_EQ(backend.requests("POST", "/auth/refresh").at(0).body, R"({"refreshToken":"r1"})");
  // The refresh handed out a new token, and the stored one must follow it: r1 was sent, r2 is
  // kept.
  EXPECT_EQ(store->read(second->credential_service(), "refresh-token"), "r2");
  app.run(second->sign_out_locally());
  EXPECT_FALSE(store->read(second->credential_service(), "refresh-token"));
}

}  // namespace
}  // namespace vq
