#pragma once
// The fake back end's sign-in of kim@example.com (password "pw"), as the
// benches sign in before they measure.
#include "support/fake_backend.hpp"
#include "util/json.hpp"

namespace vq::bench {

inline void route_kim_sign_in(vq::test::FakeBackend& backend) {
  backend.route("POST", "/auth/login",
                vq::test::FakeResponse::json(
                    200, vq::json::object{{"user", vq::json::object{{"id", "u1"},
                                                                     {"email", "kim@example.com"},
                                                                     {"name", "김철수"},
                                                                     {"role", "user"}}},
                                          {"tokens", vq::json::object{{"accessToken", "acc-1"},
                                                                      {"refreshToken", "ref-1"},
                                                                      {"expiresIn", 3600}}}}));
}

}  // namespace vq::bench
